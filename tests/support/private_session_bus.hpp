// A private D-Bus session bus for one test process, in a private runtime folder: the session bus
// starts the accessibility bus launcher on the first request, so AT-SPI tests get their own
// accessibility bus and registry, shared with no other test process.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace fenlo::test {

class PrivateSessionBus {
 public:
  // Points DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR of this process (and its children) at
  // the new bus; ok() is false when the daemon could not start.
  PrivateSessionBus() {
    char pattern[] = "/tmp/fenlo-bus-XXXXXX";
    if (char* made = mkdtemp(pattern)) runtime_dir_ = made;
    if (runtime_dir_.empty()) return;
    setenv("XDG_RUNTIME_DIR", runtime_dir_.c_str(), 1);
    FILE* out = popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
    if (!out) return;
    char line[512];
    std::string address;
    if (std::fgets(line, sizeof line, out)) address = line;
    if (std::fgets(line, sizeof line, out)) pid_ = static_cast<pid_t>(std::atoi(line));
    pclose(out);
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r')) address.pop_back();
    if (address.empty() || pid_ <= 0) return;
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    unsetenv("NO_AT_BRIDGE");
  }
  ~PrivateSessionBus() {
    // The accessibility bus launcher leaves with the session bus it was started by.
    if (pid_ > 0) kill(pid_, SIGTERM);
    std::error_code ec;
    // Ended applications leave their sockets here.
    if (!runtime_dir_.empty()) std::filesystem::remove_all(runtime_dir_, ec);
  }
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  bool ok() const { return pid_ > 0; }

 private:
  std::string runtime_dir_;
  pid_t pid_ = -1;
};

}  // namespace fenlo::test
