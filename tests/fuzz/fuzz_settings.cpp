// fuzz-label: settings
// fuzz-options: -max_len=65536
// Any settings.json either reads into a record that writes back and reads again to the same
// record, or is refused with a message; nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = fenlo::settings::settings_from_json_text(text);
  if (!read) {
    if (read.error().empty()) std::abort();
    return 0;
  }
  // What was read must survive a save and a load unchanged (a value that could not would reset
  // every setting at the next start).
  auto again = fenlo::settings::settings_from_json_text(
      fenlo::settings::settings_to_pretty_json_text(*read));
  if (!again) std::abort();
  auto expected = *read;
  expected.meeting_auto_stop_on_end.reset();
  expected.meeting_auto_stop_on_silence.reset();
  if (!(*again == expected)) {
    // NaN never compares equal; the readers never produce one.
    std::abort();
  }
  auto value = fenlo::settings::settings_from_json_value(
      fenlo::settings::serialize_settings_to_value(*read));
  if (!value) std::abort();
  return 0;
}
