// fuzz-label: stt
// fuzz-options: -max_len=65536
// Any text frame from the speech-to-text socket: the reader and the classifier must neither
// crash nor call more than one callback per frame; a committed transcript then goes on through
// the placing on a recording's time line, whose times stay finite and whose clock never goes back.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include <spdlog/spdlog.h>

#include "base/clock.hpp"
#include "meeting/live/transcript.hpp"
#include "stt/codec.hpp"
#include "stt/live_transcript.hpp"
#include "text/white_space.hpp"

namespace {

// The connection offsets a committed transcript may arrive with, picked by the input's length.
constexpr double kOffsets[] = {0.0, 95.5, -3.0, 1e308, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity()};

void place(fenlo::stt::ScribeCommitted committed, std::size_t size) {
  fenlo::SystemClock clock;
  fenlo::stt::LiveTranscript transcript;
  fenlo::meeting::live::LiveFeedContext ctx{.clock = &clock, .transcript = [&] { return &transcript; }};
  auto live = std::make_shared<fenlo::meeting::live::LiveSession>(fenlo::meeting::live::LiveSessionStart{.session_id = "fuzz"},
                                                           clock.now());
  double previous = 0.0;
  for (int round = 0; round < 2; ++round) {
    fenlo::meeting::live::apply_committed_transcript(ctx, live, committed,
                                                     kOffsets[(size + round) % std::size(kOffsets)]);
    std::lock_guard lock(live->transcript_clock_mutex);
    if (std::isnan(live->transcript_clock) || live->transcript_clock < previous) std::abort();
    previous = live->transcript_clock;
  }
  for (const auto& s : transcript.segments()) {
    if ((s.start && !std::isfinite(*s.start)) || (s.end && !std::isfinite(*s.end))) std::abort();
    if (fenlo::text::trim_white_space(s.text).empty()) std::abort();
  }
  if (live->transcript_sends_in_flight.load() != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  const std::string_view frame(reinterpret_cast<const char*>(data), size);
  int calls = 0;
  std::optional<fenlo::stt::ScribeCommitted> committed;
  fenlo::stt::handle_scribe_frame(
      frame,
      [&](fenlo::stt::ScribeCommitted c) {
        ++calls;
        if (fenlo::text::trim_white_space(c.text).empty()) std::abort();
        committed = std::move(c);
      },
      [&](std::string p) {
        ++calls;
        if (p.empty()) std::abort();
      },
      [&](fenlo::stt::ScribeFrameAction, std::string) { ++calls; });
  if (calls > 1) std::abort();
  if (committed) place(std::move(*committed), size);
  (void)fenlo::stt::read_scribe_token_record(frame);
  return 0;
}
