// What the dictations leave for each other and for their own completion: the last dictation typed
// into an application, which text a rewrite replaces, the context the selection-capture thread
// gathered, and the texts of the last few dictations. Each record has its own lock and is held
// only for one read or write; no two are held together.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "dictation/context/targets.hpp"
#include "dictation/context/providers.hpp"
#include "dictation/context/recent_texts.hpp"

namespace fenlo::dictation::context {

// The last dictation typed into an application; lives across dictations. Written by the finish
// after a successful injection, consulted by the next dictation within ten minutes.
class LastInjectedSlot {
 public:
  void set(context::LastInjected record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }
  void clear_last_injected() {
    std::lock_guard lock(mutex_);
    record_ = {};
  }
  // Runs `use` with the record while it stays locked.
  template <typename Use>
  auto with_locked(Use&& use) {
    std::lock_guard lock(mutex_);
    return use(static_cast<const context::LastInjected&>(record_));
  }
  context::LastInjected get() {
    std::lock_guard lock(mutex_);
    return record_;
  }

 private:
  std::mutex mutex_;
  context::LastInjected record_;
};

// Which text a rewrite of this dictation replaces: that many characters before the caret.
struct LastDictationReplacement {
  bool present = false;
  std::uint64_t session_id = 0;
  std::size_t replace_chars = 0;
  friend bool operator==(const LastDictationReplacement&, const LastDictationReplacement&) = default;
};

class LastDictationReplacementSlot {
 public:
  // At the start of every dictation.
  void reset() { set({}); }
  void set(LastDictationReplacement value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }
  // The completion takes it; the slot is empty (not present) afterwards.
  LastDictationReplacement take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, LastDictationReplacement{});
  }

 private:
  std::mutex mutex_;
  LastDictationReplacement value_;
};

// What the selection-capture thread leaves for one dictation.
struct CapturedContext {
  context::FocusedAppSnapshot snapshot;
  nlohmann::json context = nlohmann::json::object();
  std::map<std::string, context::ProviderResult> results;
  std::uint64_t session_id = 0;
};

class CapturedContextSlot {
 public:
  void clear() {
    std::lock_guard lock(mutex_);
    value_.reset();
  }
  // Replaces an older record.
  void put(CapturedContext value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Empties the slot; the record when it belongs to `session`, else the default one (category
  // General and Other, no application, an empty context, session 0).
  CapturedContext take_for(std::uint64_t session) {
    std::optional<CapturedContext> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(value_);
    }
    if (taken && taken->session_id == session) return std::move(*taken);
    return CapturedContext{};
  }
  bool empty() {
    std::lock_guard lock(mutex_);
    return !value_.has_value();
  }

 private:
  std::mutex mutex_;
  std::optional<CapturedContext> value_;
};

struct DictationContextRecords {
  explicit DictationContextRecords(Clock& clock) : session_context(clock) {}
  LastInjectedSlot last_injected;
  LastDictationReplacementSlot last_replacement;
  CapturedContextSlot captured_context;
  SessionContext session_context;
};

// The web interface's command at sign-out and account change: the next dictation can neither
// rewrite the previous one nor send its text as history. The replacement record is left alone.
void clear_user_session_state(DictationContextRecords& records);

}  // namespace fenlo::dictation::context
