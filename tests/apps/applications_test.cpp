// The candidate list and the picked executable on a scripted desktop, and the room's three
// commands through the dispatcher of the Core built from fake backends.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>

#include "apps/applications.hpp"
#include "apps/icons.hpp"
#include "apps/png_decode.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/fake/fake_window_list.hpp"
#include "support/fake_core.hpp"

namespace fenlo::apps {
namespace {

namespace fs = std::filesystem;
using platform::RawWindow;

// Scripts process paths and window lists and checks which applications come out as pairs of id and
// name. ScriptedDesktop joins a fake process table and a fake window list by pid, so the code
// under test can go from a window to the executable behind it. Two tests pass a folder or a path
// straight in instead of starting from windows. The last test sends a similar script through the
// named commands of a fake Core and follows an icon into its cache file.
constexpr std::string_view kOwnPath = "C:\\Program Files\\Fenlo\\Fenlo.exe";

struct ScriptedDesktop {
  // A repeated pid overwrites its path but still adds a window, so two calls with pid 2 make one
  // process with two windows. Window order is the order of the calls.
  void run(std::uint32_t pid, std::string path, std::uint64_t window) {
    platform.processes[pid] = std::move(path);
    windows_shown.push_back({.handle = window, .pid = pid, .title = "window " + std::to_string(window)});
    // The fake is handed the whole list again each time; windows_shown keeps the earlier entries.
    windows.set_windows(windows_shown);
  }
  std::vector<std::pair<std::string, std::string>> listed() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& app : collect_installed_applications(desktop, application_roots(std::nullopt))) {
      out.emplace_back(app.bundle_id, app.name);
    }
    return out;
  }

  // Members are built in this order: applications needs platform, and desktop needs both windows
  // and applications, so moving one up would use it before it is constructed.
  platform::fake::FakePlatform platform;
  platform::Applications applications{platform};
  platform::fake::FakeWindowList windows;
  std::vector<RawWindow> windows_shown;
  apps::Desktop desktop{windows, &applications};
};

// Five windows give three entries. A plain byte comparison would put "Teams" before "chrome",
// because capitals come first in ASCII, so the expected order shows that case is ignored. The ids
// are lower case while the names keep the case of the file.
TEST(MeetingApplications, OneEntryPerApplicationSortedByNameIgnoringCase) {
  ScriptedDesktop d;
  d.run(1, "C:\\Apps\\zoom.exe", 10);
  d.run(2, "C:\\Chrome\\chrome.exe", 11);
  d.run(2, "C:\\Chrome\\chrome.exe", 12);   // a second window of the same process
  d.run(3, "C:\\Chrome\\chrome.exe", 13);   // another process of the same program
  d.run(4, "C:\\Teams\\Teams.exe", 14);
  EXPECT_EQ(d.listed(), (std::vector<std::pair<std::string, std::string>>{
                            {"chrome", "chrome"}, {"teams", "Teams"}, {"zoom", "zoom"}}));
}

// All three executables share the id "terminal", so they collapse into one entry, and its name
// "cmd" comes from window 10, the first one shown.
TEST(MeetingApplications, OneIdFromTwoExecutablesKeepsTheFirstWindowsEntry) {
  ScriptedDesktop d;
  d.run(1, "C:\\Windows\\System32\\cmd.exe", 10);
  d.run(2, "C:\\Tools\\PuTTY.exe", 11);
  d.run(3, "C:\\Tools\\pwsh.exe", 12);
  EXPECT_EQ(d.listed(), (std::vector<std::pair<std::string, std::string>>{{"terminal", "cmd"}}));
}

TEST(MeetingApplications, OwnWindowsAndUnreadableProcessesGiveNothing) {
  ScriptedDesktop d;
  d.run(1, std::string(kOwnPath), 10);
  d.run(2, "C:\\Apps\\Notes.exe", 11);
  // Added by hand because run() would give pid 99 a path; here the process table has no entry for
  // it.
  d.windows_shown.push_back({.handle = 12, .pid = 99, .title = "no path"});  // process not readable
  d.windows.set_windows(d.windows_shown);
  EXPECT_EQ(d.listed(), (std::vector<std::pair<std::string, std::string>>{{"notes", "Notes"}}));
}

TEST(MeetingApplications, BundleWalkStaysInsideItsDepthAndSkipsLinks) {
  // Here executables are named like Windows' (exe only), so bundles never yield an identity;
  // the walk must still end, skip a loop of links and never descend into a bundle.
  test::TempDir root;
  fs::create_directories(root.path() / "a" / "b" / "c" / "d" / "e");
  fs::create_directories(root.path() / "Tool.app" / "Contents");
  std::error_code link_error;
  // The link leads back to the root, so a walk that followed it would enter "a" again and again.
  // The error_code overload turns a refused link into a skipped test instead of an exception.
  fs::create_directory_symlink(root.path(), root.path() / "a" / "loop", link_error);
  if (link_error) GTEST_SKIP() << "no symbolic links on this system: " << link_error.message();
  ScriptedDesktop d;
  std::vector<MeetingApplication> list;
  scan_application_dir(d.desktop, root.path(), kScanDepth, list);
  // A folder that does not exist adds nothing to the list and is no error.
  scan_application_dir(d.desktop, root.path() / "missing", kScanDepth, list);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(application_roots(fs::path("/home/u")),
            (std::vector<fs::path>{"/Applications", "/System/Applications", "/home/u/Applications"}));
}

TEST(MeetingApplications, PickedExecutableIsDescribedOrRefused) {
  ScriptedDesktop d;
  // The extension matches in any case. "MS-Teams" is mapped to the id "teams", while the name is
  // the file name without its extension, case kept.
  auto teams = get_meeting_application(d.desktop, "C:\\Teams\\MS-Teams.EXE");
  ASSERT_TRUE(teams);
  EXPECT_EQ(*teams, (MeetingApplication{"teams", "MS-Teams"}));
  // A shortcut, an installer, a name without extension and the program's own executable are all
  // refused with the same message.
  for (std::string_view refused : std::initializer_list<std::string_view>{"C:\\Links\\Teams.lnk", "C:\\Setup\\zoom.msi", "C:\\Apps\\noextension", kOwnPath}) {
    auto answer = get_meeting_application(d.desktop, refused);
    ASSERT_FALSE(answer) << refused;
    EXPECT_EQ(answer.error(), kSelectApplication) << refused;
  }
}

// Expects valid padded base64. EVP_DecodeBlock writes three bytes for every four characters and
// counts the padding as data, so the padding is taken off afterwards: "YQ==" reports 3 bytes, less
// 2 for the two signs, which leaves the single byte "a".
std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

TEST(AppsInCore, TheCommandsAnswerFromTheCore) {
  test::FakeCore fake;
  fake.platform.processes[5] = "C:\\Apps\\Slack.exe";
  fake.platform.processes[6] = std::string(kOwnPath);
  fake.window_list.set_windows({{.handle = 1, .pid = 5, .title = "Slack"}, {.handle = 2, .pid = 6, .title = "Fenlo"}});
  platform::IconBits bits;
  bits.colour = platform::Bytes(kIconSize * kIconSize * 4, 0);  // no alpha, no mask: opaque black
  fake.icons.set_icon("C:\\Apps\\Slack.exe", bits);

  auto list = fake.call("list_meeting_applications");
  ASSERT_TRUE(list) << list.error();
  // The exact text also shows that the window of pid 6, the program's own, is left out.
  EXPECT_EQ(list->dump(), R"([{"bundle_id":"slack","name":"Slack"}])");

  auto picked = fake.call("get_meeting_application", {{"path", "C:\\Apps\\Slack.exe"}});
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ(picked->dump(), R"({"bundle_id":"slack","name":"Slack"})");
  auto own = fake.call("get_meeting_application", {{"path", std::string(kOwnPath)}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "Select an application (.exe)");

  auto icon = fake.call("get_app_icon", {{"appName", "Slack"}});
  ASSERT_TRUE(icon) << icon.error();
  ASSERT_TRUE(icon->is_string());
  auto png = test::decode_png(from_base64(icon->get<std::string>()));
  ASSERT_TRUE(png);
  // Byte 3 is the alpha of the first pixel. The source had 0 there, so 255 means that the opaque
  // rule was applied on the way.
  EXPECT_EQ(png->rgba[3], 255);
  EXPECT_TRUE(fs::exists(fake.data.path() / "local" / "fenlo" / "app-icons" / "slack.png"));
  // With the process gone, the same answer can only come from the stored file; the request count
  // of 1 below confirms that the icon source was not asked again.
  fake.platform.processes.erase(5);
  EXPECT_EQ(fake.call("get_app_icon", {{"appName", "Slack"}}), icon);
  EXPECT_EQ(fake.icons.requests().size(), 1u);

  // U+3000 is the ideographic space, so blank covers more than ASCII whitespace. Blank and unknown
  // names answer null, whereas a name of the wrong type, the 3 below, is an error.
  for (std::string blank : {"", "   ", "\u3000"}) {
    EXPECT_EQ(fake.call("get_app_icon", {{"appName", blank}}), desktop::json(nullptr)) << blank;
  }
  EXPECT_EQ(fake.call("get_app_icon", {{"appName", "Nobody"}}), desktop::json(nullptr));
  EXPECT_FALSE(fake.call("get_app_icon", {{"appName", 3}}));
}

}  // namespace
}  // namespace fenlo::apps
