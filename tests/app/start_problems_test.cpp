// What the start tells the user in a message box, in the language of the settings: a data folder
// nothing can be saved in, and settings that did not parse and were moved aside.
#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_core.hpp"
#include "settings/settings.hpp"
#include "tray/strings.hpp"
#include "support/temp_dir.hpp"

namespace fenlo {
namespace {

namespace fs = std::filesystem;

std::vector<desktop::headless::ShownDialog> dialogs_after_start(test::FakeCore& fake) {
  EXPECT_TRUE(fake.core.start());
  fake.app->run_pending();
  return fake.app->dialogs_shown();
}

TEST(StartProblems, ADamagedSettingsFileIsNamedWhereItWentOnce) {
  test::TempDir data;
  { std::ofstream(data.path() / "settings.json") << R"({"language":"de","hotkey":)"; }
  test::FakeCore fake({.data_folder = data.path()});
  const auto shown = dialogs_after_start(fake);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "warning");
  EXPECT_EQ(shown[0].title, "Fenlo");
  fs::path moved;
  for (const auto& entry : fs::directory_iterator(data.path())) {
    if (entry.path().filename().string().starts_with("settings.json.corrupt-")) moved = entry.path();
  }
  ASSERT_FALSE(moved.empty());
  // The language of the damaged file is gone with it: the text is in the default settings' one.
  const auto language = tray::resolve_native_language(fake.core.settings());
  std::string expected(tray::tray_text(language, tray::TrayText::SettingsResetMessage));
  expected.replace(expected.find("{path}"), 6, moved.string());
  EXPECT_EQ(shown[0].text, expected);
  EXPECT_EQ(fake.core.settings().take_moved_aside(), std::nullopt);
}

TEST(StartProblems, ADataFolderThatCannotBeWrittenIsToldAndTheAppStarts) {
  test::TempDir outside;
  { std::ofstream(outside.path() / "a-file") << "x"; }
  const fs::path data = outside.path() / "a-file" / ".fenlo";
  test::FakeCore fake({.data_folder = data});
  const auto shown = dialogs_after_start(fake);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].kind, "error");
  std::string expected(tray::tray_text(tray::resolve_native_language(fake.core.settings()),
                                       tray::TrayText::CannotSaveMessage));
  expected.replace(expected.find("{folder}"), 8, data.string());
  EXPECT_TRUE(shown[0].text.starts_with(expected + "\n\n")) << shown[0].text;
  EXPECT_NE(shown[0].text.find("(os error"), std::string::npos) << shown[0].text;
}

TEST(StartProblems, AHealthyStartShowsNothing) {
  test::FakeCore fake;
  EXPECT_TRUE(dialogs_after_start(fake).empty());
}

}  // namespace
}  // namespace fenlo
