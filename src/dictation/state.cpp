/*
 * Keeps the state of one dictation and the number identifying it, and turns status into JSON and
 * log text. The conditional setters compare session id and state under the mutex and then hand
 * over to change_state_locked, which also maintains the session id, the recording start time, the
 * cancel flag and the captured context. try_stop_listening writes the state directly instead. An
 * id stays current after its dictation returns to Idle, until Listening is next entered.
 */
#include "dictation/state.hpp"

#include <cassert>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/strict_json.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation"); }

}  // namespace

std::string_view json_name(DictationState state) {
  switch (state) {
    case DictationState::Idle: return "idle";
    case DictationState::Listening: return "listening";
    case DictationState::Transcribing: return "transcribing";
    case DictationState::Processing: return "processing";
    case DictationState::Inserting: return "inserting";
  }
  // Reached only by a value outside the enum. With no default case, compilers can warn when a new
  // enumerator is left out of the switch.
  return "idle";
}

std::string_view log_name(DictationState state) {
  switch (state) {
    case DictationState::Idle: return "Idle";
    case DictationState::Listening: return "Listening";
    case DictationState::Transcribing: return "Transcribing";
    case DictationState::Processing: return "Processing";
    case DictationState::Inserting: return "Inserting";
  }
  return "Idle";
}

std::string_view log_name(KeyState state) {
  return state == KeyState::Pressed ? "Pressed" : "Released";
}

nlohmann::ordered_json f32_json(float value) { return strict_json::f32_for_text(value); }

nlohmann::ordered_json to_json(const DictationStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = json_name(s.state);
  // The explicit JSON wrapper gives both branches a common type, so nullptr converts to a JSON
  // null.
  j["partial_text"] = s.partial_text ? nlohmann::ordered_json(*s.partial_text) : nullptr;
  j["model_available"] = s.model_available;
  j["audio_level"] = f32_json(s.audio_level);
  j["is_speech"] = s.is_speech;
  j["recording_seconds"] = f32_json(s.recording_seconds);
  j["intent"] = s.intent ? nlohmann::ordered_json(*s.intent) : nullptr;
  return j;
}

DictationState DictationManager::dictation_state() { return state_.load(); }

bool DictationManager::is_dictation_active() { return dictation_state() != DictationState::Idle; }

// The caller must already hold mutex_; locking it again here would be undefined, as std::mutex is
// not recursive.
void DictationManager::change_state_locked(DictationState next) {
  assert(on_sequence());
  const DictationState old = state_.load();
  state_.store(next);
  log()->info("Dictation state: {} -> {}", log_name(old), log_name(next));
  if (next == DictationState::Listening) {
    // Idle to Listening with id 4 makes the id 5, so work still holding 4 no longer matches.
    // Listening to Listening keeps the id but restarts the recording time.
    if (old != DictationState::Listening) session_id_.fetch_add(1);
    recording_started_at_ = clock_.now();
    return;
  }
  if (old == DictationState::Listening) recording_started_at_.reset();
  if (next == DictationState::Idle) {
    // Cleared here so that a cancel meant for this dictation cannot carry over into the next one.
    cancel_while_finishing.exchange(false);
    context_text_.clear();
    context_source_ = "none";
  }
}

void DictationManager::set_dictation_state(DictationState next) {
  std::lock_guard lock(mutex_);
  change_state_locked(next);
}

bool DictationManager::set_dictation_state_for_session(std::uint64_t session, DictationState next) {
  std::lock_guard lock(mutex_);
  if (session != session_id_.load()) return false;
  change_state_locked(next);
  return true;
}

bool DictationManager::set_dictation_state_if(std::uint64_t session, DictationState expected,
                                              DictationState next) {
  std::lock_guard lock(mutex_);
  // A failed stream start asks for Listening to Idle this way: if a stop has already moved the
  // state to Transcribing, it gets false and leaves the ending alone.
  if (session != session_id_.load() || state_.load() != expected) return false;
  change_state_locked(next);
  return true;
}

std::optional<std::uint64_t> DictationManager::begin_listening() {
  assert(on_sequence());
  std::lock_guard lock(mutex_);
  if (state_.load() != DictationState::Idle) return std::nullopt;
  change_state_locked(DictationState::Listening);
  return session_id_.load();
}

bool DictationManager::try_stop_listening() {
  assert(on_sequence());
  std::lock_guard lock(mutex_);
  // Test and store share one lock, so a second caller finds Transcribing and gets false.
  if (state_.load() == DictationState::Listening) {
    log()->info("Dictation state: Listening -> Transcribing (atomic)");
    state_.store(DictationState::Transcribing);
    return true;
  }
  log()->debug("try_stop_listening: state was {}, not Listening", log_name(state_.load()));
  return false;
}

std::optional<DictationState> DictationManager::state_of(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  // None means a different session; a current session that has ended still answers Idle.
  if (session != session_id_.load()) return std::nullopt;
  return state_.load();
}

std::optional<Clock::Instant> DictationManager::recording_started_at() {
  std::lock_guard lock(mutex_);
  return recording_started_at_;
}

bool DictationManager::store_dictation_context(std::uint64_t session, std::string text,
                                               std::string source) {
  std::lock_guard lock(mutex_);
  if (state_.load() == DictationState::Idle || session != session_id_.load()) return false;
  context_text_ = std::move(text);
  context_source_ = std::move(source);
  return true;
}

// Copies both strings under one lock, so the text is never paired with another capture's source.
std::pair<std::string, std::string> DictationManager::dictation_context_snapshot() {
  std::lock_guard lock(mutex_);
  return {context_text_, context_source_};
}

void DictationManager::reset_dictation_context() {
  std::lock_guard lock(mutex_);
  context_text_.clear();
  context_source_ = "none";
}

}  // namespace fenlo::dictation
