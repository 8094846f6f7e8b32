#include "hotkey/chord_hook.hpp"

#include "base/log.hpp"

namespace fenlo::hotkey {
namespace {

auto log() { return logger("fenlo_lib::win_hotkey"); }

}  // namespace

// One started watch. A source may still deliver an event after it was told to stop (the Windows
// hook thread ends on its own time); `live` turns such late events into no-ops, and the lock makes
// sure no listener call is under way once a stop has cleared it.
// The lock is recursive because the key thread re-enters on_key: the tagged keys that replace the
// Win release are sent from inside the callback, and Wine delivers them to the same hook at once.
struct CtrlWinHook::Run {
  std::recursive_mutex mutex;
  bool live = true;
};

CtrlWinHook::CtrlWinHook(platform::KeySourceFactory make_source, platform::Platform& platform, ChordListener& listener)
    : make_source_(std::move(make_source)),
      platform_(platform),
      listener_(listener),
      tracker_(std::make_shared<ChordTracker>(
          [&platform](std::uint16_t vk) { return platform.is_key_down(vk); },
          [this](std::span<const platform::KeyEvent> keys) -> std::size_t {
            // The Win release is replaced by tagged keys only where the received one can be
            // swallowed; elsewhere both would arrive. Read on the key thread while a start holds
            // mutex_: the flag is set before the source starts and stays for its whole run.
            return swallow_possible_.load() ? platform_.send_keys(keys) : 0;
          })) {}

CtrlWinHook::~CtrlWinHook() {
  std::lock_guard lock(mutex_);
  stop_locked(false);
}

void CtrlWinHook::stop_locked(bool cancel_held_chord) {
  if (run_) {
    std::lock_guard run_lock(run_->mutex);
    run_->live = false;
  }
  run_.reset();
  if (source_) {
    source_->stop();
    source_.reset();
  }
  if (tracker_->reset() && cancel_held_chord) listener_.on_chord_cancelled();
}

void CtrlWinHook::start_ctrl_win_hook() {
  std::lock_guard lock(mutex_);
  stop_locked(true);
  std::unique_ptr<platform::KeySource> source;
  try {
    source = make_source_ ? make_source_() : nullptr;
  } catch (const std::exception& e) {
    log()->error("[hotkey] failed to spawn hotkey thread: {}", e.what());
    return;
  }
  if (!source) {
    log()->error("Could not install the Ctrl+Win keyboard hook");
    return;
  }
  swallow_possible_ = source->can_swallow();
  auto run = std::make_shared<Run>();
  auto on_key = [run, tracker = tracker_, &listener = listener_](const platform::KeyEvent& event) -> bool {
    std::lock_guard run_lock(run->mutex);
    if (!run->live) return false;
    auto decision = tracker->on_event(event);
    if (decision.aborted) log()->info("[hotkey] key pressed during Ctrl+Win \u2014 aborting dictation");
    if (decision.start) listener.on_chord_pressed();
    if (decision.stop) listener.on_chord_released();
    if (decision.cancel) listener.on_chord_cancelled();
    return decision.swallow;
  };
  bool started = false;
  try {
    started = source->start(std::move(on_key));
  } catch (const std::exception& e) {
    log()->error("[hotkey] failed to spawn hotkey thread: {}", e.what());
  }
  if (!started) return;
  run_ = std::move(run);
  source_ = std::move(source);
}

void CtrlWinHook::stop_ctrl_win_hook() {
  std::lock_guard lock(mutex_);
  stop_locked(true);
}

bool CtrlWinHook::is_running() {
  std::lock_guard lock(mutex_);
  return source_ != nullptr;
}

}  // namespace fenlo::hotkey
