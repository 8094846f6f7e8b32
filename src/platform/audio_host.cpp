/*
 * Turns sample formats and stream configurations into display text; describe gets its format name
 * from to_string, so both spell it alike.
 */
#include "platform/audio_host.hpp"

#include <fmt/format.h>

namespace fenlo::platform {

std::string_view to_string(SampleFormat format) {
  switch (format) {
    case SampleFormat::I16: return "I16";
    case SampleFormat::I32: return "I32";
    case SampleFormat::F32: return "F32";
    // Leaves the switch for the final return, which also covers values outside the enum.
    case SampleFormat::Other: break;
  }
  return "Other";
}

std::string describe(const StreamConfig& config) {
  return fmt::format("StreamConfig {{ channels: {}, sample_rate: {}, sample_format: {} }}",
                     config.channels, config.sample_rate, to_string(config.sample_format));
}

}  // namespace fenlo::platform
