// inspect reads any 1 MiB dump of legacy memory, taken from any machine:
// whatever the bytes, finding, decoding, describing, rendering and judging
// the tables never crash or read outside the image.
#include "fuzz/fuzz_target.h"

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/csmplat/decode/mp_view.h"
#include "tools/csmplat/decode/pir_decoder.h"
#include "tools/csmplat/judge/validate.h"
#include "tools/csmplat/report/report.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  // The fuzz input lands where the tables are searched for: the BIOS data
  // area word naming the EBDA, and the F-segment.
  std::vector<uint8_t> Image(0x100000, 0);
  size_t Head = Size < 2 ? Size : 2;
  for (size_t I = 0; I < Head; ++I) Image[0x40E + I] = Data[I];
  for (size_t I = Head; I < Size && 0xF0000 + I - Head < Image.size(); ++I) Image[0xF0000 + I - Head] = Data[I];
  csmplat::ValidationInput Input;
  Input.Legacy = Image.data();
  Input.Size = Image.size();
  csmplat::RenderFindingsText(csmplat::ValidateLegacyMemory(Input));
  // What inspect prints of the tables, in both forms.
  for (uint32_t Pir : csmplat::FindPirTables(Image.data(), Image.size())) {
    std::vector<csmplat::Finding> Ignored;
    csmplat::DecodePirTable(Image.data() + Pir, Image.size() - Pir, Pir, Ignored);
    csmplat::RenderPirText(Image.data() + Pir, Image.size() - Pir, Pir);
  }
  csmplat::DescribeMpInMemory(Image.data(), Image.size());
  csmplat::RenderMpText(Image.data(), Image.size());
  return 0;
}
