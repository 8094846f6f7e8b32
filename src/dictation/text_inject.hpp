// Typing a dictation into the focused application: the text goes on the clipboard, one Ctrl+V
// pastes it, and half a second later the user's previous clipboard comes back whole, unless
// someone else wrote to the clipboard meanwhile.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "platform/clipboard.hpp"

namespace fenlo::dictation {

struct PasteReceipt {
  // The clipboard's sequence number right after our text went on it; none when the system keeps
  // no count (nothing is then restored: a newer copy could not be told apart).
  std::optional<std::uint32_t> sequence_number;
  std::optional<platform::ClipboardSnapshot> snapshot;  // none when it was Unavailable
};

struct InjectionError {
  enum class Kind { kClipboardCopyFailed, kKeyboardEventFailed };
  Kind kind;
  std::string detail;  // the clipboard operation's message
  std::string message() const;
  std::string_view code() const;  // "clipboard_error" / "paste_simulation_error"
};

inline constexpr auto kRestoreDelay = std::chrono::milliseconds(500);

class TextInjector {
 public:
  TextInjector(platform::SystemClipboard& clipboard, platform::KeystrokeSender& keys, Clock& clock)
      : clipboard_(clipboard), keys_(keys), clock_(clock) {}

  std::expected<PasteReceipt, InjectionError> inject_text(std::string_view text);
  void restore_clipboard_after_paste(PasteReceipt receipt);
  std::expected<void, InjectionError> select_last_injected_text(std::uint32_t count);

 private:
  platform::SystemClipboard& clipboard_;
  platform::KeystrokeSender& keys_;
  Clock& clock_;
};

}  // namespace fenlo::dictation
