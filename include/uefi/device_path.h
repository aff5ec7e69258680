// EFI_DEVICE_PATH_PROTOCOL nodes (UEFI 2.x, chapter 10 "Device Path
// Protocol"): the media file-path node and the end node.
#pragma once

#include "uefi/system_table.h"

inline constexpr EFI_GUID EFI_DEVICE_PATH_PROTOCOL_GUID = {
    0x09576E91, 0x6D3F, 0x11D2, {0x8E, 0x39, 0x00, 0xA0, 0xC9, 0x69, 0x72, 0x3B}};

inline constexpr UINT8 MEDIA_DEVICE_PATH = 0x04;
inline constexpr UINT8 MEDIA_FILEPATH_DP = 0x04;
inline constexpr UINT8 END_DEVICE_PATH_TYPE = 0x7F;
inline constexpr UINT8 END_ENTIRE_DEVICE_PATH_SUBTYPE = 0xFF;
inline constexpr UINT16 END_DEVICE_PATH_LENGTH = sizeof(EFI_DEVICE_PATH_PROTOCOL);

// A file-path node is the 4-byte header followed by a NUL-terminated
// UCS-2 path name.
static_assert(sizeof(EFI_DEVICE_PATH_PROTOCOL) == 4);
