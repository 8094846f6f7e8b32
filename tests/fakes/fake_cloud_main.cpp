// fenlo-fake-cloud: the fake cloud as a program, for the demo and the browser tests.
//   fenlo-fake-cloud [--port-file FILE] [--ca-file FILE]
//                    [--update-package FILE --update-version VERSION --update-key MINISIGN_KEY]
// Listens on an ephemeral port of 127.0.0.1 (HTTP and TLS on the same port), writes the port to
// FILE once listening and the test CA's PEM to the CA file, and serves until SIGINT or SIGTERM.
// With an update package, the channels stable-windows and internal-windows offer it as VERSION,
// signed with the minisign secret key given (the test-only key of tests/data/updates) and served
// over plain HTTP, as FENLO_TEST_UPDATE_URL expects. Tests that drive the real app against it
// inject faults and read what it received through the routes under /fake/ (fake_control.hpp).
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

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

}  // namespace

int main(int argc, char** argv) {
  std::string port_file;
  std::string ca_file;
  std::string update_package;
  std::string update_version;
  std::string update_key;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string* value = arg == "--port-file"        ? &port_file
                         : arg == "--ca-file"        ? &ca_file
                         : arg == "--update-package" ? &update_package
                         : arg == "--update-version" ? &update_version
                         : arg == "--update-key"     ? &update_key
                                                     : nullptr;
    if (value && i + 1 < argc) {
      *value = argv[++i];
    } else {
      fmt::print(stderr,
                 "usage: fenlo-fake-cloud [--port-file FILE] [--ca-file FILE]"
                 " [--update-package FILE --update-version VERSION --update-key MINISIGN_KEY]\n");
      return 2;
    }
  }

  // Blocked before any thread starts so every thread inherits the mask and sigwait gets them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fenlo::fakes::FakeCloud cloud;
  fenlo::fakes::install_auth(cloud);
  fenlo::fakes::install_accounts(cloud);
  fenlo::fakes::install_stt(cloud);
  auto diarization = std::make_shared<fenlo::fakes::FakeDiarization>();
  fenlo::fakes::install_diarization(cloud, diarization);
  fenlo::fakes::install_dictaphone(cloud);
  // Before the realtime routes: the first matching route answers, and theirs take /notebooks/*.
  (void)fenlo::fakes::FakeHome::install(cloud);
  fenlo::fakes::install_realtime(cloud);
  fenlo::fakes::install_live_session(cloud);
  fenlo::fakes::install_analysis(cloud);
  auto folders = fenlo::fakes::FakeFolders::install(cloud);
  fenlo::fakes::FakeFolders::install_recover(cloud);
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
