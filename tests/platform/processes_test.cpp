/*
 * Checks, on a fake platform, how an executable path becomes an application name, how the
 * foreground window's title is returned and how a running program is found by name. The tests fill
 * the fake's windows, processes and version resources, then ask an Applications object built on
 * it. Several change the fake between two questions to the same object, so the order of the steps
 * matters. Counters in the fake show when an answer was reached without reading a resource or
 * listing processes.
 */
#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "platform/processes.hpp"

namespace fenlo::platform {
namespace {

using fake::FakePlatform;
using fake::FakeVersionResource;

// Only the last extension goes, so "archive.tar.gz" gives "archive.tar". A leading dot does not
// start an extension: ".hidden" stays whole, while ".config.bak" loses ".bak". A trailing
// separator is skipped, and lowercasing covers letters beyond ASCII.
TEST(LowercaseFileStem, ByTable) {
  struct Case {
    std::string_view path;
    std::string_view stem;
  };
  constexpr Case kCases[] = {
      {"C:\\Windows\\NOTEPAD.EXE", "notepad"},
      {"/usr/bin/gnome-text-editor", "gnome-text-editor"},
      {"C:\\Tools\\archive.tar.gz", "archive.tar"},
      {"C:\\Users\\me\\.hidden", ".hidden"},
      {"C:\\Users\\me\\.config.bak", ".config"},
      {"C:\\Apps\\ÉDITEUR.exe", "éditeur"},
      {"C:\\Apps\\Tool\\", "tool"},
      {"C:\\Apps\\..", ""},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(lowercase_file_stem(c.path), c.stem) << c.path;
}

// One foreground window of pid 10 whose executable is `path`, optionally with a resource.
FakePlatform& foreground_of(FakePlatform& p, std::string path,
                            std::optional<FakeVersionResource> resource = std::nullopt) {
  // Window 1 belongs to pid 10, and the resource is stored under the path, so processes with the
  // same executable share it.
  p.foreground = 1;
  p.windows[1] = {10, "Title", {}};
  p.processes[10] = path;
  if (resource) p.version_resources[path] = *resource;
  return p;
}

// The keys are full query paths including the language block. Without a translation, the lookup
// has just its default blocks to try.
FakeVersionResource resource(std::map<std::string, std::u16string> strings,
                             std::optional<std::string> translation = std::nullopt) {
  return {translation, std::move(strings)};
}

TEST(ForegroundApp, NamesApplicationsByTable) {
  struct Case {
    std::string label;
    std::string path;
    std::optional<FakeVersionResource> resource;
    ForegroundApp expected;
  };
  // The rows fix the order of preference: the file description in the resource's own translation,
  // then the default blocks, then the product name if the description ends in .exe, and last the
  // stem. The "Textprogramm" row gives its length, 19, because the literal would otherwise end at
  // the embedded NUL: 14 characters before it, the NUL, and 4 after.
  const std::vector<Case> cases = {
      {"display name from the file description", "C:\\Apps\\wr.exe",
       resource({{"\\StringFileInfo\\040904b0\\FileDescription", u"Writer"}}), {"Writer", "wr"}},
      {"no version resource: the stem", "C:\\Apps\\MyEditor.exe", std::nullopt, {"myeditor", "myeditor"}},
      {"description ending in .exe: the product name", "C:\\Apps\\x.exe",
       resource({{"\\StringFileInfo\\040904b0\\FileDescription", u"X.EXE"},
                 {"\\StringFileInfo\\040904b0\\ProductName", u"X Suite"}}),
       {"X Suite", "x"}},
      {"description ending in .exe and no product: the stem", "C:\\Apps\\Y.exe",
       resource({{"\\StringFileInfo\\040904b0\\FileDescription", u"y.Exe"}}), {"y", "y"}},
      {"blank description in the own translation falls through", "C:\\Apps\\z.exe",
       resource({{"\\StringFileInfo\\040704b0\\FileDescription", u"   "},
                 {"\\StringFileInfo\\040904b0\\FileDescription", u"Zed"}},
                "040704b0"),
       {"Zed", "z"}},
      {"own translation first, cut at NUL and trimmed", "C:\\Apps\\t.exe",
       resource({{"\\StringFileInfo\\040704b0\\FileDescription", std::u16string(u" Textprogramm \0junk", 19)},
                 {"\\StringFileInfo\\040904b0\\FileDescription", u"Text"}},
                "040704b0"),
       {"Textprogramm", "t"}},
      {"last default candidate", "C:\\Apps\\w.exe",
       resource({{"\\StringFileInfo\\000004b0\\FileDescription", u"Neutral"}}), {"Neutral", "w"}},
      {"explorer is fixed", "C:\\Windows\\explorer.exe",
       resource({{"\\StringFileInfo\\040904b0\\FileDescription", u"Windows Explorer"}}),
       {"File Explorer", "explorer"}},
      {"search host is fixed", "C:\\Windows\\SearchHost.exe", std::nullopt, {"Windows Search", "searchhost"}},
      {"start menu is fixed", "C:\\Windows\\StartMenuExperienceHost.exe", std::nullopt,
       {"Windows Search", "startmenuexperiencehost"}},
  };
  for (const auto& c : cases) {
    // A new platform and Applications for each row, so no cached foreground answer carries over.
    FakePlatform p;
    foreground_of(p, c.path, c.resource);
    Applications apps(p);
    EXPECT_EQ(apps.get_foreground_app_name(), c.expected) << c.label;
  }
}

TEST(ForegroundApp, FixedNamesReadNoVersionResource) {
  FakePlatform p;
  foreground_of(p, "C:\\Windows\\explorer.exe");
  Applications apps(p);
  // Makes sure a name was found, since a lookup that gave up early would also leave the counter at
  // 0.
  ASSERT_TRUE(apps.get_foreground_app_name());
  EXPECT_EQ(p.version_resource_reads, 0);
}

TEST(ForegroundApp, FrameHostIsNamedAfterTheHostedProcess) {
  FakePlatform p;
  foreground_of(p, "C:\\Windows\\System32\\ApplicationFrameHost.exe");
  p.processes[20] = "C:\\Apps\\Calculator.exe";
  p.processes[30] = "C:\\Apps\\Other.exe";
  // The host's own pid 10 comes first and must be passed over; of the two others, the first, 20,
  // gives the name.
  p.windows[1].child_pids = {10, 20, 30};
  Applications apps(p);
  EXPECT_EQ(apps.get_foreground_app_name(), (ForegroundApp{"calculator", "calculator"}));

  // With no child but the host itself, the name falls back to the host's own stem.
  p.windows[1].child_pids = {10};
  EXPECT_EQ(apps.get_foreground_app_name(),
            (ForegroundApp{"applicationframehost", "applicationframehost"}));
}

TEST(ForegroundApp, NoValueWithoutWindowOrPath) {
  FakePlatform p;
  Applications apps(p);
  EXPECT_FALSE(apps.get_foreground_app_name());
  p.foreground = 1;
  p.windows[1] = {99, "t", {}};
  EXPECT_FALSE(apps.get_foreground_app_name());  // process 99 cannot be opened
}

TEST(ForegroundWindowTitle, CutsLongTitlesAndDropsBlankOnes) {
  FakePlatform p;
  foreground_of(p, "C:\\a.exe");
  Applications apps(p);
  p.windows[1].title = std::string(600, 'a');
  EXPECT_EQ(apps.get_foreground_window_title(), std::string(511, 'a'));
  // U+3000, the ideographic space, counts as blank like the space and the tab.
  p.windows[1].title = " \t\u3000 ";
  EXPECT_EQ(apps.get_foreground_window_title(), std::nullopt);
  p.windows[1].title = "  Doc  ";
  EXPECT_EQ(apps.get_foreground_window_title(), "  Doc  ");  // returned untrimmed
  p.foreground.reset();
  EXPECT_EQ(apps.get_foreground_window_title(), std::nullopt);
}

TEST(FindRunningApp, MatchesStemIgnoringCaseThenDisplayName) {
  FakePlatform p;
  // Two processes share the Notepad path, so the answer is the same whichever is met first.
  p.processes = {{1, "C:\\Windows\\NOTEPAD.EXE"}, {2, "C:\\Windows\\NOTEPAD.EXE"}, {3, "C:\\Apps\\wr.exe"}};
  p.version_resources["C:\\Apps\\wr.exe"] =
      resource({{"\\StringFileInfo\\040904b0\\FileDescription", u"Word Writer"}});
  Applications apps(p);
  EXPECT_EQ(apps.find_running_app_executable("Notepad"), "C:\\Windows\\NOTEPAD.EXE");
  // The stem is "wr", so this can match only through the display name in the version resource.
  EXPECT_EQ(apps.find_running_app_executable("word writer"), "C:\\Apps\\wr.exe");
  EXPECT_EQ(apps.find_running_app_executable("missing"), std::nullopt);
  // The processes are still in the fake; a failed listing gives no value, not an earlier answer.
  p.process_listing_fails = true;
  EXPECT_EQ(apps.find_running_app_executable("Notepad"), std::nullopt);
}

TEST(FindRunningApp, AnswersFromTheForegroundCacheWithoutWalking) {
  FakePlatform p;
  foreground_of(p, "C:\\Windows\\explorer.exe");
  Applications apps(p);
  // This call must come first, as it fills the cache the search answers from.
  ASSERT_EQ(apps.get_foreground_app_name()->name, "File Explorer");
  // With the processes gone, a walk could not find the path.
  p.processes.clear();
  EXPECT_EQ(apps.find_running_app_executable("file explorer"), "C:\\Windows\\explorer.exe");
  EXPECT_EQ(p.process_listings, 0);
}

}  // namespace
}  // namespace fenlo::platform
