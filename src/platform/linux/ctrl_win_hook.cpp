#include "platform/linux/ctrl_win_hook.hpp"

#include "log.hpp"
#include "platform/linux/x11_key_watch.hpp"

namespace fenlo::platform::linux_x11 {

CtrlWinHook::CtrlWinHook(LinuxPlatform& platform, Tasks tasks)
    : platform_(platform),
      tasks_(std::move(tasks)),
      // The chord decisions speak the key codes of the platform layer, so no translation here.
      tracker_([this](std::uint16_t vk) { return platform_.is_key_down(vk); },
               [this](std::span<const KeyEvent> keys) { return platform_.send_keys(keys); }) {}

CtrlWinHook::~CtrlWinHook() { stop(); }

void CtrlWinHook::end_watch() {
  // The watch's thread is joined first, so no decision runs while the state is cleared.
  watch_.reset();
  if (tracker_.reset() && tasks_.cancel) tasks_.cancel();
}

bool CtrlWinHook::start() {
  std::lock_guard lock(mutex_);
  end_watch();
  watch_ = KeyWatch::start(platform_, [this](const WatchedKey& key) {
    auto decision = tracker_.on_event({key.vk, key.down, key.synthetic ? kSyntheticKeyTag : 0});
    if (decision.aborted) logger("fenlo_lib::win_hotkey")->info("Ctrl+Win dictation aborted by another key");
    if (decision.start && tasks_.press) tasks_.press();
    if (decision.stop && tasks_.release) tasks_.release();
    if (decision.cancel && tasks_.cancel) tasks_.cancel();
  });
  if (!watch_) logger("fenlo_lib::win_hotkey")->warn("Ctrl+Win hook unavailable: the X server has no XInput2");
  return watch_ != nullptr;
}

void CtrlWinHook::stop() {
  std::lock_guard lock(mutex_);
  end_watch();
}

bool CtrlWinHook::running() {
  std::lock_guard lock(mutex_);
  return watch_ != nullptr;
}

}  // namespace fenlo::platform::linux_x11
