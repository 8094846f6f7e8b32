/*
 * Asks the platform layer for the focused text and moves the answer into this module's own type;
 * no reading stays no reading.
 */
#include "dictation/context/automation.hpp"

namespace fenlo::dictation::context {

std::optional<FocusedTextReading> AutomationTextReader::read_selected_text_via_automation() {
  auto reading = platform::read_selected_text_via_automation(automation_);
  if (!reading) return std::nullopt;
  return FocusedTextReading{std::move(reading->selected_text), std::move(reading->text_before_cursor)};
}

}  // namespace fenlo::dictation::context
