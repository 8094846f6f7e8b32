/*
 * Turns a dictation result into JSON and builds results that carry nothing but a duration.
 * finish_dictation completes at once with such a result, taking only the duration from its
 * context.
 */
#include "dictation_finish.hpp"


namespace fenlo::dictation {

nlohmann::ordered_json to_json(const DictationResult& result) {
  nlohmann::ordered_json out;
  out["text"] = result.text;
  // Absent raw text is written as null, so the key is present either way.
  out["raw_text"] = result.raw_text ? nlohmann::ordered_json(*result.raw_text) : nlohmann::ordered_json();
  out["polished"] = result.polished;
  out["duration_seconds"] = f32_json(result.duration_seconds);
  out["injected"] = result.injected;
  return out;
}

DictationResult empty_result(float duration_seconds) {
  DictationResult r;
  r.duration_seconds = duration_seconds;
  return r;
}

boost::asio::awaitable<DictationResult> finish_dictation(DictationServices&, FinishContext context, std::string,
                                                         std::string, bool) {
  co_return empty_result(context.duration_seconds);
}

}  // namespace fenlo::dictation
