// fuzz-label: stt
// Any text frame from the speech-to-text socket: the reader and the classifier must neither
// crash nor call more than one callback per frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "stt/codec.hpp"
#include "text/white_space.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  int calls = 0;
  fenlo::elevenlabs::handle_scribe_frame(
      frame,
      [&](fenlo::elevenlabs::ScribeCommitted c) {
        ++calls;
        if (fenlo::trim_white_space(c.text).empty()) std::abort();
      },
      [&](std::string p) {
        ++calls;
        if (p.empty()) std::abort();
      },
      [&](fenlo::elevenlabs::ScribeFrameAction, std::string) { ++calls; });
  if (calls > 1) std::abort();
  (void)fenlo::elevenlabs::read_scribe_token_record(frame);
  return 0;
}
