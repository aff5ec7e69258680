// EFI system table, boot services and runtime services (UEFI 2.x, chapter 4
// "EFI System Table", chapters 7 and 8 for the services).
#pragma once

#include "uefi/base.h"

// UEFI 4.2 EFI_TABLE_HEADER.
typedef struct {
  // Compared with the signature constants at the end of this header to tell which table this is.
  UINT64 Signature;
  UINT32 Revision;
  // Covers the whole table and not just these 24 bytes: for an EFI_SYSTEM_TABLE as declared here
  // it would be 120.
  UINT32 HeaderSize;
  // Computed over HeaderSize bytes with this field taken as 0, so replacing a pointer in a table
  // also calls for a new checksum.
  UINT32 CRC32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;
// 24 is a multiple of 8, so the pointers that follow a header need no padding.
static_assert(sizeof(EFI_TABLE_HEADER) == 24);

// UEFI 7.2 EFI_MEMORY_TYPE.
typedef enum {
  // The numbers are passed to the firmware in AllocatePages and AllocatePool, so the order is
  // fixed and new types may only go before the maximum.
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiUnusableMemory,
  EfiACPIReclaimMemory,
  EfiACPIMemoryNVS,
  EfiMemoryMappedIO,
  EfiMemoryMappedIOPortSpace,
  EfiPalCode,
  EfiPersistentMemory,
  // A bound and not a type; it is 15 with the entries above.
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;
// Checks two of the implicit values, which catches an entry lost or added ahead of them.
static_assert(EfiBootServicesData == 4 && EfiRuntimeServicesData == 6);

// UEFI 7.3 EFI_INTERFACE_TYPE and EFI_LOCATE_SEARCH_TYPE.
typedef enum { EFI_NATIVE_INTERFACE } EFI_INTERFACE_TYPE;
// Decides which arguments of LocateHandleBuffer count: ByProtocol uses Protocol, ByRegisterNotify
// uses SearchKey, AllHandles neither.
typedef enum { AllHandles, ByRegisterNotify, ByProtocol } EFI_LOCATE_SEARCH_TYPE;

// The header of one node in a packed path. Length is little-endian and includes these four bytes,
// so {0x0C, 0x00} puts the next node 12 bytes on. Being two bytes and not a UINT16, it lets a node
// start at an odd address.
typedef struct EFI_DEVICE_PATH_PROTOCOL {
  UINT8 Type;
  UINT8 SubType;
  UINT8 Length[2];
} EFI_DEVICE_PATH_PROTOCOL;

// A slot of a service the driver never calls: only its position matters.
typedef VOID(EFIAPI* EFI_UNUSED_SERVICE)(VOID);

// UEFI 7.2 EFI_ALLOCATE_TYPE.
typedef enum { AllocateAnyPages, AllocateMaxAddress, AllocateAddress, MaxAllocateType } EFI_ALLOCATE_TYPE;

// Pages are 4 KiB each, so 5000 bytes take 2. Memory is read as well as written: it is the upper
// limit for AllocateMaxAddress and the wanted address for AllocateAddress.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_PAGES)(EFI_ALLOCATE_TYPE Type, EFI_MEMORY_TYPE MemoryType, UINTN Pages,
                                               EFI_PHYSICAL_ADDRESS* Memory);
typedef EFI_STATUS(EFIAPI* EFI_STALL)(UINTN Microseconds);
// The buffer goes back through FreePool; its contents are not cleared.
typedef EFI_STATUS(EFIAPI* EFI_ALLOCATE_POOL)(EFI_MEMORY_TYPE PoolType, UINTN Size, VOID** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_FREE_POOL)(VOID* Buffer);
// Handle is read and written: if it points to a null handle, the firmware makes a new one and
// stores it there.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_PROTOCOL_INTERFACE)(EFI_HANDLE* Handle, const EFI_GUID* Protocol,
                                                           EFI_INTERFACE_TYPE InterfaceType, VOID* Interface);
typedef EFI_STATUS(EFIAPI* EFI_HANDLE_PROTOCOL)(EFI_HANDLE Handle, const EFI_GUID* Protocol, VOID** Interface);
typedef EFI_STATUS(EFIAPI* EFI_EXIT)(EFI_HANDLE ImageHandle, EFI_STATUS ExitStatus, UINTN ExitDataSize,
                                     CHAR16* ExitData);
typedef EFI_STATUS(EFIAPI* EFI_CONNECT_CONTROLLER)(EFI_HANDLE ControllerHandle, EFI_HANDLE* DriverImageHandle,
                                                   EFI_DEVICE_PATH_PROTOCOL* RemainingDevicePath,
                                                   BOOLEAN Recursive);
// The firmware allocates the handle array, and the caller releases it with FreePool. NoHandles is
// a number of handles, not of bytes.
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_HANDLE_BUFFER)(EFI_LOCATE_SEARCH_TYPE SearchType, const EFI_GUID* Protocol,
                                                     VOID* SearchKey, UINTN* NoHandles, EFI_HANDLE** Buffer);
typedef EFI_STATUS(EFIAPI* EFI_LOCATE_PROTOCOL)(const EFI_GUID* Protocol, VOID* Registration, VOID** Interface);
// Takes pairs of GUID pointer and interface pointer, ended by a null pointer. The end must be
// passed as a pointer: a plain 0 is an int, and the upper half of its argument slot is not
// defined.
typedef EFI_STATUS(EFIAPI* EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES)(EFI_HANDLE* Handle, ...);
typedef VOID(EFIAPI* EFI_COPY_MEM)(VOID* Destination, const VOID* Source, UINTN Length);
// Size comes before Value, the reverse of memset. Swapped arguments would still compile, since
// integers convert silently.
typedef VOID(EFIAPI* EFI_SET_MEM)(VOID* Buffer, UINTN Size, UINT8 Value);
// Only loads the image and returns its handle; its entry point runs when that handle is given to
// StartImage.
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_LOAD)(BOOLEAN BootPolicy, EFI_HANDLE ParentImageHandle,
                                           EFI_DEVICE_PATH_PROTOCOL* DevicePath, VOID* SourceBuffer,
                                           UINTN SourceSize, EFI_HANDLE* ImageHandle);
typedef EFI_STATUS(EFIAPI* EFI_IMAGE_START)(EFI_HANDLE ImageHandle, UINTN* ExitDataSize, CHAR16** ExitData);

// UEFI 4.4 EFI_BOOT_SERVICES: every member in its published order.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE RaiseTPL;
  EFI_UNUSED_SERVICE RestoreTPL;
  EFI_ALLOCATE_PAGES AllocatePages;
  EFI_UNUSED_SERVICE FreePages;
  EFI_UNUSED_SERVICE GetMemoryMap;
  EFI_ALLOCATE_POOL AllocatePool;
  EFI_FREE_POOL FreePool;
  EFI_UNUSED_SERVICE CreateEvent;
  EFI_UNUSED_SERVICE SetTimer;
  EFI_UNUSED_SERVICE WaitForEvent;
  EFI_UNUSED_SERVICE SignalEvent;
  EFI_UNUSED_SERVICE CloseEvent;
  EFI_UNUSED_SERVICE CheckEvent;
  EFI_INSTALL_PROTOCOL_INTERFACE InstallProtocolInterface;
  EFI_UNUSED_SERVICE ReinstallProtocolInterface;
  EFI_UNUSED_SERVICE UninstallProtocolInterface;
  EFI_HANDLE_PROTOCOL HandleProtocol;
  // A data slot among the functions. Dropping it would pull RegisterProtocolNotify and what
  // follows 8 bytes forward.
  VOID* Reserved;
  EFI_UNUSED_SERVICE RegisterProtocolNotify;
  EFI_UNUSED_SERVICE LocateHandle;
  EFI_UNUSED_SERVICE LocateDevicePath;
  EFI_UNUSED_SERVICE InstallConfigurationTable;
  EFI_IMAGE_LOAD LoadImage;
  EFI_IMAGE_START StartImage;
  EFI_EXIT Exit;
  EFI_UNUSED_SERVICE UnloadImage;
  EFI_UNUSED_SERVICE ExitBootServices;
  EFI_UNUSED_SERVICE GetNextMonotonicCount;
  EFI_STALL Stall;
  EFI_UNUSED_SERVICE SetWatchdogTimer;
  EFI_CONNECT_CONTROLLER ConnectController;
  EFI_UNUSED_SERVICE DisconnectController;
  EFI_UNUSED_SERVICE OpenProtocol;
  EFI_UNUSED_SERVICE CloseProtocol;
  EFI_UNUSED_SERVICE OpenProtocolInformation;
  EFI_UNUSED_SERVICE ProtocolsPerHandle;
  EFI_LOCATE_HANDLE_BUFFER LocateHandleBuffer;
  EFI_LOCATE_PROTOCOL LocateProtocol;
  EFI_INSTALL_MULTIPLE_PROTOCOL_INTERFACES InstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE UninstallMultipleProtocolInterfaces;
  EFI_UNUSED_SERVICE CalculateCrc32;
  EFI_COPY_MEM CopyMem;
  EFI_SET_MEM SetMem;
  EFI_UNUSED_SERVICE CreateEventEx;
} EFI_BOOT_SERVICES;
// The 0x18-byte header and two 8-byte slots give 0x28. Each service that is called has such a
// check, because a shifted slot would call another service without any error.
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePages) == 0x28);
static_assert(offsetof(EFI_BOOT_SERVICES, AllocatePool) == 0x40);
static_assert(offsetof(EFI_BOOT_SERVICES, FreePool) == 0x48);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallProtocolInterface) == 0x80);
static_assert(offsetof(EFI_BOOT_SERVICES, HandleProtocol) == 0x98);
static_assert(offsetof(EFI_BOOT_SERVICES, LoadImage) == 0xC8);
static_assert(offsetof(EFI_BOOT_SERVICES, StartImage) == 0xD0);
static_assert(offsetof(EFI_BOOT_SERVICES, Exit) == 0xD8);
static_assert(offsetof(EFI_BOOT_SERVICES, Stall) == 0xF8);
static_assert(offsetof(EFI_BOOT_SERVICES, ConnectController) == 0x108);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateHandleBuffer) == 0x138);
static_assert(offsetof(EFI_BOOT_SERVICES, LocateProtocol) == 0x140);
static_assert(offsetof(EFI_BOOT_SERVICES, InstallMultipleProtocolInterfaces) == 0x148);
static_assert(offsetof(EFI_BOOT_SERVICES, CopyMem) == 0x160);
static_assert(offsetof(EFI_BOOT_SERVICES, SetMem) == 0x168);
// 0x18 + 44 slots * 8 = 0x178.
static_assert(sizeof(EFI_BOOT_SERVICES) == 0x178);

typedef enum { EfiResetCold, EfiResetWarm, EfiResetShutdown, EfiResetPlatformSpecific } EFI_RESET_TYPE;
// Returns no status, since a reset that works does not come back to the caller.
typedef VOID(EFIAPI* EFI_RESET_SYSTEM)(EFI_RESET_TYPE ResetType, EFI_STATUS ResetStatus, UINTN DataSize, VOID* ResetData);

// DataSize is the room in Data on entry and the size of the variable on return. When the room is
// too small it holds the size needed, so a caller can ask first and allocate after.
typedef EFI_STATUS(EFIAPI* EFI_GET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32* Attributes, UINTN* DataSize, VOID* Data);
// Here DataSize is passed by value, and an ordinary write with a size of 0 deletes the variable.
typedef EFI_STATUS(EFIAPI* EFI_SET_VARIABLE)(const CHAR16* VariableName, const EFI_GUID* VendorGuid,
                                             UINT32 Attributes, UINTN DataSize, const VOID* Data);

// UEFI 8.2 variable attributes.
inline constexpr UINT32 EFI_VARIABLE_NON_VOLATILE = 0x00000001;
inline constexpr UINT32 EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x00000002;
// Needs EFI_VARIABLE_BOOTSERVICE_ACCESS set with it. The three together are 1 | 2 | 4 = 7.
inline constexpr UINT32 EFI_VARIABLE_RUNTIME_ACCESS = 0x00000004;

// UEFI 4.5 EFI_RUNTIME_SERVICES: every member in its published order.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  EFI_UNUSED_SERVICE GetTime;
  EFI_UNUSED_SERVICE SetTime;
  EFI_UNUSED_SERVICE GetWakeupTime;
  EFI_UNUSED_SERVICE SetWakeupTime;
  EFI_UNUSED_SERVICE SetVirtualAddressMap;
  EFI_UNUSED_SERVICE ConvertPointer;
  EFI_GET_VARIABLE GetVariable;
  EFI_UNUSED_SERVICE GetNextVariableName;
  EFI_SET_VARIABLE SetVariable;
  EFI_UNUSED_SERVICE GetNextHighMonotonicCount;
  EFI_RESET_SYSTEM ResetSystem;
  EFI_UNUSED_SERVICE UpdateCapsule;
  EFI_UNUSED_SERVICE QueryCapsuleCapabilities;
  EFI_UNUSED_SERVICE QueryVariableInfo;
} EFI_RUNTIME_SERVICES;
static_assert(offsetof(EFI_RUNTIME_SERVICES, GetVariable) == 0x48);
static_assert(offsetof(EFI_RUNTIME_SERVICES, SetVariable) == 0x58);
static_assert(offsetof(EFI_RUNTIME_SERVICES, ResetSystem) == 0x68);
// 0x18 + 14 slots * 8 = 0x88.
static_assert(sizeof(EFI_RUNTIME_SERVICES) == 0x88);

// UEFI 4.6 EFI_CONFIGURATION_TABLE.
typedef struct {
  // The GUID tells what VendorTable points to, so it has to be compared before the pointer is
  // cast.
  EFI_GUID VendorGuid;
  VOID* VendorTable;
} EFI_CONFIGURATION_TABLE;
// 16 + 8 = 24 is the step from one entry to the next in ConfigurationTable.
static_assert(sizeof(EFI_CONFIGURATION_TABLE) == 24);

// UEFI 4.3 EFI_SYSTEM_TABLE.
typedef struct {
  EFI_TABLE_HEADER Hdr;
  CHAR16* FirmwareVendor;
  // Four bytes of padding follow, because ConsoleInHandle needs offset 40 and this field ends at
  // 36.
  UINT32 FirmwareRevision;
  EFI_HANDLE ConsoleInHandle;
  VOID* ConIn;
  EFI_HANDLE ConsoleOutHandle;
  // The struct keyword declares the type on the spot, so this header does not need the console
  // protocol's definition.
  struct EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* ConOut;
  EFI_HANDLE StandardErrorHandle;
  VOID* StdErr;
  EFI_RUNTIME_SERVICES* RuntimeServices;
  EFI_BOOT_SERVICES* BootServices;
  // The length of the ConfigurationTable array, which has no end marker.
  UINTN NumberOfTableEntries;
  EFI_CONFIGURATION_TABLE* ConfigurationTable;
} EFI_SYSTEM_TABLE;
static_assert(offsetof(EFI_SYSTEM_TABLE, ConOut) == 64);
static_assert(offsetof(EFI_SYSTEM_TABLE, RuntimeServices) == 88);
static_assert(offsetof(EFI_SYSTEM_TABLE, BootServices) == 96);
static_assert(offsetof(EFI_SYSTEM_TABLE, NumberOfTableEntries) == 104);
static_assert(offsetof(EFI_SYSTEM_TABLE, ConfigurationTable) == 112);
static_assert(sizeof(EFI_SYSTEM_TABLE) == 120);

// The text is in memory order, so the lowest byte holds its first letter: 0x49 is 'I'.
inline constexpr UINT64 EFI_SYSTEM_TABLE_SIGNATURE = 0x5453595320494249ULL;   // "IBI SYST"
inline constexpr UINT64 EFI_BOOT_SERVICES_SIGNATURE = 0x56524553544f4f42ULL;  // "BOOTSERV"
inline constexpr UINT64 EFI_RUNTIME_SERVICES_SIGNATURE = 0x56524553544e5552ULL;  // "RUNTSERV"
