// Reading another application's focused text through the system's accessibility layer (UI
// Automation on Windows, AT-SPI on Linux): the focused element's selection and the text just
// before it, so a dictation can rewrite a selection or see what it continues. Each backend answers
// the few steps below; the order of the steps, what makes a reading unavailable and the rules for
// the texts live once in read_selected_text_via_automation, so every backend behaves alike.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace fenlo::platform {

// How much text before the selection (or caret) a reading keeps, in characters.
inline constexpr std::size_t kTextBeforeCursorChars = 500;

enum class FocusedTextUnavailable {
  kNoAutomation,      // no accessibility layer (not running, not reachable, or busy with a hung reading)
  kNoFocusedElement,
  kPasswordField,     // nothing is read from a password field (nor where the question failed)
  kNoTextPattern,     // the focused element does not expose its text
  kNoSelectionRange,  // neither a selection nor a caret
};
std::string_view to_string(FocusedTextUnavailable reason);

// The two texts of an available reading; each absent when blank or when its call failed.
struct FocusedText {
  std::optional<std::string> selected_text;
  std::optional<std::string> text_before_cursor;
  friend bool operator==(const FocusedText&, const FocusedText&) = default;
};
using FocusedTextReading = std::expected<FocusedText, FocusedTextUnavailable>;

// One reading, step by step, in the order declared; each step is called at most once and only
// after the steps before it succeeded. A backend bounds the whole session (not only each call),
// because a hung application otherwise blocks every call for the accessibility layer's full
// time-out; after a call timed out, the later steps fail at once.
class FocusedTextSession {
 public:
  virtual ~FocusedTextSession() = default;
  // Finds the element with the keyboard focus; false when there is none or the call failed.
  virtual bool focus_element() = 0;
  // No value when the question failed (the reading then treats the element as a password field).
  virtual std::optional<bool> is_password() = 0;
  // Whether the element exposes its text; false when not or when the call failed.
  virtual bool open_text() = 0;
  // Takes the first selection range, or the caret as an empty range where the system reports no
  // selection; false when there is neither or the call failed.
  virtual bool take_selection_range() = 0;
  // The range's text (empty for a caret); no value when the call failed.
  virtual std::optional<std::string> range_text() = 0;
  // Up to `max_chars` characters ending where the range starts; no value when the call failed.
  virtual std::optional<std::string> text_before_range(std::size_t max_chars) = 0;
};

class FocusedTextAutomation {
 public:
  virtual ~FocusedTextAutomation() = default;
  // Null when there is no accessibility layer to ask.
  virtual std::unique_ptr<FocusedTextSession> open() = 0;
};

// One reading of the focused element's selection and the text before it. Texts that are blank
// (empty after trimming Unicode white space) count as absent and are otherwise returned untrimmed;
// the text before the cursor keeps at most its last kTextBeforeCursorChars characters.
FocusedTextReading read_selected_text_via_automation(FocusedTextAutomation& automation);

}  // namespace fenlo::platform
