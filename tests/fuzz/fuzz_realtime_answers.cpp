// fuzz-label: meeting
// Whatever the service answers to an audio batch, a stop or a notebook read, the readers give a
// flag or an error, never a crash; the flags are true only for the JSON value true.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "meeting/live/realtime_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fenlo::meeting;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool ignored = fenlo::meeting::live::read_audio_answer_ignored(text);
  auto stop = fenlo::meeting::live::read_stop_answer(text);
  auto notebook = fenlo::meeting::live::read_notebook_answer(text);
  auto value = nlohmann::json::parse(text, nullptr, false);
  const bool is_object = !value.is_discarded() && value.is_object();
  if (ignored && !(is_object && value.contains("ignored") && value["ignored"] == true)) std::abort();
  if (stop && *stop && !(is_object && value.contains("audioComplete") && value["audioComplete"] == true)) std::abort();
  if (!stop && !value.is_discarded()) std::abort();
  if (notebook && !is_object) std::abort();
  return 0;
}
