// A scriptable accessibility layer for tests: one focused element whose every step can be made to
// fail, and a record of the steps a reading asked for (to show what was never read).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/focused_text.hpp"

namespace fenlo::platform::fake {

class FakeFocusedText final : public FocusedTextAutomation {
 public:
  bool automation = true;
  bool focused_element = true;
  std::optional<bool> password = false;  // no value: the question fails
  bool text_pattern = true;
  bool selection_range = true;
  std::optional<std::string> selection = std::string();  // no value: reading it fails
  // The whole text before the range; a reading gets its last `max_chars` code points.
  std::optional<std::string> before = std::string();  // no value: reading it fails

  // Each step by name, in the order called, across sessions.
  std::vector<std::string> steps;
  int sessions_open = 0;

  std::unique_ptr<FocusedTextSession> open() override;
};

}  // namespace fenlo::platform::fake
