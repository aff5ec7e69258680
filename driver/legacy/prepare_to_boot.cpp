// PrepareToBoot: A20 flags, BBS boot priorities and the "System" setting,
// just before a legacy boot.
#include "entry/startup.h"
#include "legacy/legacy.h"
#include "legacy/legacy_bios_contract.h"
#include "legacy/prepare_to_boot.h"
#include "lib/unaligned.h"

namespace {

constexpr UINT32 A20_FLAGS = LEGACY_DEVICE_FLAG_A20_KYBD | LEGACY_DEVICE_FLAG_A20_PORT90;
constexpr UINT8 MASS_STORAGE_CLASS = 0x01;
constexpr UINT8 IDE_SUBCLASS = 0x01;

// The four top values are markers, not priorities: BBS_DO_NOT_BOOT_FROM
// included, since counting it would start the numbering among the markers.
bool IsSpecialPriority(UINT16 Priority) { return Priority >= BBS_DO_NOT_BOOT_FROM; }

// Gives Entry the next free priority. Numbers that would run into the
// markers are not handed out: the entry stays unprioritized.
void AssignNextPriority(BBS_TABLE& Entry, UINT16& Next) {
  if (IsSpecialPriority(Next)) return;
  Entry.BootPriority = Next++;
}

bool IsOfBootType(const BBS_TABLE& Entry, UINT16 BootType) {
  switch (BootType) {
    case BBS_FLOPPY:
    case BBS_HARDDISK:
    case BBS_CDROM:
    case BBS_EMBED_NETWORK:
      return Entry.DeviceType == BootType;
    case BBS_BEV_DEVICE:
      // Boot-entry-vector devices are picked by PCI class, not by type.
      return Entry.Class == MASS_STORAGE_CLASS && Entry.SubClass == IDE_SUBCLASS;
    default:
      return false;
  }
}

}  // namespace

void AssignBbsPriorities(BBS_TABLE* Table, UINT16 BootType) {
  UINT16 Next = 0;
  for (UINTN Index = 0; Index < MAX_BBS_ENTRIES; ++Index) {
    UINT16 Priority = Table[Index].BootPriority;
    if (!IsSpecialPriority(Priority) && Priority >= Next) Next = static_cast<UINT16>(Priority + 1);
  }
  for (UINTN Index = 0; Index < MAX_BBS_ENTRIES; ++Index) {
    if (Table[Index].BootPriority == BBS_UNPRIORITIZED_ENTRY && IsOfBootType(Table[Index], BootType)) {
      AssignNextPriority(Table[Index], Next);
    }
  }
  for (UINTN Index = 0; Index < MAX_BBS_ENTRIES; ++Index) {
    if (Table[Index].BootPriority == BBS_UNPRIORITIZED_ENTRY) AssignNextPriority(Table[Index], Next);
  }
}

EFI_STATUS EFIAPI PrepareToBoot(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, BBS_BBS_DEVICE_PATH* BbsDevicePath,
                                VOID* BbsTable, UINT32, VOID*, VOID* EfiToLegacyBootTable) {
  auto* BootTable = static_cast<EFI_TO_COMPATIBILITY16_BOOT_TABLE*>(EfiToLegacyBootTable);
  BootTable->SioData.Flags &= ~A20_FLAGS;

  UINT16 BootType = BbsDevicePath != nullptr ? ReadUnaligned16(&BbsDevicePath->DeviceType) : BBS_HARDDISK;
  AssignBbsPriorities(static_cast<BBS_TABLE*>(BbsTable), BootType);

  EFI_LEGACY_BIOS_PROTOCOL* LegacyBios = nullptr;
  EFI_STATUS Status = LocateLegacyBios(&LegacyBios);
  if (EFI_ERROR(Status)) return Status;

  UINT8 System[SYSTEM_VARIABLE_SIZE];
  UINTN Size = sizeof System;
  Status = RuntimeServices->GetVariable(SYSTEM_VARIABLE_NAME, &SystemVariableGuid, nullptr, &Size, System);
  if (EFI_ERROR(Status)) return Status;
  // A variable that ends before the setting does not hold it.
  if (Size <= SYSTEM_SETTING_BYTE) return EFI_NOT_FOUND;
  LegacyBiosWriteSystemSetting(LegacyBios, System[SYSTEM_SETTING_BYTE]);
  return EFI_SUCCESS;
}
