#include "platform/focused_text.hpp"

#include "platform/text.hpp"

namespace fenlo::platform {
namespace {

std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (!text || trim_unicode_whitespace(*text).empty()) return std::nullopt;
  return text;
}

// A backend that counts characters differently (UTF-16 units, grapheme clusters) may hand over
// more than asked; the limit is in code points, and a cut never splits one.
std::string last_code_points(std::string text, std::size_t count) {
  std::size_t start = text.size();
  for (std::size_t kept = 0; start > 0 && kept < count;) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
  }
  text.erase(0, start);
  return text;
}

}  // namespace

std::string_view to_string(FocusedTextUnavailable reason) {
  switch (reason) {
    case FocusedTextUnavailable::kNoAutomation: return "no automation";
    case FocusedTextUnavailable::kNoFocusedElement: return "no focused element";
    case FocusedTextUnavailable::kPasswordField: return "password field";
    case FocusedTextUnavailable::kNoTextPattern: return "no text pattern";
    case FocusedTextUnavailable::kNoSelectionRange: return "no selection range";
  }
  return "unknown";
}

FocusedTextReading read_selected_text_via_automation(FocusedTextAutomation& automation) {
  auto session = automation.open();
  if (!session) return std::unexpected(FocusedTextUnavailable::kNoAutomation);
  if (!session->focus_element()) return std::unexpected(FocusedTextUnavailable::kNoFocusedElement);
  // An unanswered question counts as a password field: what is read goes out with the dictation's
  // requests, and a password must never be among it.
  if (session->is_password().value_or(true)) return std::unexpected(FocusedTextUnavailable::kPasswordField);
  if (!session->open_text()) return std::unexpected(FocusedTextUnavailable::kNoTextPattern);
  if (!session->take_selection_range()) return std::unexpected(FocusedTextUnavailable::kNoSelectionRange);
  FocusedText text;
  text.selected_text = unless_blank(session->range_text());
  if (auto before = unless_blank(session->text_before_range(kTextBeforeCursorChars))) {
    text.text_before_cursor = unless_blank(last_code_points(std::move(*before), kTextBeforeCursorChars));
  }
  return text;
}

}  // namespace fenlo::platform
