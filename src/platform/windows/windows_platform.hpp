// The platform layer on Windows: user32 windows, clipboard and SendInput, toolhelp and
// QueryFullProcessImageNameW for processes, version resources, the registry's consent store,
// preferred UI languages, ShellExecuteW and DWM title-bar colours.
#pragma once

#ifdef _WIN32

#include "platform/platform.hpp"

namespace fenlo::platform::windows {

// Has no fields of its own, so answers reflect the system at the moment of the call, and a window
// or process may be gone by the next one.
class WindowsPlatform final : public Platform {
 public:
  std::string_view log_target() const override { return "fenlo_lib::platform::windows"; }
  std::optional<NativeWindow> foreground_window() override;
  std::optional<std::uint32_t> window_process_id(NativeWindow window) override;
  std::optional<std::string> window_title(NativeWindow window) override;
  std::vector<std::uint32_t> child_window_processes(NativeWindow window) override;
  std::optional<std::string> process_image_path(std::uint32_t pid) override;
  std::optional<std::vector<std::uint32_t>> list_process_ids() override;
  std::unique_ptr<VersionResource> read_version_resource(const std::string& path) override;
  // Null if the clipboard cannot be opened. Keep the session short, since it locks out other
  // programs.
  std::unique_ptr<ClipboardSession> try_open_clipboard() override;
  std::optional<std::uint32_t> clipboard_sequence_number() override;
  std::vector<PrivacyFormat> privacy_formats() const override;
  bool is_key_down(std::uint16_t vk) override;
  // Returns how many events the system took in, which can be fewer than were given.
  std::size_t send_keys(std::span<const KeyEvent> events) override;
  // Reads only REG_SZ values, of at most 15 characters.
  std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view subkey,
                                                  std::string_view value) override;
  std::optional<std::vector<std::string>> preferred_ui_languages() override;
  // Here and in reveal_file an empty optional means success, and text describes the failure.
  std::optional<std::string> shell_open(const std::string& target) override;
  std::optional<std::string> reveal_file(const std::string& path) override;
  // Colours are COLORREF values with red in the lowest byte: 0x000000FF is pure red.
  void set_title_bar_colors(NativeWindow window, std::uint32_t caption, std::uint32_t text) override;
  std::optional<std::chrono::milliseconds> idle_time() override;
  void message_beep() override;
};

}  // namespace fenlo::platform::windows

#endif  // _WIN32
