// fuzz-label: meeting
// Text frames from the diarization socket, one per line of the input: the event reader must never
// crash, and every turn it keeps ends no earlier than it starts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <spdlog/spdlog.h>

#include "meeting/live/diarization.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::set_level(spdlog::level::off);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  auto state = fenlo::meeting::live::new_diarization_state(nullptr, "rt");
  state->inner.stream_offset = 1.5;
  state->inner.speaker_offset = 2;
  while (!input.empty()) {
    auto line = input.substr(0, input.find('\n'));
    input.remove_prefix(std::min(input.size(), line.size() + 1));
    fenlo::meeting::live::handle_diarization_event(*state, line);
  }
  state->total_samples = 16'000;
  fenlo::meeting::live::close_open_speaker_turns(*state);
  for (const auto& turn : state->inner.turns) {
    if (!turn.end || !(*turn.end >= turn.start || turn.start != turn.start)) std::abort();
  }
  if (!state->inner.open_turns.empty()) std::abort();
  return 0;
}
