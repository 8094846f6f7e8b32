// Reading the focused element's text through the accessibility layer, on the scriptable fake: the
// cases that make a reading unavailable, the rules for the two texts, and the "window" provider
// carrying what was read.
#include <gtest/gtest.h>

#include "dictation/context/automation.hpp"
#include "dictation/context/providers.hpp"
#include "platform/fake/fake_focused_text.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/focused_text.hpp"
#include "support/clocks.hpp"

namespace fenlo::dictation::context {
namespace {

using platform::FocusedText;
using platform::FocusedTextUnavailable;
using platform::fake::FakeFocusedText;
using Steps = std::vector<std::string>;

// The reading passes a fixed series of gates, and each row closes one of them. The recorded steps
// must end at that gate, which shows that nothing behind it was asked.
TEST(FocusedTextReading, UnavailableCases) {
  // The script changes one setting of an otherwise readable fake. The steps are the calls expected
  // up to the refusal, in order.
  struct Case {
    std::string label;
    std::function<void(FakeFocusedText&)> script;
    FocusedTextUnavailable reason;
    Steps steps;
  };
  const Case cases[] = {
      {"no automation", [](auto& f) { f.automation = false; }, FocusedTextUnavailable::kNoAutomation, {"open"}},
      {"no focused element", [](auto& f) { f.focused_element = false; }, FocusedTextUnavailable::kNoFocusedElement,
       {"open", "focus_element"}},
      // Nothing at all is read from a password field, not even the text before the caret.
      {"password field", [](auto& f) { f.password = true; }, FocusedTextUnavailable::kPasswordField,
       {"open", "focus_element", "is_password"}},
      // What is read travels with the dictation's requests: an unanswered question reads nothing.
      {"password question failed", [](auto& f) { f.password = std::nullopt; }, FocusedTextUnavailable::kPasswordField,
       {"open", "focus_element", "is_password"}},
      {"no text pattern", [](auto& f) { f.text_pattern = false; }, FocusedTextUnavailable::kNoTextPattern,
       {"open", "focus_element", "is_password", "open_text"}},
      {"no selection range", [](auto& f) { f.selection_range = false; }, FocusedTextUnavailable::kNoSelectionRange,
       {"open", "focus_element", "is_password", "open_text", "take_selection_range"}},
  };
  for (const auto& c : cases) {
    FakeFocusedText fake;
    // There is a selection to find in each case, so a missing reading comes from the closed gate
    // and not from an absence of text.
    fake.selection = "chosen";
    c.script(fake);
    auto reading = platform::read_selected_text_via_automation(fake);
    ASSERT_FALSE(reading.has_value()) << c.label;
    EXPECT_EQ(reading.error(), c.reason) << c.label;
    EXPECT_EQ(fake.steps, c.steps) << c.label;
    // A refusal at any gate must still close the session it opened.
    EXPECT_EQ(fake.sessions_open, 0) << c.label;
  }
}

// The two texts are judged separately: one that fails or is blank becomes absent without affecting
// the other. Text that is not blank keeps its outer whitespace, and blank includes Unicode spaces
// such as U+00A0 and U+3000.
TEST(FocusedTextReading, TextsByTheirRules) {
  // An empty selection or before stands for a read that failed, while an empty string is a read
  // that succeeded and found nothing. Both are expected as absent.
  struct Case {
    std::string label;
    std::optional<bool> password;
    std::optional<std::string> selection;
    std::optional<std::string> before;
    FocusedText expected;
  };
  // The 600 characters are 100 of 'x' and then 500 of 'y', so keeping the last 500 leaves only
  // 'y'. A cut from the wrong end would let 'x' through.
  const std::string long_before = std::string(100, 'x') + std::string(500, 'y');
  const Case cases[] = {
      {"selection and the text before it, untrimmed", false, " chosen ", "Dear Sam, ", {" chosen ", "Dear Sam, "}},
      {"caret without selection", false, "", "Dear Sam, ", {std::nullopt, "Dear Sam, "}},
      {"blank texts count as absent", false, " \n\t", "\u00a0\u3000 ", {}},
      {"a failed selection read leaves the text before", false, std::nullopt, "before", {std::nullopt, "before"}},
      {"a failed text before leaves the selection", false, "chosen", std::nullopt, {"chosen", std::nullopt}},
      {"the text before keeps its last 500 characters", false, "", long_before,
       {std::nullopt, std::string(500, 'y')}},
  };
  for (const auto& c : cases) {
    FakeFocusedText fake;
    fake.password = c.password;
    fake.selection = c.selection;
    fake.before = c.before;
    auto reading = platform::read_selected_text_via_automation(fake);
    ASSERT_TRUE(reading.has_value()) << c.label;
    EXPECT_EQ(*reading, c.expected) << c.label;
  }
}

TEST(FocusedTextReading, TextBeforeIsCutByCharactersNotBytes) {
  FakeFocusedText fake;
  std::string before;
  for (int i = 0; i < 600; ++i) before += "\u00e9";  // two bytes each
  fake.before = before;
  auto reading = platform::read_selected_text_via_automation(fake);
  ASSERT_TRUE(reading.has_value());
  // The input has 600 characters in 1200 bytes. Keeping 500 characters drops the first 100, which
  // are 200 bytes; a limit counted in bytes would keep only 250 characters.
  EXPECT_EQ(reading->text_before_cursor, before.substr(200));
}

TEST(FocusedTextReading, WindowProviderCarriesTheSelection) {
  test::StepClock clock;
  platform::fake::FakePlatform platform{&clock};
  platform::Applications apps{platform};
  platform::SystemClipboard clipboard{platform, clock};
  platform::SystemKeystrokes keys{platform, clock};
  platform.foreground = 1;
  platform.windows[1] = {4, "notes.txt - Editor", {}};
  platform.processes[4] = "C:\\Apps\\notepad.exe";
  FakeFocusedText fake;
  fake.selection = "brave";
  fake.before = "Hello ";
  // The reader works on the fake, and the providers get the reader's address, so both have to
  // outlive the providers. Later changes to the fake show up in the next capture.
  AutomationTextReader reader(fake);

  auto providers = default_context_providers({apps, &reader, clipboard, keys, clock});
  // Passing true means push-to-talk, where no copy shortcut is sent. The selection found below can
  // then only come from the reader.
  auto out = capture_provider_contexts(providers, capture_focused_app(apps, true));

  const auto& window = std::get<WindowContext>(out.results.at("window"));
  EXPECT_EQ(window.selected_text, "brave");
  EXPECT_EQ(window.text_before_cursor, "Hello ");
  // The same reading has to appear twice, as the typed window result and in the merged JSON
  // context.
  EXPECT_EQ(out.context["selected_text"], "brave");
  EXPECT_EQ(out.context["text_before_cursor"], "Hello ");
  EXPECT_EQ(fake.sessions_open, 0);

  // The providers are used again with the earlier texts still set in the fake. Each capture must
  // read afresh, and a refusal must not leave the previous selection behind.
  fake.password = true;
  auto in_password = capture_provider_contexts(providers, capture_focused_app(apps, true));
  EXPECT_EQ(std::get<WindowContext>(in_password.results.at("window")).selected_text, std::nullopt);
  EXPECT_TRUE(in_password.context["text_before_cursor"].is_null());
}

}  // namespace
}  // namespace fenlo::dictation::context
