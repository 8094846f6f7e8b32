// fuzz-label: dictation
// fuzz-options: -max_len=65536
// Any bytes as history.json or stats.json: reading never crashes, and whatever reads back is
// written and read again unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "history/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entries = fenlo::history::parse_history_file(text)) {
    bool finite = true;
    for (const auto& e : *entries) finite = finite && std::isfinite(e.duration_seconds);
    if (finite) {
      auto again = fenlo::history::parse_history_file(fenlo::history::history_file_text(*entries));
      if (!again || *again != *entries) std::abort();
    }
  }
  if (auto stats = fenlo::history::parse_stats_file(text)) {
    if (std::isfinite(stats->total_seconds)) {
      auto again = fenlo::history::parse_stats_file(fenlo::history::stats_file_text(*stats));
      if (!again || *again != *stats) std::abort();
    }
  }
  (void)fenlo::history::parse_rfc3339(text);
  return 0;
}
