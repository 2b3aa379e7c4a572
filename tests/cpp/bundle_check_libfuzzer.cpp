// libFuzzer entry for the model-file check, built when the compiler has
// -fsanitize=fuzzer; run it on a copy of bundle_seeds/ as its corpus.
#include <cstddef>
#include <cstdint>

#include "hdd/orlumet/bundle_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (auto check : {&hdd::bundles::check_bundle, &hdd::bundles::check_parameter_set}) {
    hdd::bundles::Usage usage;
    check({data, size}, &usage);
    if (usage.peak_bytes > hdd::bundles::memory_bound(size)) __builtin_trap();
  }
  return 0;
}
