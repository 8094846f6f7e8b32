// fuzz-label: store
// fuzz-options: -max_len=65536
// Whatever meta.json holds, reading it must not crash, and what reads must write back to a text
// that reads as the same record. A text that does not read is salvaged, and the salvage must
// write a file that reads (else every load would move another copy aside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "meeting/store/recording_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenlo::meeting::store;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto meta = decode_recording_meta(text);
  if (!meta) {
    auto salvaged = salvage_recording_meta("r", "mixed.wav", {}, std::string(text));
    auto rebuilt = encode_recording_meta(salvaged);
    if (rebuilt && !decode_recording_meta(*rebuilt)) std::abort();
    return 0;
  }
  auto written = encode_recording_meta(*meta);
  if (!written) return 0;  // an instant beyond what can be written
  auto again = decode_recording_meta(*written);
  if (!again || !(*again == *meta)) std::abort();
  return 0;
}
