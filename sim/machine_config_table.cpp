// The system table's configuration table, and the HOB lists the board
// puts in it.

#include "sim/machine.h"

#include <algorithm>
#include <cstring>

#include "uefi/hob.h"

namespace sim {

// Publishes configuration tables through the system table and builds HOB lists to put there. Guid
// and Raw append to one byte buffer, Bytes copies it with an end marker, and Install registers
// that copy. Count and pointer are refreshed on each addition, because push_back can move the
// array.
void Machine::AddConfigurationTable(const EFI_GUID& Guid, VOID* Table) {
  ConfigTable_.push_back({Guid, Table});
  System_.NumberOfTableEntries = ConfigTable_.size();
  System_.ConfigurationTable = ConfigTable_.data();
}

HobListBuilder& HobListBuilder::Guid(const EFI_GUID& Name, const std::vector<uint8_t>& Data) {
  // Rounds up to 8 bytes so the next header stays aligned: 5 data bytes behind the 24-byte header
  // give 36 & ~7 = 32.
  size_t Length = (sizeof(EFI_HOB_GUID_TYPE) + Data.size() + 7) & ~size_t{7};
  EFI_HOB_GUID_TYPE Header{};
  Header.Header.HobType = EFI_HOB_TYPE_GUID_EXTENSION;
  Header.Header.HobLength = static_cast<UINT16>(Length);
  Header.Name = Name;
  size_t Start = Bytes_.size();
  Bytes_.resize(Start + Length, 0);
  std::memcpy(Bytes_.data() + Start, &Header, sizeof Header);
  std::copy(Data.begin(), Data.end(), Bytes_.begin() + static_cast<long>(Start + sizeof Header));
  return *this;
}

HobListBuilder& HobListBuilder::Raw(uint16_t Type, uint16_t Length) {
  EFI_HOB_GENERIC_HEADER Header{Type, Length, 0};
  size_t Start = Bytes_.size();
  // A Length of 4 still takes 8 bytes here, while the header goes on saying 4.
  Bytes_.resize(Start + std::max<size_t>(Length, sizeof Header), 0);
  std::memcpy(Bytes_.data() + Start, &Header, sizeof Header);
  return *this;
}

std::vector<uint8_t> HobListBuilder::Bytes() const {
  std::vector<uint8_t> Result = Bytes_;
  EFI_HOB_GENERIC_HEADER End{EFI_HOB_TYPE_END_OF_HOB_LIST, sizeof(EFI_HOB_GENERIC_HEADER), 0};
  auto* Raw = reinterpret_cast<const uint8_t*>(&End);
  Result.insert(Result.end(), Raw, Raw + sizeof End);
  return Result;
}

uint8_t* HobListBuilder::Install(Machine& M) {
  // The table stores only the pointer, so the machine must own the bytes.
  uint8_t* List = M.KeepAlive(Bytes());
  M.AddConfigurationTable(EFI_HOB_LIST_GUID, List);
  return List;
}

}  // namespace sim
