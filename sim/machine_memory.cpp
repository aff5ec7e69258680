// Memory the machine hands out and watches: the pool, host blocks kept
// alive for the board, and the CopyMem and SetMem boot services.

#include "sim/machine.h"

#include <cstring>

namespace sim {

EFI_STATUS Machine::AllocatePool(EFI_MEMORY_TYPE Type, UINTN Size, VOID** Buffer) {
  std::string Detail = "type " + std::to_string(Type) + " size " + Hex(Size);
  EFI_STATUS Status = EFI_SUCCESS;
  // An injected failure comes before the argument checks, so even a call with bad arguments
  // reports the injected status.
  if (auto Failure = InjectedFailure("AllocatePool", Size)) {
    Status = *Failure;
    ScribbleOver(Buffer);
  } else if (Buffer == nullptr || Type >= EfiMaxMemoryType || Size > (1ull << 32)) {
    // Bad arguments take precedence over size. Exactly 4 GiB is still attempted; one byte more
    // gives EFI_OUT_OF_RESOURCES.
    Status = Buffer == nullptr || Type >= EfiMaxMemoryType ? EFI_INVALID_PARAMETER : EFI_OUT_OF_RESOURCES;
  } else {
    // A request for zero bytes still gets one byte, so it has an address of its own to key the
    // record and to free later.
    auto* Memory = new uint8_t[Size == 0 ? 1 : Size];
    // Pool is not zeroed by the firmware; a pattern shows any reliance on it.
    std::memset(Memory, 0xAF, Size == 0 ? 1 : Size);
    // The host allocator may return an address used before; assigning here replaces the old freed
    // record with a live one.
    Pool_[Memory] = PoolBlock{Type, Size, false, ++PoolSerial_};
    *Buffer = Memory;
  }
  Trace("AllocatePool", Detail, Status);
  return Status;
}

EFI_STATUS Machine::FreePool(VOID* Buffer) {
  auto It = Pool_.find(Buffer);
  // Freed records stay in Pool_, which is how a second free is told from a pointer that was never
  // handed out.
  if (It == Pool_.end() || It->second.Freed) {
    Trace("FreePool", Hex(reinterpret_cast<uintptr_t>(Buffer)), EFI_INVALID_PARAMETER);
    Violation(It == Pool_.end() ? "FreePool of memory that AllocatePool did not hand out"
                                : "FreePool of a block that was already freed");
    return EFI_INVALID_PARAMETER;
  }
  Trace("FreePool", "block " + std::to_string(It->second.Serial), EFI_SUCCESS);
  It->second.Freed = true;
  delete[] static_cast<uint8_t*>(Buffer);
  return EFI_SUCCESS;
}

const PoolBlock* Machine::Block(const void* Buffer) const {
  auto It = Pool_.find(Buffer);
  return It == Pool_.end() ? nullptr : &It->second;
}

std::vector<const void*> Machine::LiveBlocks() const {
  std::vector<std::pair<uint64_t, const void*>> Live;
  for (auto& [Pointer, Record] : Pool_) {
    if (!Record.Freed) Live.emplace_back(Record.Serial, Pointer);
  }
  // Pool_ is keyed by address, which says nothing about age. Serials are unique and rise with each
  // allocation, so the result is in allocation order.
  std::sort(Live.begin(), Live.end());
  std::vector<const void*> Result;
  for (auto& Entry : Live) Result.push_back(Entry.second);
  return Result;
}

bool Machine::IsLiveBlock(const void* Buffer) const {
  const PoolBlock* Record = Block(Buffer);
  return Record != nullptr && !Record->Freed;
}

// Frees as FreePool does but leaves no trace entry and reports no violation; unknown or already
// freed pointers are ignored.
void Machine::ReleaseBlock(void* Buffer) {
  auto It = Pool_.find(Buffer);
  if (It == Pool_.end() || It->second.Freed) return;
  It->second.Freed = true;
  delete[] static_cast<uint8_t*>(Buffer);
}

uint8_t* Machine::KeepAlive(std::vector<uint8_t> Bytes) {
  Kept_.push_back(std::move(Bytes));
  // Bytes was moved in, and moving a vector hands over its heap storage, so this pointer survives
  // later growth of Kept_.
  return Kept_.back().data();
}

void Machine::CopyMem(VOID* Destination, const VOID* Source, UINTN Length) {
  Trace("CopyMem", Hex(Length), EFI_SUCCESS);
  if (Length == 0) return;
  // Only the destination is checked against the grants; copying out of legacy memory needs none. A
  // refused copy writes nothing, not even the part that was granted.
  if (InLegacyMemory(Destination, Length)) {
    auto Address = static_cast<uint32_t>(static_cast<uint8_t*>(Destination) - Legacy_.data());
    if (!LegacyWritable(Address, static_cast<uint32_t>(Length))) {
      Violation("CopyMem of " + Hex(Length) + " bytes to legacy memory at " + Hex(Address, 5) +
                ", which the driver was not given");
      return;
    }
  }
  // memmove, because source and destination may overlap.
  std::memmove(Destination, Source, Length);
}

void Machine::SetMem(VOID* Buffer, UINTN Size, UINT8 Value) {
  Trace("SetMem", Hex(Size) + " with " + Hex(Value, 2), EFI_SUCCESS);
  if (Size == 0) return;
  if (InLegacyMemory(Buffer, Size)) {
    auto Address = static_cast<uint32_t>(static_cast<uint8_t*>(Buffer) - Legacy_.data());
    if (!LegacyWritable(Address, static_cast<uint32_t>(Size))) {
      Violation("SetMem of " + Hex(Size) + " bytes in legacy memory at " + Hex(Address, 5) +
                ", which the driver was not given");
      return;
    }
  }
  std::memset(Buffer, Value, Size);
}

}  // namespace sim
