// fuzz-label: store
// fuzz-options: -max_len=65536
// Any answer of the service's folder tree: the reader must never crash, and whatever it accepts
// must match a chosen folder by its decimal id only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "meeting/store/storage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto folders = fenlo::meeting::store::decode_folder_tree(text);
  if (!folders) return 0;
  for (const auto& f : *folders) {
    auto found = fenlo::meeting::store::find_folder_by_id(*folders, std::to_string(f.id));
    if (!f.folder_prefix.empty() && !found) std::abort();
  }
  return 0;
}
