// Base types, calling convention, status codes and GUIDs of the UEFI
// specification (2.x, section 2.3 "Calling Conventions" and appendix D).
#pragma once

#include <stddef.h>
#include <stdint.h>

// One calling convention for the image and for the host simulator, so that a
// single set of interface definitions serves both builds.
#define EFIAPI __attribute__((ms_abi))

// Variable argument lists of EFIAPI functions follow the Microsoft x64 rules
// on both builds.
#define EFI_VA_LIST __builtin_ms_va_list
#define EFI_VA_START(List, Last) __builtin_ms_va_start(List, Last)
#define EFI_VA_ARG(List, Type) __builtin_va_arg(List, Type)
#define EFI_VA_END(List) __builtin_ms_va_end(List)

#define IN
#define OUT
#define OPTIONAL

typedef uint8_t UINT8;
typedef uint16_t UINT16;
typedef uint32_t UINT32;
typedef uint64_t UINT64;
typedef int8_t INT8;
typedef int16_t INT16;
typedef int32_t INT32;
typedef int64_t INT64;
typedef uint64_t UINTN;
typedef int64_t INTN;
typedef UINT8 BOOLEAN;
typedef char CHAR8;
typedef char16_t CHAR16;
typedef void VOID;

static_assert(sizeof(UINTN) == 8, "x86-64 only: UINTN is 64 bits");
static_assert(sizeof(VOID*) == 8, "x86-64 only: pointers are 64 bits");

#define TRUE ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef UINTN EFI_STATUS;
typedef VOID* EFI_HANDLE;
typedef VOID* EFI_EVENT;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINTN EFI_TPL;

// UEFI appendix D: errors have the top bit set, warnings do not.
inline constexpr EFI_STATUS EFI_ERROR_BIT = 0x8000000000000000ULL;
constexpr bool EFI_ERROR(EFI_STATUS Status) { return (Status & EFI_ERROR_BIT) != 0; }

inline constexpr EFI_STATUS EFI_SUCCESS = 0;
inline constexpr EFI_STATUS EFI_LOAD_ERROR = EFI_ERROR_BIT | 1;
inline constexpr EFI_STATUS EFI_INVALID_PARAMETER = EFI_ERROR_BIT | 2;
inline constexpr EFI_STATUS EFI_UNSUPPORTED = EFI_ERROR_BIT | 3;
inline constexpr EFI_STATUS EFI_BAD_BUFFER_SIZE = EFI_ERROR_BIT | 4;
inline constexpr EFI_STATUS EFI_BUFFER_TOO_SMALL = EFI_ERROR_BIT | 5;
inline constexpr EFI_STATUS EFI_NOT_READY = EFI_ERROR_BIT | 6;
inline constexpr EFI_STATUS EFI_DEVICE_ERROR = EFI_ERROR_BIT | 7;
inline constexpr EFI_STATUS EFI_WRITE_PROTECTED = EFI_ERROR_BIT | 8;
inline constexpr EFI_STATUS EFI_OUT_OF_RESOURCES = EFI_ERROR_BIT | 9;
inline constexpr EFI_STATUS EFI_NOT_FOUND = EFI_ERROR_BIT | 14;
inline constexpr EFI_STATUS EFI_ACCESS_DENIED = EFI_ERROR_BIT | 15;
inline constexpr EFI_STATUS EFI_ALREADY_STARTED = EFI_ERROR_BIT | 20;
inline constexpr EFI_STATUS EFI_WARN_BUFFER_TOO_SMALL = 4;

// UEFI 2.3.1 "Data Types": EFI_GUID, 128 bits, 4-byte aligned.
typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
} EFI_GUID;
static_assert(sizeof(EFI_GUID) == 16);
static_assert(offsetof(EFI_GUID, Data4) == 8);
