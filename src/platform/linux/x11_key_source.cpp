/*
 * Adapts the X11 key watch to the key source interface: start() opens a KeyWatch and turns its
 * reports into KeyEvents, stop() ends it. The callback runs on the watch's thread, and its answer
 * is dropped because the key has already been delivered.
 */
#include "platform/linux/x11_key_source.hpp"

#include "base/log.hpp"

namespace fenlo::platform::linux {
namespace {

auto log() { return logger("fenlo_lib::win_hotkey"); }

}  // namespace

bool X11KeySource::start(std::function<bool(const KeyEvent&)> on_key) {
  // A restart ends the previous watch first; if the new one fails, none is left.
  stop();
  watch_ = KeyWatch::start(
      platform_,
      [on_key = std::move(on_key)](const WatchedKey& key) {
        // X11 has no per-event tag: the platform layer marks the span of its own sends instead.
        (void)on_key(KeyEvent{.vk = key.vk,
                              .up = !key.down,
                              .tag = key.synthetic ? std::uint64_t{kSyntheticKeyTag} : 0});
      },
      display_name_);
  if (!watch_) {
    log()->error("Could not install the Ctrl+Win keyboard hook");
    return false;
  }
  log()->info("Ctrl+Win hold-to-talk hook installed");
  return true;
}

void X11KeySource::stop() {
  if (!watch_) return;
  watch_.reset();
  log()->info("Ctrl+Win hook removed");
}

KeySourceFactory x11_key_sources(LinuxPlatform& platform, std::string display_name) {
  // The platform is captured by reference, so it must outlive the factory and its sources.
  return [&platform, display_name = std::move(display_name)]() -> std::unique_ptr<KeySource> {
    return std::make_unique<X11KeySource>(platform, display_name);
  };
}

}  // namespace fenlo::platform::linux
