// The platform layer on a Linux desktop: X11 for windows, keys, idle time and the clipboard,
// /proc for processes, GIO for opening URLs, the locale for UI languages. Where Linux has no
// counterpart the operation is a documented no-op: no consent store (the microphone counts as
// allowed), no version resources (applications are named by their executable), no title-bar
// colour (the window manager paints decorations).
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/linux/x11_clipboard.hpp"
#include "platform/platform.hpp"
#include "base/result.hpp"

namespace fenlo::platform::linux {

class LinuxPlatform final : public Platform {
 public:
  // Connects to `display_name` (empty: $DISPLAY).
  static Result<std::unique_ptr<LinuxPlatform>> open(const std::string& display_name = {});
  ~LinuxPlatform() override;

  std::string_view log_target() const override { return "fenlo_lib::platform::linux"; }
  std::optional<NativeWindow> foreground_window() override;
  std::optional<std::uint32_t> window_process_id(NativeWindow window) override;
  std::optional<std::string> window_title(NativeWindow window) override;
  std::vector<std::uint32_t> child_window_processes(NativeWindow window) override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::vector<std::uint32_t>> list_process_ids() override;
  std::unique_ptr<VersionResource> read_version_resource(const std::string& path) override;
  std::unique_ptr<ClipboardSession> try_open_clipboard() override;
  std::optional<std::uint32_t> clipboard_sequence_number() override;
  std::vector<PrivacyFormat> privacy_formats() const override;
  bool is_key_down(std::uint16_t vk) override;
  std::size_t send_keys(std::span<const KeyEvent> events) override;
  std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view subkey,
                                                  std::string_view value) override;
  std::optional<std::vector<std::string>> preferred_ui_languages() override;
  std::optional<std::string> shell_open(const std::string& target) override;
  std::optional<std::string> reveal_file(const std::string& path) override;
  void set_title_bar_colors(NativeWindow window, std::uint32_t caption, std::uint32_t text) override;
  std::optional<std::chrono::milliseconds> idle_time() override;
  // The X server's bell at the user's volume.
  void message_beep() override;

 public:
  // Asks the window manager to activate `window` as if the user had picked it (a pager's request,
  // which focus-stealing prevention lets through); without a window manager the window is raised
  // and given the keyboard focus directly. True once the requests are sent.
  bool activate_window(NativeWindow window);

  // X11 events carry no sender tag. So every key this process sends is noted before it goes out,
  // and a key watch takes the matching events, in order, as ours.
  bool consume_synthetic_key(unsigned keycode, bool press);

 private:
  LinuxPlatform() = default;
  struct ExpectedKey {
    unsigned keycode;
    bool press;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex synthetic_mutex_;
  std::deque<ExpectedKey> synthetic_keys_;

  std::optional<std::uint32_t> pid_of(XWindow window);
  std::optional<std::string> title_of(XWindow window);

  std::string display_name_;
  std::mutex mutex_;  // guards display_ (Xlib calls on it come from any thread)
  XDisplay* display_ = nullptr;
  XAtom net_active_window_ = 0, net_wm_pid_ = 0, net_wm_name_ = 0, utf8_string_ = 0, wm_state_ = 0;
  bool has_xtest_ = false;
  bool has_screensaver_ = false;
  std::unique_ptr<ClipboardOwner> clipboard_;
};

// UI language names ("de-CH") from POSIX locale variables, in priority order.
std::vector<std::string> ui_languages_from_environment(const char* language, const char* lc_all,
                                                       const char* lc_messages, const char* lang);

}  // namespace fenlo::platform::linux
