// fuzz-label: core
// Placeholder target that keeps the fuzz harness honest until the first parser lands.
#include <cstddef>
#include <cstdint>

#include "result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fenlo::Result<std::size_t> r = size;
  if (data != nullptr && size > 0 && *r == 0) return 1;
  return 0;
}
