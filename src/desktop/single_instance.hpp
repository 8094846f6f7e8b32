// One running instance per user: the first launch listens on a Unix socket in the runtime
// folder (on Windows, a named pipe only its user may open); a later launch hands its arguments
// and working directory over it and exits.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace fenlo::desktop {

// $XDG_RUNTIME_DIR/<identifier>.sock, or a per-user name under /tmp without a runtime folder; on
// Windows \\.\pipe\<identifier>-<the user's SID>.
std::filesystem::path default_instance_socket(const std::string& identifier);

class SingleInstance {
 public:
  using OnSecondLaunch = std::function<void(std::vector<std::string> args, std::string cwd)>;

  struct Acquired {
    // Null when another instance took the arguments: this process should end.
    std::unique_ptr<SingleInstance> primary;
  };
  // Becomes the primary instance, or hands `args` and `cwd` to the running one. A socket left
  // behind by a dead process is replaced.
  static Result<Acquired> acquire(const std::filesystem::path& socket_path,
                                  const std::vector<std::string>& args, const std::string& cwd);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Starts the listener thread; `callback` runs on it once per later launch.
  void listen(OnSecondLaunch callback);

 private:
  // The sockets and the callback: shared with the listener thread, so a thread still reading a
  // slow hand-over when this object goes keeps them open until it ends.
  struct Listener;
#ifdef _WIN32
  SingleInstance(std::filesystem::path path, void* pipe);
#else
  SingleInstance(std::filesystem::path path, int fd);
#endif

  std::filesystem::path path_;
  std::shared_ptr<Listener> listener_;
  NamedThread thread_;
};

}  // namespace fenlo::desktop
