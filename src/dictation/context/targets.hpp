// What a dictation may act on: the focused window's context, the selection captured by a
// simulated copy, and which text a rewrite replaces (a selection, the previous dictation still
// right before the caret, or the text before the caret).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"

namespace fenlo::dictation::context {

struct WindowContext {
  std::optional<std::string> app_name;
  std::optional<std::string> window_title;
  std::optional<std::string> selected_text;
  std::optional<std::string> text_before_cursor;
  friend bool operator==(const WindowContext&, const WindowContext&) = default;
};

// The focused element's selection and the text before it, where the system exposes them (UI
// Automation on Windows); unavailable elsewhere and in password fields.
struct FocusedTextReading {
  std::optional<std::string> selected_text;
  std::optional<std::string> text_before_cursor;
};
class FocusedTextReader {
 public:
  virtual ~FocusedTextReader() = default;
  virtual std::optional<FocusedTextReading> read_selected_text_via_automation() = 0;
};

nlohmann::json window_context_to_json(const WindowContext& context);
WindowContext read_window_context(platform::Applications& apps, FocusedTextReader* reader);

// Copies the selection with a simulated Ctrl+C and puts the clipboard back; none when the
// clipboard holds something it could not put back, the copy is refused or changes nothing.
std::optional<std::string> capture_selection_via_copy(platform::ClipboardAccess& clipboard,
                                                      platform::KeystrokeSender& keys, Clock& clock);

struct LastInjected {
  std::optional<std::string> text;
  std::optional<std::string> target_app;
  Clock::Instant injected_at{};
  std::size_t chars = 0;
};

struct SelectionContext {
  std::string text;
  std::string source;  // "selected_text", "last_dictation", "before_cursor", "none"
  std::optional<std::size_t> replace_chars;
  friend bool operator==(const SelectionContext&, const SelectionContext&) = default;
};

inline constexpr std::chrono::seconds kLastDictationWindow{600};

SelectionContext resolve_polish_context(bool has_selection, const std::optional<std::string>& selected_text,
                                        const LastInjected& last_injected,
                                        const std::optional<std::string>& current_app,
                                        const std::optional<std::string>& text_before_cursor, Clock::Instant now);

}  // namespace fenlo::dictation::context
