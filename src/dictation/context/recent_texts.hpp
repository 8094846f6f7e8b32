// The texts of the last few dictations, sent with polish and smart requests as session history.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"

namespace fenlo::dictation::context {

struct SessionContextEntry {
  std::string text;  // trimmed
  std::string app;   // the request category name of the application it went to
  std::int64_t created_at = 0;  // Unix seconds, UTC
};

inline constexpr std::size_t kSessionContextMaxEntries = 10;
inline constexpr std::size_t kSessionContextMaxBytes = 2'000;

class SessionContext {
 public:
  explicit SessionContext(Clock& clock) : clock_(clock) {}

  void push_session_context(std::string_view text, std::string_view app);
  void clear_session_context();
  std::vector<std::string> session_history_texts() const;
  std::size_t total_bytes() const;

 private:
  Clock& clock_;
  mutable std::mutex mutex_;
  std::deque<SessionContextEntry> entries_;
  std::size_t total_bytes_ = 0;
};

}  // namespace fenlo::dictation::context
