// The interface's declarations of the commands and events match the table they are made from.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/dispatcher.hpp"

namespace fenlo::commands {
namespace {

TEST(GeneratedTypeScript, IsUpToDate) {
  std::ifstream in(FENLO_GENERATED_TS, std::ios::binary);
  ASSERT_TRUE(in) << FENLO_GENERATED_TS << " is missing; run the generate_ui_bridge_types target";
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), generate_typescript())
      << "the command table changed; run `cmake --build --preset dev --target generate_ui_bridge_types`";
}

TEST(GeneratedTypeScript, DeclaresArgumentsByTheirCamelCaseKeysWithoutInjectedOnes) {
  auto ts = generate_typescript();
  EXPECT_NE(ts.find("  show_main_window: { args: { route: string }; result: null; async: true };"), std::string::npos);
  EXPECT_NE(ts.find("  get_dictation_history: { args: { limit?: number | null }; result: HistoryEntry[]; async: false };"),
            std::string::npos);
  EXPECT_NE(ts.find("  end_meeting_account_change: { args: {}; result: null; async: false };"), std::string::npos);
  EXPECT_NE(ts.find("'fenlo://main-focus-changed': boolean;"), std::string::npos);
}

}  // namespace
}  // namespace fenlo::commands
