// fenlo-fake-cloud: the fake cloud as a program, for the demo and the browser tests.
//   fenlo-fake-cloud [--port-file FILE] [--ca-file FILE]
//                    [--update-package FILE --update-version VERSION --update-key MINISIGN_KEY]
//                    [--demo-workspace [--first-meeting-in SECONDS]]
// Listens on an ephemeral port of 127.0.0.1 (HTTP and TLS on the same port), writes the port to
// FILE once listening and the test CA's PEM to the CA file, and serves until SIGINT or SIGTERM.
// With an update package, the channels stable-windows and internal-windows offer it as VERSION,
// signed with the minisign secret key given (the test-only key of tests/data/updates) and served
// over plain HTTP, as FENLO_TEST_UPDATE_URL expects. Tests that drive the real app against it
// inject faults and read what it received through the routes under /fake/ (fake_control.hpp).
// With --demo-workspace it plays what a real account has (the demo's): a folder tree with a
// personal and a shared folder that folders can be created in, a calendar of meetings at fixed
// times of the day it starts (the first SECONDS after its start, 180 unless told, so its prompt
// comes), and update channels that offer nothing newer.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_analysis.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_control.hpp"
#include "fakes/fake_dictaphone.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_profile.hpp"
#include "fakes/fake_snippets.hpp"
#include "fakes/fake_diarization.hpp"
#include "fakes/fake_folders.hpp"
#include "fakes/fake_home.hpp"
#include "fakes/fake_live_session.hpp"
#include "fakes/fake_notes.hpp"
#include "fakes/fake_stt.hpp"
#include "fakes/fake_updates.hpp"

namespace {

// Written to a temporary name and renamed, so a reader polling for the file never sees it empty.
bool write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

// A time of the day `days` days after `now`'s, in local time: the demo's calendar reads as a day.
std::chrono::system_clock::time_point local_time_of_day(std::chrono::system_clock::time_point now, int days, int hour,
                                                        int minute) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday += days;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::vector<fenlo::fakes::FakeCalendarMeeting> demo_calendar(std::chrono::system_clock::time_point started,
                                                             std::chrono::seconds first_in) {
  using std::chrono::minutes;
  auto soon = std::chrono::time_point_cast<std::chrono::seconds>(started + first_in);
  return {
      {"cal-demo-review", "Design review", "https://zoom.us/j/123456789", soon, soon + minutes(30), ""},
      {"cal-demo-standup", "Morning stand-up", "https://meet.google.com/abc-defg-hij",
       local_time_of_day(started, 0, 9, 0), local_time_of_day(started, 0, 9, 15), "daily"},
      {"cal-demo-sync", "Team sync", "https://teams.microsoft.com/l/meetup-join/abc",
       local_time_of_day(started, 0, 14, 0), local_time_of_day(started, 0, 14, 45), "weekly"},
      {"cal-demo-customer", "Customer call", "https://zoom.us/j/987654321", local_time_of_day(started, 0, 16, 30),
       local_time_of_day(started, 0, 17, 0), ""},
      {"cal-demo-planning", "Planning", "https://meet.google.com/xyz-abcd-efg", local_time_of_day(started, 1, 10, 0),
       local_time_of_day(started, 1, 11, 0), "weekly"},
  };
}

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  std::string ca_file;
  std::string update_package;
  std::string update_version;
  std::string update_key;
  std::string first_meeting_in = "180";
  bool demo_workspace = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--demo-workspace") {
      demo_workspace = true;
      continue;
    }
    std::string* value = arg == "--port-file"        ? &port_file
                         : arg == "--ca-file"        ? &ca_file
                         : arg == "--update-package" ? &update_package
                         : arg == "--update-version" ? &update_version
                         : arg == "--update-key"     ? &update_key
                         : arg == "--first-meeting-in" ? &first_meeting_in
                                                     : nullptr;
    if (value && i + 1 < argc) {
      *value = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: fenlo-fake-cloud [--port-file FILE] [--ca-file FILE]"
                 " [--update-package FILE --update-version VERSION --update-key MINISIGN_KEY]"
                 " [--demo-workspace [--first-meeting-in SECONDS]]\n");
      return 2;
    }
  }
  char* end = nullptr;
  const long first_seconds = std::strtol(first_meeting_in.c_str(), &end, 10);
  if (first_meeting_in.empty() || *end != '\0' || first_seconds < 0) {
    fmt::print(stderr, "fenlo-fake-cloud: --first-meeting-in takes a number of seconds, not {}\n", first_meeting_in);
    return 2;
  }
  const auto started = std::chrono::system_clock::now();

  // Blocked before any thread starts so every thread inherits the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fenlo::fakes::FakeCloud cloud;
  fenlo::fakes::install_auth(cloud);
  fenlo::fakes::install_accounts(cloud);
  auto stt = fenlo::fakes::install_stt(cloud);
  // A meeting's live transcript is answered as its speaker pauses, as the service answers it.
  stt->answer_utterances_of(fenlo::fakes::kFakeLiveSttToken);
  auto diarization = std::make_shared<fenlo::fakes::FakeDiarization>();
  // One speaker talks from the start of every live recording, so live segments carry a speaker.
  diarization->scripts = {fenlo::fakes::DiarizationConnectionScript{
      .events = {nlohmann::json{{"type", "diarization_speaker_start"}, {"data", {{"timestamp", 0.0}, {"speaker", "SPEAKER_0"}}}}.dump()}}};
  fenlo::fakes::install_diarization(cloud, diarization);
  fenlo::fakes::install_dictaphone(cloud);
  // Before the realtime routes: the first matching route answers, and theirs take /notebooks/*.
  auto home = fenlo::fakes::FakeHome::install(cloud);
  auto realtime = fenlo::fakes::install_realtime(cloud);
  fenlo::fakes::install_live_session(cloud);
  fenlo::fakes::install_analysis(cloud);
  auto folders = fenlo::fakes::FakeFolders::install(cloud);
  fenlo::fakes::FakeFolders::install_recover(cloud);
  folders->serve_control(cloud);
  if (demo_workspace) {
    // The login page's default account owns the personal folder.
    folders->serve_workspace(cloud, "ada@example.test");
    home->set_calendar(demo_calendar(started, std::chrono::seconds(first_seconds)));
    // The meetings recorded in the demo are kept and listed first, as the workspace lists them.
    realtime->keep_created_notebooks(true);
    home->list_first([realtime] { return realtime->created_notebooks(); });
  }
  (void)fenlo::fakes::install_snippets(cloud);
  (void)fenlo::fakes::install_profiles(cloud);
  (void)fenlo::fakes::install_notes(cloud);
  fenlo::fakes::install_control(cloud);
  if (auto started = cloud.start(); !started) {
    fmt::print(stderr, "fenlo-fake-cloud: {}\n", started.error());
    return 1;
  }
  if (!update_package.empty()) {
    std::ifstream in(update_package, std::ios::binary);
    std::string package((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto feed = fenlo::fakes::FakeUpdateFeed::install(cloud, cloud.http_url());
    for (const char* target : {"stable-windows", "internal-windows"}) {
      auto signature = fenlo::fakes::sign_with_key(update_key, package,
                                                   fmt::format("version:{} target:{}", update_version, target));
      if (!in || !signature) {
        fmt::print(stderr, "fenlo-fake-cloud: cannot offer {}: {}\n", update_package,
                   signature ? "unreadable" : signature.error());
        return 1;
      }
      feed->publish(target, {update_version, package, *signature});
    }
  } else if (demo_workspace) {
    // Channels with no release: every check answers that this build is the newest.
    (void)fenlo::fakes::FakeUpdateFeed::install(cloud, cloud.http_url());
  }
  if (!ca_file.empty()) {
    std::ifstream in(cloud.ca_file(), std::ios::binary);
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!write_file(ca_file, pem)) {
      fmt::print(stderr, "fenlo-fake-cloud: cannot write {}\n", ca_file);
      return 1;
    }
  }
  if (!port_file.empty() && !write_file(port_file, std::to_string(cloud.port()))) {
    fmt::print(stderr, "fenlo-fake-cloud: cannot write {}\n", port_file);
    return 1;
  }
  fmt::print("fenlo-fake-cloud listening on {} and {}\n", cloud.http_url(), cloud.https_url());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  cloud.stop();
  return 0;
}
