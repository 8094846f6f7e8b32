// Browser-title cleaning, the window filters and application identities.
#include <gtest/gtest.h>

#include "apps/windows.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"

namespace fenlo::detection {
namespace {

// One row gives the executable stem, the title as the window shows it, and the text that must
// remain. The views point at literals, so the table owns no text.
struct CleanCase {
  std::string_view process;
  std::string_view title;
  std::string_view cleaned;
};

// Each browser loses only its own suffix, spelled exactly. For "msedge" a last " - " segment left
// after the suffix goes too, then a page count: "Standup and 2 more pages - Personal" becomes
// "Standup and 2 more pages", then "Standup". That is why "Meet - abc-defg-hij" shrinks to "Meet"
// when no profile follows it. Text that only resembles a count, with a double space or too many
// digits, stays.
const CleanCase kCleanCases[] = {
    {"chrome", "Meet - abc-defg-hij - Google Chrome", "Meet - abc-defg-hij"},
    {"chrome", " - Google Chrome", " - Google Chrome"},  // nothing would be left
    {"chrome", "Inbox - Brave", "Inbox - Brave"},        // another browser's suffix
    {"firefox", "Zoom Meeting \u2014 Mozilla Firefox", "Zoom Meeting"},
    {"firefox", "Zoom Meeting - Mozilla Firefox", "Zoom Meeting - Mozilla Firefox"},
    {"brave", "Standup - Brave", "Standup"},
    {"msedge", "Meet - abc-defg-hij - Work - Microsoft\u200b Edge", "Meet - abc-defg-hij"},
    {"msedge", "Meet - abc-defg-hij - Microsoft Edge", "Meet"},
    {"msedge", "Standup and 2 more pages - Personal - Microsoft Edge", "Standup"},
    {"msedge", "Standup and +1 more page - Microsoft\u200b Edge", "Standup"},
    {"msedge", "Q and A - Microsoft Edge", "Q and A"},
    {"msedge", "Sync and 99999999999 more pages - Microsoft Edge", "Sync and 99999999999 more pages"},
    {"msedge", "Sync and 2  more pages - Microsoft Edge", "Sync and 2  more pages"},
    {"Chrome", "Standup - Google Chrome", "Standup - Google Chrome"},  // names are exact
    {"", "Standup - Google Chrome", "Standup - Google Chrome"},
};

TEST(Windows, CleansBrowserTitlesByTable) {
  for (const auto& c : kCleanCases) {
    EXPECT_EQ(apps::clean_browser_title(c.process, c.title), c.cleaned) << c.process << ": " << c.title;
  }
}

// Declaration order matters here: applications is built on os, and desktop on windows and
// applications, so they are destroyed in the reverse order. Every TEST_F gets a new set.
struct DesktopFixture : ::testing::Test {
  platform::fake::FakePlatform os;
  platform::fake::FakeWindowList windows;
  platform::Applications applications{os};
  apps::Desktop desktop{windows, &applications};
};

TEST_F(DesktopFixture, ListsShownTitledWindowsWithOneLookupPerProcess) {
  // The path says "Chrome.exe", but title cleaning matches only "chrome". The stem must therefore
  // be lowercased before the first title can lose its suffix.
  os.processes = {{10, "C:\\Program Files\\Google\\Chrome\\Application\\Chrome.exe"}, {20, "C:\\Apps\\Zoom.exe"}};
  // Handles 8, 9, 11 and 12 each break one filter: hidden, tool window, cloaked, empty title. The
  // other three must come back in this order.
  windows.set_windows({
      {.handle = 0x1'0000'0007, .pid = 10, .title = "Meet - abc-defg-hij - Google Chrome"},
      {.handle = 8, .pid = 10, .title = "Hidden", .visible = false},
      {.handle = 9, .pid = 20, .title = "Zoom Meeting", .tool_window = true},
      {.handle = 11, .pid = 20, .title = "Zoom Meeting", .cloaked = true},
      {.handle = 12, .pid = 20, .title = ""},
      {.handle = 13, .pid = 20, .title = "Zoom Meeting"},
      {.handle = 14, .pid = 30, .title = "No process"},
  });
  auto list = desktop.list_windows();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], (apps::WindowInfo{"Meet - abc-defg-hij", "chrome", 7, 10}));  // handle cut to 32 bits
  EXPECT_EQ(list[1], (apps::WindowInfo{"Zoom Meeting", "zoom", 13, 20}));
  // Pid 30 has no entry in os.processes. The window is still listed, with an empty process name
  // and its title unchanged.
  EXPECT_EQ(list[2], (apps::WindowInfo{"No process", "", 14, 30}));
}

// An empty app means that the path does not name an application at all.
struct IdentityCase {
  std::string_view path;
  std::optional<apps::MeetingApplication> app;
};

TEST_F(DesktopFixture, IdentifiesExecutablesByTable) {
  // Set before the lookups, because each path is compared with it. The comparison ignores case but
  // needs the same spelling otherwise.
  windows.set_own_executable_path("C:\\Program Files\\Fenlo\\Fenlo.exe");
  // A FileDescription replaces the display name only; the id still comes from the file's stem. The
  // rows without a version resource show the stem as it was written.
  os.version_resources["C:\\Apps\\Zoom.exe"] = {std::nullopt, {{"\\StringFileInfo\\040904b0\\FileDescription", u"Zoom Workplace"}}};
  const IdentityCase cases[] = {
      {"C:\\Tools\\Code - Insiders.exe", apps::MeetingApplication{"vscode", "Code - Insiders"}},
      {"C:\\Tools\\Setup.EXE", apps::MeetingApplication{"setup", "Setup"}},
      {"C:\\Tools\\App.exe.lnk", std::nullopt},
      {"C:\\Tools\\App.ex", std::nullopt},
      {"C:\\Tools\\.exe", std::nullopt},
      {"C:\\Apps\\Zoom.exe", apps::MeetingApplication{"zoom", "Zoom Workplace"}},
      {"C:\\Program Files\\Fenlo\\Fenlo.exe", apps::MeetingApplication{"ai.fenlo.dictation", "Fenlo"}},
      {"c:\\PROGRAM FILES\\fenlo\\FENLO.EXE", apps::MeetingApplication{"ai.fenlo.dictation", "FENLO"}},
      {"C:\\PROGRA~1\\Fenlo\\Fenlo.exe", apps::MeetingApplication{"fenlo", "Fenlo"}},  // another spelling is not us
      {"C:\\Windows\\MS-Teams.exe", apps::MeetingApplication{"teams", "MS-Teams"}},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop.get_app_identity_for_exe(c.path), c.app) << c.path;

  // Without a known own path the same executable is an ordinary application, and its id is its
  // lowercased stem.
  windows.set_own_executable_path(std::nullopt);
  EXPECT_EQ(desktop.get_app_identity_for_exe("C:\\Program Files\\Fenlo\\Fenlo.exe")->bundle_id, "fenlo");
}

TEST_F(DesktopFixture, IgnoresProcessesByApplicationId) {
  os.processes = {{10, "C:\\Apps\\ms-teams.exe"}, {11, "C:\\Apps\\notes.txt"}};
  // The name differs on purpose from the one the executable yields, so only the id can make this
  // match.
  const std::vector<apps::MeetingApplication> ignored{{"teams", "anything"}};
  EXPECT_TRUE(desktop.is_ignored_process(10, ignored));
  EXPECT_FALSE(desktop.is_ignored_process(11, ignored));  // not an application
  EXPECT_FALSE(desktop.is_ignored_process(12, ignored));  // no such process
  // The calls above may have read version resources already, so the check compares with this count
  // instead of zero.
  const int reads = os.version_resource_reads;
  EXPECT_FALSE(desktop.is_ignored_process(10, {}));
  EXPECT_EQ(os.version_resource_reads, reads);  // an empty list never looks at the process

  std::vector<apps::MeetingApplication> apps{{"zoom", "Zoom"}, {"ai.fenlo.dictation", "Fenlo"}, {"teams", "Teams"}};
  // Entries are removed in place by id, and the rest keep their order.
  apps::remove_own_app(apps);
  EXPECT_EQ(apps, (std::vector<apps::MeetingApplication>{{"zoom", "Zoom"}, {"teams", "Teams"}}));
}

}  // namespace
}  // namespace fenlo::detection
