/*
 * Checks the functions that read settings from the desktop or act on it: microphone consent,
 * interface languages, opening a target and title bar colours. Each test sets up a fake platform,
 * calls the function, and compares the result, the calls the fake recorded or the captured log
 * lines.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "support/log_capture.hpp"
#include "platform/shell.hpp"

namespace fenlo::platform {
namespace {

using fake::FakePlatform;
using ::testing::ElementsAre;

// Access is allowed unless one of the keys read holds exactly "Deny". Missing keys, other
// spellings and overlong values therefore allow it; the last row has 4 letters and 12 dots, 16
// characters.
TEST(MicrophoneConsent, OnlyAnExactDenyInAnyKeyDenies) {
  const std::string key(kMicrophoneConsentKey);
  const std::string non_packaged = key + "\\NonPackaged";
  using Values = std::map<std::pair<RegistryRoot, std::string>, std::string>;
  struct Case {
    std::string label;
    Values values;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, true},
      {"allow everywhere",
       {{{RegistryRoot::kLocalMachine, key}, "Allow"},
        {{RegistryRoot::kCurrentUser, key}, "Allow"},
        {{RegistryRoot::kCurrentUser, non_packaged}, "Allow"}},
       true},
      {"deny for the machine", {{{RegistryRoot::kLocalMachine, key}, "Deny"}}, false},
      {"deny for the user", {{{RegistryRoot::kCurrentUser, key}, "Deny"}}, false},
      {"deny in NonPackaged alone", {{{RegistryRoot::kCurrentUser, non_packaged}, "Deny"}}, false},
      {"lower-case deny", {{{RegistryRoot::kCurrentUser, key}, "deny"}}, true},
      {"NonPackaged under the machine is not read", {{{RegistryRoot::kLocalMachine, non_packaged}, "Deny"}}, true},
      {"sixteen characters do not fit", {{{RegistryRoot::kCurrentUser, key}, "Deny............"}}, true},
  };
  for (const auto& c : cases) {
    FakePlatform p;
    p.registry = c.values;
    EXPECT_EQ(is_microphone_access_allowed(p), c.allowed) << c.label;
  }
  EXPECT_EQ(to_string(PermissionStatus::kNotDetermined), "not_determined");
}

TEST(PreferredUiLanguages, DropsEmptyNamesAndFailuresGiveNone) {
  FakePlatform p;
  p.languages = std::vector<std::string>{"de-CH", "", "en-US"};
  EXPECT_THAT(get_preferred_ui_languages(p), ElementsAre("de-CH", "en-US"));
  // An empty optional stands for a failed query, which must give an empty list.
  p.languages.reset();
  EXPECT_TRUE(get_preferred_ui_languages(p).empty());
}

TEST(OpenWithShell, LogsAFailureAndReturns) {
  FakePlatform p;
  // Attached before the calls and set to trace, so the debug line with the target is caught too.
  test::LogCapture log(p.log_target());
  open_with_shell(p, "ms-settings:privacy-microphone");
  p.shell_failure = "2";
  open_with_shell(p, "nothing-handles-this:");
  EXPECT_THAT(p.shell_opened, ElementsAre("ms-settings:privacy-microphone", "nothing-handles-this:"));
  // The list must match exactly, so the first, successful open logged nothing.
  EXPECT_THAT(log.lines(), ElementsAre("warning ShellExecute failed (2)",
                                       "debug ShellExecute target: nothing-handles-this:"));
}

TEST(TitleBarColors, AcceptsOnlySixHexDigits) {
  struct Case {
    std::string_view background;
    bool dark;
    std::optional<TitleBarColors> colors;
  };
  constexpr std::uint32_t kCaption = 0x37291F;  // red 1F, green 29, blue 37 as 0x00BBGGRR
  // Outer spaces and any leading # signs are dropped before six hex digits are required. "#-12345"
  // leaves six characters too, but a sign is no digit. The dark flag changes the second value and
  // not the caption.
  const std::vector<Case> cases = {
      {" #1F2937 ", false, TitleBarColors{kCaption, 0x1F1F1F}},
      {"##1f2937", true, TitleBarColors{kCaption, 0xF0F0F0}},
      {"1f2937", false, TitleBarColors{kCaption, 0x1F1F1F}},
      {"#1F29", false, std::nullopt},
      {"#1F2937FF", false, std::nullopt},
      {"#1G2937", false, std::nullopt},
      {"  ## ", false, std::nullopt},
      {"#-12345", false, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_title_bar_colors(c.background, c.dark), c.colors) << c.background;

  FakePlatform p;
  set_title_bar_colors(p, 7, "#1F2937", true);
  set_title_bar_colors(p, std::nullopt, "#1F2937", true);
  set_title_bar_colors(p, 7, "#1F29", true);
  // Only the first call arrives: the second has no window and the third has a colour that does not
  // parse.
  ASSERT_EQ(p.title_bar_calls.size(), 1u);
  EXPECT_EQ(p.title_bar_calls[0], std::make_tuple(NativeWindow{7}, kCaption, 0xF0F0F0u));
}

}  // namespace
}  // namespace fenlo::platform
