// EFI_FIRMWARE_VOLUME_PROTOCOL of the Framework Firmware Volume
// specification 0.9 and the raw section type of the Framework
// Firmware File System specification.
#pragma once

#include "uefi/base.h"

// Describes the function table through which firmware-volume files are read, written and listed.
// The function-pointer types each take the table itself as This, so a caller first locates the
// protocol by the GUID and then passes the interface pointer back on each call. GetNextFile yields
// a file's name GUID, which ReadFile or ReadSection can then take as NameGuid. The assertions at
// the end pin the x64 layout, because the firmware supplies the table and member order is the
// whole contract.
inline constexpr EFI_GUID EFI_FIRMWARE_VOLUME_PROTOCOL_GUID = {
    0x389F751F, 0x1838, 0x4388, {0x83, 0x90, 0xCD, 0x81, 0x54, 0xBD, 0x27, 0xF8}};

// One byte wide, so the scalar types here must not be swapped for a plain enum, which would
// normally be four bytes.
typedef UINT8 EFI_SECTION_TYPE;
inline constexpr EFI_SECTION_TYPE EFI_SECTION_RAW = 0x19;

typedef UINT64 FRAMEWORK_EFI_FV_ATTRIBUTES;
typedef UINT8 EFI_FV_FILETYPE;
typedef UINT32 EFI_FV_FILE_ATTRIBUTES;
typedef UINT32 EFI_FV_WRITE_POLICY;

struct EFI_FIRMWARE_VOLUME_PROTOCOL;

typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_GET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                                            FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_SET_ATTRIBUTES)(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                                            FRAMEWORK_EFI_FV_ATTRIBUTES* Attributes);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_READ_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, const EFI_GUID* NameGuid,
                                                       VOID** Buffer, UINTN* BufferSize, EFI_FV_FILETYPE* FoundType,
                                                       EFI_FV_FILE_ATTRIBUTES* FileAttributes,
                                                       UINT32* AuthenticationStatus);
// A null *Buffer makes the volume allocate the buffer (boot-services pool,
// the caller's to free); otherwise at most *BufferSize bytes are read and a
// longer section comes back truncated with EFI_WARN_BUFFER_TOO_SMALL.
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_READ_SECTION)(EFI_FIRMWARE_VOLUME_PROTOCOL* This,
                                                          const EFI_GUID* NameGuid, EFI_SECTION_TYPE SectionType,
                                                          UINTN SectionInstance, VOID** Buffer, UINTN* BufferSize,
                                                          UINT32* AuthenticationStatus);
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_WRITE_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, UINT32 NumberOfFiles,
                                                        EFI_FV_WRITE_POLICY WritePolicy, VOID* FileData);
// Key is the caller's buffer of at least KeySize bytes, zeroed before the first call. The volume
// keeps its search position there, so pass it back unchanged to get the following file.
typedef EFI_STATUS(EFIAPI* FRAMEWORK_EFI_FV_GET_NEXT_FILE)(EFI_FIRMWARE_VOLUME_PROTOCOL* This, VOID* Key,
                                                           EFI_FV_FILETYPE* FileType, EFI_GUID* NameGuid,
                                                           EFI_FV_FILE_ATTRIBUTES* Attributes, UINTN* Size);

struct EFI_FIRMWARE_VOLUME_PROTOCOL {
  FRAMEWORK_EFI_FV_GET_ATTRIBUTES GetVolumeAttributes;
  FRAMEWORK_EFI_FV_SET_ATTRIBUTES SetVolumeAttributes;
  FRAMEWORK_EFI_FV_READ_FILE ReadFile;
  FRAMEWORK_EFI_FV_READ_SECTION ReadSection;
  FRAMEWORK_EFI_FV_WRITE_FILE WriteFile;
  FRAMEWORK_EFI_FV_GET_NEXT_FILE GetNextFile;
  UINT32 KeySize;
  EFI_HANDLE ParentHandle;
};
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ReadSection) == 24);
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, KeySize) == 48);
// KeySize ends at 52, but a handle needs 8-byte alignment, so four bytes of padding precede
// ParentHandle at 56 and the total is 64.
static_assert(offsetof(EFI_FIRMWARE_VOLUME_PROTOCOL, ParentHandle) == 56);
static_assert(sizeof(EFI_FIRMWARE_VOLUME_PROTOCOL) == 64);
