// The operating-system layer as one interface. Each backend (windows/, linux/, fake/) answers
// these primitives; the rules built on them (naming applications, clipboard retries and
// snapshots, keystroke batching, consent and colour parsing) live once, in the files beside this
// header, so every backend behaves alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace fenlo::platform {

// The tag carried by every keyboard event this program synthesizes, so its own keyboard watch
// can tell them from the user's. Any fixed value below 2^32 serves.
inline constexpr std::uint32_t kSyntheticKeyTag = 0x46454E4Cu;

// Key codes are the Windows virtual-key numbers on every backend: the rules above the layer speak
// of them, and the other backends translate.
namespace vk {
inline constexpr std::uint16_t kShift = 0x10;
inline constexpr std::uint16_t kControl = 0x11;
inline constexpr std::uint16_t kMenu = 0x12;  // Alt
inline constexpr std::uint16_t kLeft = 0x25;
inline constexpr std::uint16_t kC = 0x43;
inline constexpr std::uint16_t kV = 0x56;
inline constexpr std::uint16_t kLWin = 0x5B;
inline constexpr std::uint16_t kRWin = 0x5C;
inline constexpr std::uint16_t kLShift = 0xA0;
inline constexpr std::uint16_t kRShift = 0xA1;
inline constexpr std::uint16_t kLControl = 0xA2;
inline constexpr std::uint16_t kRControl = 0xA3;
inline constexpr std::uint16_t kLMenu = 0xA4;
inline constexpr std::uint16_t kRMenu = 0xA5;
inline constexpr std::uint16_t kUnassigned = 0xE8;
}  // namespace vk

// One key going down or up, as sent and as watched.
struct KeyEvent {
  std::uint16_t vk = 0;
  bool up = false;
  bool extended = false;
  // The tag a watched event carried (dwExtraInfo on Windows); sends always carry kSyntheticKeyTag.
  std::uint64_t tag = 0;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// An opaque window of the operating system (HWND, X11 Window id, or a fake's number).
using NativeWindow = std::uint64_t;

// The version resource of an executable (Windows only; other systems have none).
class VersionResource {
 public:
  virtual ~VersionResource() = default;
  // The file's own first translation as eight lowercase hex digits (language, then code page).
  virtual std::optional<std::string> first_translation() = 0;
  // The UTF-16 units of a string value, as many as the query reported (NULs included), or no
  // value when the query fails.
  virtual std::optional<std::u16string> query_string(std::string_view sub_block) = 0;
};

using Bytes = std::vector<std::uint8_t>;

// One clipboard format with its bytes.
struct ClipboardItem {
  std::string format;
  Bytes data;
  friend bool operator==(const ClipboardItem&, const ClipboardItem&) = default;
};

// The clipboard while this process has it open. Closed by close() or, failing that, on
// destruction. Formats are named: registered names as registered, predefined Windows formats as
// "#<number>", X11 targets by their atom names.
class ClipboardSession {
 public:
  virtual ~ClipboardSession() = default;
  // True when the clipboard holds no format at all.
  virtual bool is_empty() = 0;
  // The formats this backend can copy byte for byte, in the clipboard's order. Formats the system
  // renders on demand from another one, or that are handles rather than bytes, are left out: a
  // restore of the source format brings them back.
  virtual std::vector<std::string> formats() = 0;
  virtual bool has_format(const std::string& name) = 0;
  // The bytes of one format; no value when its owner no longer delivers it (the format is then
  // simply not there); an error when it cannot be read whole or is larger than `limit`.
  virtual Result<std::optional<Bytes>> read_format(const std::string& name, std::size_t limit) = 0;
  // The Unicode text format, or no value when there is none or it cannot be locked.
  virtual std::optional<std::string> read_text() = 0;
  virtual void empty() = 0;
  virtual Result<void> set_text(std::string_view text) = 0;
  virtual Result<void> set_format(const std::string& name, std::span<const std::uint8_t> bytes) = 0;
  // Rich text as the system's HTML format. By default the Windows one: "HTML Format" with the
  // byte offsets header around the fragment; other systems name their own.
  virtual Result<void> set_html(std::string_view html);
  virtual Result<void> close() = 0;
};

// A format that keeps clipboard content out of history, cloud sync and monitors, with the bytes
// it carries when set.
struct PrivacyFormat {
  std::string name;
  Bytes value;
};

enum class RegistryRoot { kLocalMachine, kCurrentUser };

// Everything the rest of the program asks of the operating system.
class Platform {
 public:
  virtual ~Platform() = default;

  // The logger target of this backend ("fenlo_lib::platform::windows", ...).
  virtual std::string_view log_target() const = 0;

  // --- Processes and windows ---
  virtual std::optional<NativeWindow> foreground_window() = 0;
  virtual std::optional<std::uint32_t> window_process_id(NativeWindow window) = 0;
  // The window's title as the system gives it (untrimmed, possibly empty).
  virtual std::optional<std::string> window_title(NativeWindow window) = 0;
  // The process ids of the window's child windows, in enumeration order.
  virtual std::vector<std::uint32_t> child_window_processes(NativeWindow window) = 0;
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // Every running process id, or no value when the system refuses the listing.
  virtual std::optional<std::vector<std::uint32_t>> list_process_ids() = 0;
  virtual std::unique_ptr<VersionResource> read_version_resource(const std::string& path) = 0;

  // --- Clipboard ---
  // One attempt to open the clipboard; null when another program holds it.
  virtual std::unique_ptr<ClipboardSession> try_open_clipboard() = 0;
  virtual std::optional<std::uint32_t> clipboard_sequence_number() = 0;
  virtual std::vector<PrivacyFormat> privacy_formats() const = 0;

  // --- Keyboard ---
  virtual bool is_key_down(std::uint16_t vk) = 0;
  // Sends the events in one go, tagged as this program's own; answers how many were inserted.
  virtual std::size_t send_keys(std::span<const KeyEvent> events) = 0;

  // --- Shell, settings store, languages, title bar, idle time ---
  // A string value of at most 15 characters, or no value when it is missing, not a string or
  // too long.
  virtual std::optional<std::string> read_registry_string(RegistryRoot root, std::string_view subkey,
                                                          std::string_view value) = 0;
  // The user's preferred UI language names in order, or no value when the query fails.
  virtual std::optional<std::vector<std::string>> preferred_ui_languages() = 0;
  // Opens a URL, URI or path with the desktop's handler; the failure's description otherwise.
  virtual std::optional<std::string> shell_open(const std::string& target) = 0;
  // Shows a file selected in the desktop's file manager without waiting for it; the failure's
  // description otherwise.
  virtual std::optional<std::string> reveal_file(const std::string& path) = 0;
  // Paints a window's caption and caption text (colours as 0x00BBGGRR).
  virtual void set_title_bar_colors(NativeWindow window, std::uint32_t caption, std::uint32_t text) = 0;
  // Time since the user's last input, or no value when the system does not tell.
  virtual std::optional<std::chrono::milliseconds> idle_time() = 0;
  // The system's short notice sound (an information beep); nothing when there is none.
  virtual void message_beep() = 0;
};

}  // namespace fenlo::platform
