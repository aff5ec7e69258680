// EFI_DATA_HUB_PROTOCOL and its record layouts (Platform Innovation
// Framework for EFI, Data Hub Specification 0.9, and the Data Hub Subclass
// Specification 0.9 for EFI_SUBCLASS_TYPE1_HEADER).
#pragma once

#include "uefi/base.h"
#include "uefi/time.h"

// The object is const, but the protocol functions below take plain EFI_GUID pointers, so passing a
// constant like this one needs a copy or a cast.
inline constexpr EFI_GUID EFI_DATA_HUB_PROTOCOL_GUID = {
    0xAE80D021, 0x618E, 0x11D4, {0xBC, 0xD7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

// Data record classes.
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_DEBUG = 0x0000000000000001;
// Each class is one bit of a 64-bit mask, so a filter can combine them: DEBUG | ERROR is 3.
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_ERROR = 0x0000000000000002;
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_DATA = 0x0000000000000004;
inline constexpr UINT64 EFI_DATA_RECORD_CLASS_PROGRESS_CODE = 0x0000000000000008;

inline constexpr UINT16 EFI_DATA_RECORD_HEADER_VERSION = 0x0100;

// Naturally aligned without packing: the fields leave no gaps, and the 16 bytes of LogTime end at
// 64, where LogMonotonicCount starts.
typedef struct {
  UINT16 Version;
  UINT16 HeaderSize;
  UINT32 RecordSize;
  EFI_GUID DataRecordGuid;
  EFI_GUID ProducerName;
  UINT64 DataRecordClass;
  EFI_TIME LogTime;
  UINT64 LogMonotonicCount;
} EFI_DATA_RECORD_HEADER;
static_assert(sizeof(EFI_DATA_RECORD_HEADER) == 72);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, HeaderSize) == 2);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, RecordSize) == 4);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, DataRecordGuid) == 8);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, ProducerName) == 24);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, DataRecordClass) == 40);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, LogTime) == 48);
static_assert(offsetof(EFI_DATA_RECORD_HEADER, LogMonotonicCount) == 64);

// The header every subclass record's data starts with.
typedef struct {
  // Version and HeaderSize are 32 bits here but 16 in EFI_DATA_RECORD_HEADER, so the two headers
  // can't be read through one layout.
  UINT32 Version;
  UINT32 HeaderSize;
  UINT16 Instance;
  UINT16 SubInstance;
  UINT32 RecordType;
} EFI_SUBCLASS_TYPE1_HEADER;
static_assert(sizeof(EFI_SUBCLASS_TYPE1_HEADER) == 16);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, Instance) == 8);
static_assert(offsetof(EFI_SUBCLASS_TYPE1_HEADER, RecordType) == 12);

// Declared ahead because the function types take a pointer to the struct and the struct holds
// those function types.
struct EFI_DATA_HUB_PROTOCOL;
// Implementations must be EFIAPI too, or arguments arrive in the wrong registers on a host using
// another convention. Callers pass the protocol pointer themselves as This.
typedef EFI_STATUS(EFIAPI* EFI_DATA_HUB_LOG_DATA)(EFI_DATA_HUB_PROTOCOL* This, EFI_GUID* DataRecordGuid,
                                                  EFI_GUID* ProducerName, UINT64 DataRecordClass, VOID* RawData,
                                                  UINT32 RawDataSize);
// MonotonicCount is passed by address because it is the read position, updated by the call. Record
// receives a pointer to a header, not a copy of one.
typedef EFI_STATUS(EFIAPI* EFI_DATA_HUB_GET_NEXT_RECORD)(EFI_DATA_HUB_PROTOCOL* This, UINT64* MonotonicCount,
                                                         EFI_EVENT* FilterDriver, EFI_DATA_RECORD_HEADER** Record);
typedef EFI_STATUS(EFIAPI* EFI_DATA_HUB_REGISTER_FILTER_DRIVER)(EFI_DATA_HUB_PROTOCOL* This, EFI_EVENT FilterEvent,
                                                                EFI_TPL FilterTpl, UINT64 FilterClass,
                                                                EFI_GUID* FilterDataRecordGuid);
// FilterEvent is the only thing identifying the registration, so a driver must keep the event it
// registered with.
typedef EFI_STATUS(EFIAPI* EFI_DATA_HUB_UNREGISTER_FILTER_DRIVER)(EFI_DATA_HUB_PROTOCOL* This,
                                                                  EFI_EVENT FilterEvent);

// Callers reach each function by its slot, 8 bytes apart, so the order of the members is part of
// the binary interface.
struct EFI_DATA_HUB_PROTOCOL {
  EFI_DATA_HUB_LOG_DATA LogData;
  EFI_DATA_HUB_GET_NEXT_RECORD GetNextRecord;
  EFI_DATA_HUB_REGISTER_FILTER_DRIVER RegisterFilterDriver;
  EFI_DATA_HUB_UNREGISTER_FILTER_DRIVER UnregisterFilterDriver;
};
static_assert(sizeof(EFI_DATA_HUB_PROTOCOL) == 32);
static_assert(offsetof(EFI_DATA_HUB_PROTOCOL, GetNextRecord) == 8);
