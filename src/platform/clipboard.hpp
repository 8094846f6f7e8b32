// The clipboard and synthetic keystrokes of dictation: text in and out (optionally kept out of
// clipboard history and monitors), a snapshot of whatever the user had copied and its restore,
// and the paste, copy and select-backwards keystrokes sent once the user lets go of modifiers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "platform/platform.hpp"
#include "base/result.hpp"

namespace fenlo::platform {

inline constexpr std::string_view kClipboardBusy = "clipboard is busy in another app";
inline constexpr std::string_view kKeystrokesBlocked = "Windows blocked the simulated keystrokes";
inline constexpr std::string_view kModifiersHeld = "modifier keys still held";

// The most a snapshot keeps byte for byte; a larger clipboard keeps only its text.
inline constexpr std::size_t kClipboardSnapshotLimit = 64u * 1024u * 1024u;

struct ClipboardSnapshot {
  enum class Kind {
    kEmpty,        // the clipboard held nothing
    kText,         // only its text was kept, with the privacy formats that were present
    kFull,         // every byte format, in the clipboard's order
    kUnavailable,  // nothing could be kept: restoring leaves the clipboard alone
  };
  Kind kind = Kind::kUnavailable;
  std::string text;                  // kText
  std::vector<std::string> formats;  // kText: privacy format names present
  std::vector<ClipboardItem> items;  // kFull
  friend bool operator==(const ClipboardSnapshot&, const ClipboardSnapshot&) = default;
};

// What selection capture needs of the clipboard; one implementation per system and a fake.
class ClipboardAccess {
 public:
  virtual ~ClipboardAccess() = default;
  virtual Result<std::string> read_clipboard_text() = 0;
  virtual Result<void> write_clipboard_text(std::string_view text) = 0;
  virtual ClipboardSnapshot snapshot_clipboard() = 0;
  virtual Result<void> restore_clipboard(const ClipboardSnapshot& snapshot) = 0;
  virtual Result<void> clear_clipboard() = 0;
  virtual Result<void> write_clipboard_text_unmonitored(std::string_view text) = 0;
  virtual std::optional<std::uint32_t> get_clipboard_sequence_number() = 0;
  // Rich text with its plain-text alternative, for the apps that take only text.
  virtual Result<void> write_clipboard_html(std::string_view html, std::string_view text) = 0;
};

// The name of the Windows HTML clipboard format and its document: a header of byte offsets to the
// document and to the fragment, then the fragment inside a minimal document.
inline constexpr std::string_view kHtmlClipboardFormat = "HTML Format";
std::string html_clipboard_document(std::string_view fragment);

class KeystrokeSender {
 public:
  virtual ~KeystrokeSender() = default;
  virtual Result<void> send_paste_shortcut() = 0;
  virtual Result<void> send_copy_shortcut() = 0;
  virtual Result<void> select_backwards(std::uint32_t count) = 0;
};

// Opens the clipboard, trying 20 times 10 ms apart.
Result<std::unique_ptr<ClipboardSession>> open_clipboard_with_retry(Platform& platform, Clock& clock);
// The given format names present on the open clipboard, in the order given.
std::vector<std::string> available_clipboard_formats(ClipboardSession& session,
                                                     const std::vector<std::string>& names);

// The clipboard rules on top of a platform backend.
class SystemClipboard final : public ClipboardAccess {
 public:
  SystemClipboard(Platform& platform, Clock& clock) : platform_(platform), clock_(clock) {}

  Result<std::string> read_clipboard_text() override;
  Result<void> write_clipboard_text(std::string_view text) override;
  ClipboardSnapshot snapshot_clipboard() override;
  Result<void> restore_clipboard(const ClipboardSnapshot& snapshot) override;
  Result<void> clear_clipboard() override;
  Result<void> write_clipboard_text_unmonitored(std::string_view text) override;
  std::optional<std::uint32_t> get_clipboard_sequence_number() override;
  Result<void> write_clipboard_html(std::string_view html, std::string_view text) override;

  // The common step of both writes and of a text restore.
  Result<void> set_clipboard_text_with_formats(std::string_view text,
                                               const std::vector<std::string>& format_names);

 private:
  Platform& platform_;
  Clock& clock_;
};

class SystemKeystrokes final : public KeystrokeSender {
 public:
  SystemKeystrokes(Platform& platform, Clock& clock) : platform_(platform), clock_(clock) {}

  Result<void> send_paste_shortcut() override;
  Result<void> send_copy_shortcut() override;
  Result<void> select_backwards(std::uint32_t count) override;

  // True once Shift, Alt and both Windows keys are up; false when `limit` passes first.
  bool wait_for_modifier_release(Clock::Duration limit);
  Result<void> send_ctrl_chord(std::uint16_t key);

 private:
  Platform& platform_;
  Clock& clock_;
};

}  // namespace fenlo::platform
