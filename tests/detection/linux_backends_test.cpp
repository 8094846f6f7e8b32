// The Linux stand-ins on real parts: windows of a private X server in the window list and
// through a detector cycle, and a recording client of a private sound server as a microphone user.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <thread>

// X11 after GoogleTest: its macros (None, Bool) would break GoogleTest's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "audio/pulse_server.hpp"
#include "base/clock.hpp"
#include "detection/timeline.hpp"
#include "detection/detector.hpp"
#include "detection/microphone.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/pulse_microphone_users.hpp"
#include "platform/linux/x11_window_list.hpp"
#include "support/waits.hpp"

extern char** environ;

namespace testing_pulse {
using fenlo::testing::PulseServer;
}

namespace fenlo::detection {
namespace {

using namespace std::chrono_literals;

// A top-level window another client owns, with a UTF-8 title and an owner pid.
class TitledWindow {
 public:
  TitledWindow(const std::string& title, long pid, bool map = true) : display_(XOpenDisplay(nullptr)) {
    window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 200, 100, 0, 0, 0);
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False),
                    XInternAtom(display_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
    XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&pid), 1);
    if (map) XMapWindow(display_, window_);
    XSync(display_, False);
  }
  ~TitledWindow() {
    XDestroyWindow(display_, window_);
    XCloseDisplay(display_);
  }
  unsigned long id() const { return window_; }

 private:
  Display* display_;
  Window window_;
};

TEST(LinuxWindowList, ListsTitledWindowsAndADetectorCycleAnnouncesAMeetTitle) {
  auto list = platform::linux::X11WindowList::open();
  ASSERT_TRUE(list) << list.error();
  auto os = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(os) << os.error();
  platform::Applications applications(**os);
  apps::Desktop desktop(**list, &applications);

  const long pid = getpid();
  TitledWindow notes("Notes \u2013 draft", pid);
  TitledWindow meet("Meet - abc-defg-hij", pid);
  TitledWindow hidden("Meet - hid-denw-ind", pid, false);

  auto raw = (*list)->raw_windows();
  auto find = [&](unsigned long id) {
    return std::find_if(raw.begin(), raw.end(), [&](const platform::RawWindow& w) { return w.handle == id; });
  };
  ASSERT_NE(find(meet.id()), raw.end());
  EXPECT_EQ(find(meet.id())->title, "Meet - abc-defg-hij");
  EXPECT_EQ(find(meet.id())->pid, static_cast<std::uint32_t>(pid));
  EXPECT_LT(find(meet.id()), find(notes.id()));  // created later, stacked higher, listed first
  ASSERT_NE(find(hidden.id()), raw.end());
  EXPECT_FALSE(find(hidden.id())->visible);

  auto windows = desktop.list_windows();
  const auto exe = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  std::vector<std::string> titles;
  for (const auto& w : windows) {
    titles.push_back(w.title);
    EXPECT_EQ(w.process_name, exe);  // the test binary's name has no dot
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Meet - abc-defg-hij", "Notes \u2013 draft"}));

  DetectorState state;
  DetectorInputs in;
  in.windows = windows;
  in.signed_in = true;
  in.identity_of_process = [&](std::uint32_t p) { return desktop.identity_of_process(p); };
  auto out = state.cycle(in, testing::at_seconds(3));
  EXPECT_EQ(testing::observable(out.actions),
            (testing::json{{{"emit", "meeting-detected"},
                            {"payload",
                             {{"detectionId", "https://meet.google.com/abc-defg-hij"},
                              {"platform", "google_meet"},
                              {"title", "Meet - abc-defg-hij"},
                              {"url", "https://meet.google.com/abc-defg-hij"}}}},
                           "overlay"}));
  // The windows belong to this very executable, which is the own application.
  EXPECT_EQ(out.app_ids, std::vector<std::string>{"ai.fenlo.dictation"});
}

// Plays a window manager's part on the test's own display: the client list on the root (bottom to
// top), the current desktop, and per window its state, type, desktop or only a legacy title.
void set_longs(Display* d, Window w, const char* property, Atom type, const std::vector<long>& values) {
  XChangeProperty(d, w, XInternAtom(d, property, False), type, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
}

TEST(LinuxWindowList, ReadsAWindowManagersClientListWithStatesTypesAndDesktops) {
  auto list = platform::linux::X11WindowList::open();
  ASSERT_TRUE(list) << list.error();
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  const Window root = DefaultRootWindow(d);
  auto atom = [d](const char* name) { return static_cast<long>(XInternAtom(d, name, False)); };
  const long pid = getpid();
  TitledWindow plain("Plain", pid), minimised("Minimised", pid), tool("Palette", pid), elsewhere("Elsewhere", pid);
  // Only the old Latin-1 title, never mapped: a managed window counts as shown all the same.
  const Window legacy = XCreateSimpleWindow(d, root, 0, 0, 10, 10, 0, 0, 0);
  XStoreName(d, legacy, "Legacy title");
  set_longs(d, minimised.id(), "_NET_WM_STATE", XA_ATOM, {atom("_NET_WM_STATE_HIDDEN")});
  set_longs(d, tool.id(), "_NET_WM_WINDOW_TYPE", XA_ATOM, {atom("_NET_WM_WINDOW_TYPE_UTILITY")});
  set_longs(d, elsewhere.id(), "_NET_WM_DESKTOP", XA_CARDINAL, {2});
  set_longs(d, plain.id(), "_NET_WM_DESKTOP", XA_CARDINAL, {0});
  set_longs(d, root, "_NET_CURRENT_DESKTOP", XA_CARDINAL, {0});
  set_longs(d, root, "_NET_CLIENT_LIST_STACKING", XA_WINDOW,
            {static_cast<long>(plain.id()), static_cast<long>(minimised.id()), static_cast<long>(tool.id()),
             static_cast<long>(elsewhere.id()), static_cast<long>(legacy)});
  XSync(d, False);

  auto raw = (*list)->raw_windows();
  XDeleteProperty(d, root, XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False));
  XDeleteProperty(d, root, XInternAtom(d, "_NET_CURRENT_DESKTOP", False));
  XDestroyWindow(d, legacy);
  XCloseDisplay(d);

  struct Seen {
    std::string title;
    std::uint32_t pid;
    bool visible, tool_window, cloaked;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
  for (const auto& w : raw) seen.push_back({w.title, w.pid, w.visible, w.tool_window, w.cloaked});
  const auto own = static_cast<std::uint32_t>(pid);
  EXPECT_EQ(seen, (std::vector<Seen>{{"Legacy title", 0, true, false, false},
                                     {"Elsewhere", own, true, false, true},
                                     {"Palette", own, true, true, false},
                                     {"Minimised", own, true, false, true},
                                     {"Plain", own, true, false, false}}));
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The server answers at once; only a new client takes a moment to appear or go, so asking every
// 50 ms for a few seconds is plenty.
constexpr auto kClientPatience = 5s;
constexpr auto kAskEvery = 50ms;

// A parecord client recording the virtual microphone into `file` in the server's folder, waited
// for until the server lists it as the one microphone user; -1 when it did not start.
pid_t record_microphone(const testing_pulse::PulseServer& server, platform::linux::PulseMicrophoneUsers& users,
                        const char* file) {
  const pid_t recorder =
      spawn({"parecord", "--server=" + server.server(), "--device=vmic", (server.dir() / file).string()});
  if (recorder <= 0) return -1;
  const std::string binary = std::filesystem::canonical("/usr/bin/parecord").string();
  EXPECT_TRUE(test::eventually([&] {
    auto entries = users.microphone_entries();
    return entries && entries->size() == 1 && (*entries)[0].name == binary;
  }, kClientPatience, kAskEvery));
  return recorder;
}

void end_client(pid_t client) {
  kill(client, SIGTERM);
  waitpid(client, nullptr, 0);
}

TEST(PulseMicrophoneUsers, ReportsARecordingClientUntilItExits) {
  testing_pulse::PulseServer server;
  ASSERT_TRUE(server.ready());
  platform::linux::PulseMicrophoneUsers users(server.server());
  auto list = platform::linux::X11WindowList::open();
  ASSERT_TRUE(list) << list.error();
  auto os = platform::linux::LinuxPlatform::open();
  ASSERT_TRUE(os) << os.error();
  platform::Applications applications(**os);
  apps::Desktop desktop(**list, &applications);
  MicrophoneUse microphone(users, desktop);

  // Playback into the null sinks is running already; it is not microphone use.
  ASSERT_EQ(users.microphone_entries(), std::vector<platform::ConsentEntry>{});
  EXPECT_EQ(microphone.get_microphone_use_state(), MicUseState::NotInUse);

  const pid_t recorder = record_microphone(server, users, "held.wav");
  ASSERT_GT(recorder, 0);
  auto others = microphone.list_other_microphone_users();
  ASSERT_TRUE(others);
  EXPECT_EQ(others->apps, (std::vector<apps::MeetingApplication>{{"pacat", "pacat"}}));
  EXPECT_TRUE(microphone.is_microphone_in_use());

  end_client(recorder);
  EXPECT_TRUE(test::eventually([&] { return users.microphone_entries() == std::vector<platform::ConsentEntry>{}; }, kClientPatience, kAskEvery));
  EXPECT_FALSE(microphone.is_microphone_in_use());
}

// The store keeps its connection between calls; a server that went away and came back must
// neither make the next read fail nor hide what records after it.
TEST(PulseMicrophoneUsers, KeepsAnsweringAcrossAServerRestart) {
  testing_pulse::PulseServer server;
  ASSERT_TRUE(server.ready());
  platform::linux::PulseMicrophoneUsers users(server.server());
  const std::vector<platform::ConsentEntry> none;
  ASSERT_EQ(users.microphone_entries(), none);

  // Restarted between two reads: the kept connection is dead, the read is not.
  server.stop_server();
  ASSERT_TRUE(server.start_server());
  EXPECT_EQ(users.microphone_entries(), none);

  // Gone: the read fails, as a fresh connection's would; back: it answers on the next read.
  server.stop_server();
  EXPECT_EQ(users.microphone_entries(), std::nullopt);
  EXPECT_EQ(users.microphone_entries(), std::nullopt);
  ASSERT_TRUE(server.start_server());
  EXPECT_TRUE(test::eventually([&] { return users.microphone_entries() == none; }, kClientPatience, kAskEvery));

  const pid_t recorder = record_microphone(server, users, "after.wav");
  ASSERT_GT(recorder, 0);
  end_client(recorder);
}

// Without a server a poll must not build a client context every time; one that starts later is
// found at the next poll, by its socket, without waiting for the next attempt.
TEST(PulseMicrophoneUsers, AnAbsentServerIsRetriedAfterGrowingWaitsOrWhenItStarts) {
  testing_pulse::PulseServer server;
  ASSERT_TRUE(server.ready());
  server.stop_server();
  auto clock = std::make_shared<FakeClock>();
  platform::linux::PulseMicrophoneUsers users(server.server(), clock);

  // A poll a second for half a minute: attempts at 0, 2, 6, 14 and 30 s.
  for (int second = 0; second <= 30; ++second) {
    EXPECT_EQ(users.microphone_entries(), std::nullopt) << second;
    clock->advance(1s);
  }
  EXPECT_EQ(users.connections_opened(), 5u);

  ASSERT_TRUE(server.start_server());
  EXPECT_EQ(users.microphone_entries(), std::vector<platform::ConsentEntry>{});
  EXPECT_EQ(users.connections_opened(), 6u);

  // Gone again: the first poll tries at once (the wait starts afresh), the next ones wait.
  server.stop_server();
  EXPECT_EQ(users.microphone_entries(), std::nullopt);
  EXPECT_EQ(users.microphone_entries(), std::nullopt);
  EXPECT_EQ(users.connections_opened(), 7u);
}

TEST(PulseMicrophoneUsers, AnswersNothingWithoutASoundServer) {
  platform::linux::PulseMicrophoneUsers users("unix:/nonexistent/fenlo/native");
  EXPECT_EQ(users.microphone_entries(), std::nullopt);
}

}  // namespace
}  // namespace fenlo::detection
