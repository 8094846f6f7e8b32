/*
 * Keeps a short queue of recent texts, oldest first, bounded by entry count and by total size. A
 * push appends and then evicts from the front until both limits hold, while readers get copies.
 * The mutex guards the queue and its running byte total together, so the two must change under the
 * same lock.
 */
#include "dictation/context/recent_texts.hpp"

#include <chrono>

#include "base/log.hpp"
#include "platform/text.hpp"

namespace fenlo::dictation::context {

void SessionContext::push_session_context(std::string_view text, std::string_view app) {
  std::lock_guard lock(mutex_);
  // Only a view into the caller's text; the entry below stores its own copy. Blank text is not
  // recorded.
  std::string_view trimmed = platform::trim_unicode_whitespace(text);
  if (trimmed.empty()) return;
  auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_.wall_now().time_since_epoch()).count();
  entries_.push_back({std::string(trimmed), std::string(app), now});
  total_bytes_ += trimmed.size();
  // A single over-long entry stays until the next push evicts it.
  while (entries_.size() > kSessionContextMaxEntries ||
         (total_bytes_ > kSessionContextMaxBytes && entries_.size() > 1)) {
    // Sizes are bytes, not characters. With entries of 1500 and 700 bytes the total of 2200
    // exceeds 2000, so the first goes and 700 remain. The min keeps the unsigned total from
    // wrapping below zero.
    total_bytes_ -= std::min(total_bytes_, entries_.front().text.size());
    entries_.pop_front();
  }
  logger("fenlo_lib::session_context")
      ->debug("Session context: {} entries, {} chars total", entries_.size(), total_bytes_);
}

void SessionContext::clear_session_context() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  total_bytes_ = 0;
  logger("fenlo_lib::session_context")->debug("Session context cleared");
}

std::vector<std::string> SessionContext::session_history_texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> texts;
  for (const auto& e : entries_) texts.push_back(e.text);
  return texts;
}

std::size_t SessionContext::total_bytes() const {
  std::lock_guard lock(mutex_);
  return total_bytes_;
}

}  // namespace fenlo::dictation::context
