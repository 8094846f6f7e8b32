// fuzz-label: core
// The strict reader must never crash, and what it accepts must survive a write and a re-read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strict_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenlo::strict_json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parse(text);
  if (!tree) {
    (void)tree.error().text();
    return 0;
  }
  if (!tree->is_object()) (void)invalid_type(*tree, "struct X").text();
  auto plain = to_json(*tree);
  if (!plain) return 0;
  for (int indent : {-1, 2}) {
    std::string written = dump(*plain, indent);
    auto again = parse_to_json(written);
    if (!again || *again != *plain) std::abort();
  }
  return 0;
}
