// The focused-text reader of the real app: the platform's accessibility layer behind the seam the
// selection capture and the "window" provider read through.
#pragma once

#include "dictation/context/targets.hpp"
#include "platform/focused_text.hpp"

namespace fenlo::dictation::context {

class AutomationTextReader final : public FocusedTextReader {
 public:
  // `automation` must outlive the reader.
  explicit AutomationTextReader(platform::FocusedTextAutomation& automation) : automation_(automation) {}
  std::optional<FocusedTextReading> read_selected_text_via_automation() override;

 private:
  platform::FocusedTextAutomation& automation_;
};

}  // namespace fenlo::dictation::context
