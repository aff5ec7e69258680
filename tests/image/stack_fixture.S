// A driver-shaped image with frames known to the byte, for stack_usage.py:
// the check's figures for it are worked out by hand in stack_usage_test.py.
// FAULT picks one flaw the check must refuse.
  .text
  .globl ImageEntryPoint
ImageEntryPoint:            // 8 + 40 at the call through the initializer list
  pushq %rbx
  subq $32, %rsp
  leaq OpenLoadedImage(%rip), %rax
  callq *%rax
  addq $32, %rsp
  popq %rbx
  retq

OpenLoadedImage:            // 8 + 200
  subq $200, %rsp
  addq $200, %rsp
  retq

GetPlatformInfo:            // 8 + 40, then the walk
  subq $40, %rsp
  callq AddBridgeInterruptEntries
  addq $40, %rsp
  retq

AddBridgeInterruptEntries:  // 8 + 56 a level; the leaf below the last
  pushq %rbx
  subq $48, %rsp
  testl %ecx, %ecx
  je 1f
  callq AddBridgeInterruptEntries
1:
  callq Leaf
  addq $48, %rsp
  popq %rbx
  retq

Leaf:                       // 8 + 16
  subq $16, %rsp
  addq $16, %rsp
  retq

GetPlatformHandle:          // 8 + 72 around a call, then a tail jump with its frame gone
  pushq %rbx
  subq $64, %rsp
  callq Leaf
  addq $64, %rsp
  popq %rbx
  jmp Big

Big:                        // 8 + 500
  subq $500, %rsp
  addq $500, %rsp
  retq

PlatformHooks:              // 8 + 24: two paths that meet with the same depth
  pushq %rsi
  testl %ecx, %ecx
  je 2f
  subq $16, %rsp
  jmp 3f
2:
  subq $16, %rsp
#if FAULT == 1
  pushq %rax                // one path a push deeper where they meet
#endif
3:
  addq $16, %rsp
  popq %rsi
  retq

GetRoutingTable:
#if FAULT == 2
  movq %rbp, %rsp
#endif
  retq

TranslatePirq:
#if FAULT == 3
  leaq Leaf(%rip), %rax     // an own function handed on through a pointer
#endif
  retq

PrepareToBoot:
#if FAULT == 4
  pushq %rax                // returns into what it pushed
#endif
  retq

ReturnSuccess:
  xorl %eax, %eax
  retq
