/*
 * Lets the binding of one Unix socket path decide which launch is the primary. The launch that
 * binds it gets an object owning the listening descriptor; a later one sends its arguments and
 * working directory as JSON and gets a null primary once a byte comes back. acquire() only binds
 * and listens, so listen() must follow to start the thread that accepts and answers. The
 * destructor wakes that thread through a pipe, waits for it for a limited time and removes the
 * socket file.
 */
#include "desktop/single_instance.hpp"

// The Unix socket form; Windows has its own (single_instance_windows.cpp), a named pipe.
#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/crash_log.hpp"

namespace fenlo::desktop {
namespace {

// Largest hand-over accepted, 1,048,576 bytes; it bounds what one launch can make the listener
// hold in memory.
constexpr std::size_t kMaxMessage = 1 << 20;

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // Equality is refused too, because the terminating NUL must fit: a 108-byte sun_path takes a
  // path of at most 107 bytes.
  if (p.size() >= sizeof(addr.sun_path)) return fail(fmt::format("Socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Answers true when a running instance took the message.
bool hand_over(const sockaddr_un& addr, const std::string& message) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 &&
            write_all(fd, message);
  // The message carries no length, so closing the write side marks its end; serve() reads until it
  // sees that.
  if (ok) {
    ::shutdown(fd, SHUT_WR);
    // A peer that closes without answering makes recv return 0, which counts as not handed over.
    char ack;
    ok = ::recv(fd, &ack, 1, 0) == 1;  // the primary acknowledges once it parsed the message
  }
  ::close(fd);
  return ok;
}

}  // namespace

std::filesystem::path default_instance_socket(const std::string& identifier) {
  // An empty variable counts as unset.
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir) {
    return std::filesystem::path(dir) / (identifier + ".sock");
  }
  return std::filesystem::path("/tmp") / fmt::format("{}-{}.sock", identifier, ::getuid());
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  auto addr = address_of(socket_path);
  if (!addr) return std::unexpected(addr.error());
  const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
  // Two rounds: a refused bind means either a live primary (hand over) or a stale socket file
  // (remove it and bind again).
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(fmt::format("Could not create the instance socket: {}", std::strerror(errno)));
    // bind creates the socket file and fails with EADDRINUSE when the path exists, even if no
    // process serves it. That makes it the test for being first.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0) {
      ::chmod(socket_path.c_str(), 0600);
      if (::listen(fd, 8) != 0) {
        // Saved first, since close may overwrite errno.
        int err = errno;
        ::close(fd);
        return fail(fmt::format("Could not listen on the instance socket: {}", std::strerror(err)));
      }
      return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, fd))};
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) {
      return fail(fmt::format("Could not bind the instance socket {}: {}", socket_path.string(), std::strerror(err)));
    }
    if (hand_over(*addr, message)) return Acquired{nullptr};
    // A removal error is not reported here: if the file stays, the next bind is refused again.
    std::error_code ec;
    std::filesystem::remove(socket_path, ec);
  }
  return fail(fmt::format("Could not take over the instance socket {}", socket_path.string()));
}

// Owned jointly by the SingleInstance and its thread, so the descriptors close when the last of
// the two lets go.
struct SingleInstance::Listener {
  int listen_fd = -1;
  int wake_fds[2] = {-1, -1};
  OnSecondLaunch callback;

  ~Listener() {
    if (listen_fd >= 0) ::close(listen_fd);
    for (int fd : wake_fds) {
      if (fd >= 0) ::close(fd);
    }
  }
  void serve();
};

SingleInstance::SingleInstance(std::filesystem::path path, int fd)
    : path_(std::move(path)), listener_(std::make_shared<Listener>()) {
  listener_->listen_fd = fd;
  // Without a pipe both ends are -1, which serve() and the destructor check before using them.
  if (::pipe2(listener_->wake_fds, O_CLOEXEC) != 0) listener_->wake_fds[0] = listener_->wake_fds[1] = -1;
}

SingleInstance::~SingleInstance() {
  if (thread_.started()) {
    // The byte stays in the pipe, so a thread busy with a client still finds it at its next poll.
    if (listener_->wake_fds[1] >= 0) (void)!::write(listener_->wake_fds[1], "x", 1);
    // A second launch may be mid-hand-over (each read waits up to 2 s).
    SystemClock clock;
    thread_.join_for(clock, std::chrono::seconds(3), *logger("fenlo_lib::desktop"), "The single-instance listener");
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void SingleInstance::listen(OnSecondLaunch callback) {
  // Stored before the thread starts, so serve() can read it without a lock. The thread captures
  // the listener rather than this object, which may go first.
  listener_->callback = std::move(callback);
  thread_ = NamedThread("single-instance", nullptr, [listener = listener_](std::stop_token) { listener->serve(); });
}

void SingleInstance::Listener::serve() {
  auto log = logger("fenlo_lib::desktop");
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
    // Waits without a timeout. When only the first entry is polled, the second keeps its initial
    // revents of 0 and the stop test below stays false.
    int n = ::poll(fds, wake_fds[0] >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Only the same user's launches may hand over arguments.
    ucred peer{};
    socklen_t peer_len = sizeof(peer);
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_len) != 0 || peer.uid != ::getuid()) {
      ::close(client);
      continue;
    }
    // When the timeout expires, recv fails and the read loop ends as at the end of the data; a
    // message cut short then fails to parse.
    timeval timeout{.tv_sec = 2, .tv_usec = 0};
    ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t got = ::recv(client, buf, sizeof(buf), 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      text.append(buf, static_cast<std::size_t>(got));
      // Stops only once past the limit, so the size check below can tell an oversized message from
      // one of exactly the limit.
      if (text.size() > kMaxMessage) break;
    }
    // With exceptions off, bad JSON gives a discarded value, for which is_object() is false.
    auto message = nlohmann::json::parse(text, nullptr, false);
    std::vector<std::string> args;
    std::string cwd;
    bool valid = text.size() <= kMaxMessage && message.is_object();
    if (valid) {
      try {
        args = message.at("args").get<std::vector<std::string>>();
        cwd = message.at("cwd").get<std::string>();
      } catch (const nlohmann::json::exception&) {
        valid = false;
      }
    }
    if (valid) {
      // Answered before the callback, so the second launch can end without waiting for it. The
      // callback runs on this thread, so the next client is accepted only after it returns.
      write_all(client, "1");
      ::close(client);
      if (callback) callback(std::move(args), std::move(cwd));
    } else {
      log->warn("[single-instance] ignored a malformed hand-over from a second launch");
      ::close(client);
    }
  }
}

}  // namespace fenlo::desktop
#endif  // !_WIN32
