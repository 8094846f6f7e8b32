// A scriptable operating system for tests: windows, processes, version resources, a clipboard
// with formats and a sequence number, keys held and keys sent, settings-store values.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include "base/clock.hpp"
#include "platform/platform.hpp"

namespace fenlo::platform::fake {

// The predefined Unicode text format, stored as on Windows: UTF-16LE ending in a NUL.
inline const std::string kTextFormat = "#13";

struct FakeWindow {
  std::uint32_t pid = 0;
  std::optional<std::string> title;
  std::vector<std::uint32_t> child_pids;
};

struct FakeVersionResource {
  std::optional<std::string> translation;
  std::map<std::string, std::u16string> strings;  // sub-block -> units
};

// One SendInput-like call, with the fake clock's time it was made.
struct SentKeys {
  std::vector<KeyEvent> events;
  Clock::Instant at;
};

class FakePlatform final : public Platform {
 public:
  // `clock` stamps key sends; may be null.
  explicit FakePlatform(Clock* clock = nullptr) : clock_(clock) {}

  // Scripted state. Tests set these directly before the code under test runs; the code under
  // test reaches them only through the Platform interface, under `mutex`.
  std::recursive_mutex mutex;
  std::optional<NativeWindow> foreground;
  std::map<NativeWindow, FakeWindow> windows;
  std::map<std::uint32_t, std::string> processes;  // pid -> image path
  bool process_listing_fails = false;
  std::map<std::string, FakeVersionResource> version_resources;  // path -> resource
  int version_resource_reads = 0;
  int process_listings = 0;

  std::vector<ClipboardItem> clipboard;
  std::set<std::string> unkeepable_formats;   // present, but not byte formats
  std::set<std::string> unreadable_formats;   // reading them fails
  std::set<std::string> rejected_formats;     // setting them fails
  int busy_opens = 0;                         // how many next opens fail
  int open_attempts = 0;
  std::uint32_t clipboard_sequence = 1;
  bool clipboard_open = false;

  std::set<std::uint16_t> keys_down;
  std::vector<SentKeys> sent;
  std::optional<std::size_t> insert_limit;  // SendInput inserts at most this many per call
  std::function<void(std::span<const KeyEvent>)> on_send;  // e.g. a target app reacting

  std::map<std::pair<RegistryRoot, std::string>, std::string> registry;  // (root, subkey) -> Value
  std::optional<std::vector<std::string>> languages = std::vector<std::string>{};
  std::optional<std::string> shell_failure;
  std::vector<std::string> shell_opened;
  // The command lines the Windows code would start to reveal a file.
  std::vector<std::string> revealed;
  std::optional<std::string> reveal_failure;
  std::vector<std::tuple<NativeWindow, std::uint32_t, std::uint32_t>> title_bar_calls;
  std::optional<std::chrono::milliseconds> idle;
  std::size_t beeps_ = 0;  // how often the notice sound played

  // Helpers for scripting the clipboard.
  void set_clipboard_text(std::string_view text);
  std::optional<std::string> clipboard_text();
  const ClipboardItem* clipboard_format(const std::string& name) const;

  std::string_view log_target() const override { return "fenlo_lib::platform::fake"; }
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
  void message_beep() override;
  std::size_t beeps();

 private:
  Clock* clock_;
};

}  // namespace fenlo::platform::fake
