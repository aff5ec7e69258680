// GetPlatformHandle: the legacy video device, the legacy disk controllers
// with their HDD_INFO records, and the ISA bridge.
#include "entry/startup.h"
#include "legacy/hdd_info.h"
#include "legacy/legacy.h"
#include "legacy/pci_devices.h"
#include "legacy/platform_handle.h"
#include "lib/module_data.h"

CSM_MODULE_DATA constinit EFI_HANDLE VgaHandleList[PLATFORM_HANDLE_LIST_SIZE] = {};
CSM_MODULE_DATA constinit EFI_HANDLE IdeHandleList[PLATFORM_HANDLE_LIST_SIZE] = {};
CSM_MODULE_DATA constinit EFI_HANDLE IsaHandleList[PLATFORM_HANDLE_LIST_SIZE] = {};
CSM_MODULE_DATA constinit UINT8 IdeControllersConnected = 0;

namespace {

// The vendor of the platform chipset: its disk controllers and bridges are
// the ones the 16-bit BIOS should meet first.
constexpr UINT16 CHIPSET_VENDOR_ID = 0x8086;

// clang-format off
constexpr PCI_CLASS VgaClasses[] = {{0x00, 0x01}, {0x03, 0x00}};
constexpr PCI_CLASS IdeClasses[] = {{0x01, 0x00}, {0x01, 0x01}, {0x01, 0x04}, {0x01, 0x06}};
constexpr PCI_CLASS IsaClasses[] = {{0x06, 0x80}, {0x06, 0x01}};
// Disk controllers that the 16-bit BIOS should see first.
constexpr UINT16 PreferredIdeDeviceIds[] = {0x8C01, 0x8C03, 0x8C05};
// clang-format on

constexpr UINT8 VGA_PROG_IF = 0x00;
// VGA slots by bus number: 0, 1, and 2 and above.
constexpr UINTN VGA_SLOTS = 3;

template <UINTN N>
void Collect(PCI_CANDIDATES& List, const PCI_CLASS (&Classes)[N], UINT8 RomOptional) {
  FindPciDevicesByClass(Classes, N, RomOptional, List);
}

void Swap(PCI_CANDIDATE& A, PCI_CANDIDATE& B) {
  PCI_CANDIDATE Saved = A;
  A = B;
  B = Saved;
}

// Copies the candidates' handles into List, as many as it holds.
UINTN PublishHandles(const PCI_CANDIDATES& Candidates, EFI_HANDLE (&List)[PLATFORM_HANDLE_LIST_SIZE]) {
  UINTN Count = Candidates.Count < PLATFORM_HANDLE_LIST_SIZE ? Candidates.Count : PLATFORM_HANDLE_LIST_SIZE;
  for (UINTN Index = 0; Index < Count; ++Index) List[Index] = Candidates.Entries[Index].Entry.Handle;
  return Count;
}

bool IsPreferredIde(const PCI_DEVICE_ENTRY& Entry) {
  if (Entry.VendorId != CHIPSET_VENDOR_ID) return false;
  for (UINT16 DeviceId : PreferredIdeDeviceIds) {
    if (Entry.DeviceId == DeviceId) return true;
  }
  return false;
}

EFI_STATUS VgaHandle(EFI_HANDLE** HandleBuffer, UINTN* HandleCount) {
  PCI_CANDIDATES List;
  Collect(List, VgaClasses, 0);
  if (List.Count == 0) return EFI_NOT_FOUND;

  EFI_HANDLE Slots[VGA_SLOTS] = {};
  for (UINT16 Index = 0; Index < List.Count; ++Index) {
    // The class re-check works on the header the collection read: reading
    // it again would only repeat the same configuration registers.
    const PCI_CANDIDATE& Candidate = List.Entries[Index];
    const PCI_CLASS& Class = VgaClasses[Candidate.ClassRank];
    bool Qualifies = (Class.BaseClass == 0x03 && Class.SubClass == 0x00 && Candidate.ProgIf == VGA_PROG_IF) ||
                     (Class.BaseClass == 0x00 && Class.SubClass == 0x01);
    if (!Qualifies) continue;
    // Without its location the device has no slot.
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    if (EFI_ERROR(Candidate.PciIo->GetLocation(Candidate.PciIo, &Segment, &Bus, &Device, &Function))) continue;
    Slots[Bus < VGA_SLOTS - 1 ? Bus : VGA_SLOTS - 1] = Candidate.Entry.Handle;
  }

  *HandleCount = 0;
  VgaHandleList[0] = nullptr;
  *HandleBuffer = VgaHandleList;
  for (EFI_HANDLE Slot : Slots) {
    if (Slot != nullptr) VgaHandleList[(*HandleCount)++] = Slot;
  }
  return *HandleCount != 0 ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS IdeHandle(EFI_HANDLE** HandleBuffer, UINTN* HandleCount, VOID** AdditionalData) {
  HDD_INFO* HddInfo = AdditionalData != nullptr ? static_cast<HDD_INFO*>(*AdditionalData) : nullptr;
  PCI_CANDIDATES List;
  Collect(List, IdeClasses, 1);
  if (List.Count == 0) return EFI_NOT_FOUND;

  if (IdeControllersConnected == 0) {
    for (UINT16 Index = 0; Index < List.Count; ++Index) {
      BootServices->ConnectController(List.Entries[Index].Entry.Handle, nullptr, nullptr, FALSE);
    }
    IdeControllersConnected = 1;
  }
  // Preferred controllers move to the front in the order found.
  UINT16 Front = 0;
  for (UINT16 Index = 0; Index < List.Count; ++Index) {
    if (!IsPreferredIde(List.Entries[Index].Entry)) continue;
    if (Index != Front) Swap(List.Entries[Index], List.Entries[Front]);
    ++Front;
  }
  UINTN Published = PublishHandles(List, IdeHandleList);
  *HandleBuffer = IdeHandleList;
  *HandleCount = Published;

  // The first listed controller is List.Entries[0], whose interface the
  // collection already holds.
  EFI_PCI_IO_PROTOCOL* PciIo = List.Entries[0].PciIo;
  PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable,
                    EFI_PCI_IO_ATTRIBUTE_IDE_PRIMARY_IO | EFI_PCI_IO_ATTRIBUTE_IDE_SECONDARY_IO, nullptr);

  if (HddInfo == nullptr) return EFI_SUCCESS;
  // The caller's array is the boot table's: MAX_IDE_CONTROLLER records, two
  // per controller. Controllers beyond it take none.
  UINTN Record = 0;
  for (UINTN Index = 0; Index < Published && Record + 2 <= MAX_IDE_CONTROLLER; ++Index) {
    if (List.Entries[Index].Entry.VendorId != CHIPSET_VENDOR_ID) continue;
    if (EFI_ERROR(FillHddInfo(List.Entries[Index], &HddInfo[Record], &HddInfo[Record + 1]))) continue;
    Record += 2;
  }
  return EFI_SUCCESS;
}

EFI_STATUS IsaHandle(EFI_HANDLE** HandleBuffer, UINTN* HandleCount) {
  PCI_CANDIDATES List;
  Collect(List, IsaClasses, 1);
  if (List.Count == 0) return EFI_NOT_FOUND;
  // Each matching bridge goes to the front in turn: the last one found wins.
  for (UINT16 Index = 0; Index < List.Count; ++Index) {
    if (List.Entries[Index].Entry.VendorId == CHIPSET_VENDOR_ID) Swap(List.Entries[Index], List.Entries[0]);
  }
  *HandleCount = PublishHandles(List, IsaHandleList);
  *HandleBuffer = IsaHandleList;
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS EFIAPI GetPlatformHandle(EFI_LEGACY_BIOS_PLATFORM_PROTOCOL*, EFI_GET_PLATFORM_HANDLE_MODE Mode, UINT16,
                                    EFI_HANDLE** HandleBuffer, UINTN* HandleCount, VOID** AdditionalData) {
  switch (Mode) {
    case EfiGetPlatformVgaHandle:
      return VgaHandle(HandleBuffer, HandleCount);
    case EfiGetPlatformIdeHandle:
      return IdeHandle(HandleBuffer, HandleCount, AdditionalData);
    case EfiGetPlatformIsaBusHandle:
      return IsaHandle(HandleBuffer, HandleCount);
    default:
      return EFI_UNSUPPORTED;
  }
}
