// The interface's declarations of the commands and events match the table they are made from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/dispatcher.hpp"
#include "settings/typescript.hpp"

namespace fenlo::bridge {
namespace {

// Compares the checked-in TypeScript files with freshly generated text, then looks for chosen
// lines in that text. read_file gives an empty string for a file it cannot open, so the comparing
// tests first assert that the file opens and can name the target to run. The comparison is of
// whole files, so a change in spacing or order fails as well.
std::string read_file(const char* path) {
  // Binary mode keeps line endings as stored; text mode on Windows would turn CR LF into LF and
  // hide a difference.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(GeneratedTypeScript, IsUpToDate) {
  ASSERT_TRUE(std::ifstream(FENLO_GENERATED_TS)) << FENLO_GENERATED_TS << " is missing; run the generate_ui_bridge_types target";
  EXPECT_EQ(read_file(FENLO_GENERATED_TS), generate_typescript())
      << "the command table changed; run `cmake --build --preset dev --target generate_ui_bridge_types`";
}

TEST(GeneratedTypeScript, DefaultSettingsAreUpToDate) {
  ASSERT_TRUE(std::ifstream(FENLO_GENERATED_DEFAULTS_TS))
      << FENLO_GENERATED_DEFAULTS_TS << " is missing; run the generate_ui_bridge_types target";
  EXPECT_EQ(read_file(FENLO_GENERATED_DEFAULTS_TS), settings::generate_defaults_typescript())
      << "the settings record changed; run `cmake --build --preset dev --target generate_ui_bridge_types`";
}

TEST(GeneratedTypeScript, WritesEveryKeyOfANewSettingsRecordInItsReplyForm) {
  const auto ts = settings::generate_defaults_typescript();
  // The indent, comma and line feed are part of the search, so the whole line must match and not
  // just a part of a longer value.
  EXPECT_NE(ts.find("  vad_sensitivity: 0.3,\n"), std::string::npos) << ts;
  EXPECT_NE(ts.find("  hotkey: \"ctrl_win\",\n"), std::string::npos) << ts;
  EXPECT_NE(ts.find("  meeting_overlay_position: null,\n"), std::string::npos) << ts;
  // The closing brace directly after this line pins history_retention_days as the last key.
  EXPECT_NE(ts.find("  history_retention_days: 30,\n};\n"), std::string::npos) << ts;
}

TEST(GeneratedTypeScript, DeclaresArgumentsByTheirCamelCaseKeysWithoutInjectedOnes) {
  auto ts = generate_typescript();
  // The text spans the whole args object, so an injected argument listed beside route would make
  // the search fail.
  EXPECT_NE(ts.find("  show_main_window: { args: { route: string }; result: null; async: true };"), std::string::npos);
  // An optional argument is declared both omissible and nullable: the question mark covers a
  // missing key, the union an explicit null.
  EXPECT_NE(ts.find("  get_dictation_history: { args: { limit?: number | null }; result: HistoryEntry[]; async: false };"),
            std::string::npos);
  EXPECT_NE(ts.find("  end_meeting_account_change: { args: {}; result: null; async: false };"), std::string::npos);
  EXPECT_NE(ts.find("'fenlo://main-focus-changed': boolean;"), std::string::npos);
}

}  // namespace
}  // namespace fenlo::bridge
