// The last step of every dictation that produced text: type it into the focused application (or
// only copy it), report the timings, return to Idle, store it in the history and session context,
// and tell the web interface the outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "dictation/context/app_category.hpp"
#include "dictation/stream.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kCompleteEvent = "dictation-complete";
inline constexpr std::string_view kInjectionErrorEvent = "dictation-injection-error";

struct FinishContext {
  std::string language;
  std::optional<std::string> history_account;
  std::optional<std::string> target_app;
  std::string app_category_name;
  std::uint64_t session_id = 0;
  float duration_seconds = 0.0f;
  bool auto_inject = true;
  context::RequestCategory request_category = context::RequestCategory::kOther;
};

// The outcome of one dictation, the payload of "dictation-complete".
struct DictationResult {
  std::string text;
  std::optional<std::string> raw_text;
  bool polished = false;
  float duration_seconds = 0.0f;
  bool injected = false;
  bool operator==(const DictationResult&) const = default;
};

// Keys in declared order, raw_text null when absent.
nlohmann::ordered_json to_json(const DictationResult& result);
DictationResult empty_result(float duration_seconds);

// Runs inside the completion's task. Its blocking work (the modifier wait and paste, clipboard
// retries, the restore delay) runs on the blocking pool, so runtime threads keep running.
boost::asio::awaitable<DictationResult> finish_dictation(Dictation& app, FinishContext context,
                                                         std::string raw_text, std::string final_text,
                                                         bool polished);

}  // namespace fenlo::dictation
