// Plays inputs through a fuzz target once each, without libFuzzer: the
// committed corpus and the regression cases run this way in every build's
// test suite. Arguments are files or directories of files.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz/fuzz_target.h"

// Only some targets define it.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* Argc, char*** Argv);

int main(int Argc, char** Argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&Argc, &Argv);
  std::vector<std::filesystem::path> Inputs;
  for (int I = 1; I < Argc; ++I) {
    std::filesystem::path Path(Argv[I]);
    if (std::filesystem::is_directory(Path)) {
      for (auto& Entry : std::filesystem::directory_iterator(Path)) {
        if (Entry.is_regular_file()) Inputs.push_back(Entry.path());
      }
    } else {
      Inputs.push_back(Path);
    }
  }
  std::sort(Inputs.begin(), Inputs.end());
  for (const auto& Path : Inputs) {
    // Named first, so that an input that crashes the target is the last name printed.
    std::fprintf(stderr, "%s\n", Path.c_str());
    std::ifstream File(Path, std::ios::binary);
    std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(Bytes.data(), Bytes.size());
  }
  std::printf("%zu input(s) replayed\n", Inputs.size());
  return Inputs.empty() ? 1 : 0;
}
