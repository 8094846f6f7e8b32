// The Linux session-end watch against a fake logind: a private message bus (dbus-daemon) where
// this process owns org.freedesktop.login1, records every Inhibit call, hands out the write end of
// a pipe as the lock (its read end sees the release) and sends PrepareForShutdown.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "platform/linux/logind_session_end.hpp"
#include "support/private_session_bus.hpp"
#include "support/temp_dir.hpp"
#include "support/waits.hpp"

namespace fenlo::platform::linux {
namespace {

using test::eventually;

// GDBus checks incoming calls against this description, so on_call sees an Inhibit with four
// strings. The "h" result is an index into the file descriptors sent along with the reply.
constexpr const char* kManagerXml = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit">
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="h" direction="out"/>
    </method>
    <signal name="PrepareForShutdown"><arg type="b"/></signal>
  </interface>
</node>)";

// The constructor does the blocking setup on the caller's thread, then a thread of its own runs
// the loop that answers calls. Test threads read the records while that loop adds to them, hence
// the mutex.
class FakeLogind {
 public:
  explicit FakeLogind(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // GDBus delivers an object's calls to the context that was the thread default when the object
    // was registered. Pushing context_ first ties on_call to the loop started below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus_) {
      GVariant* owned = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", kLogindName, 4u), G_VARIANT_TYPE("(u)"),
                                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      if (owned) g_variant_unref(owned);
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kManagerXml, &error);
      static const GDBusInterfaceVTable vtable{&FakeLogind::on_call, nullptr, nullptr, {}};
      if (node) {
        registration_ = g_dbus_connection_register_object(bus_, kLogindPath, node->interfaces[0], &vtable, this,
                                                          nullptr, &error);
        // The registration keeps its own reference to the interface description, so the parsed
        // node can go now.
        g_dbus_node_info_unref(node);
      }
    }
    // The text is copied because g_clear_error frees the message.
    if (error) error_ = error->message;
    g_clear_error(&error);
    // Pushing also acquired the context. It has to be given up here before the new thread can own
    // it and run the loop.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~FakeLogind() {
    // The quit is queued as work for the loop. Called directly, it could come before
    // g_main_loop_run has begun, be lost, and leave the join waiting forever.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // After the join no callback can run, so the registration, the connection and lock_ends_ can
    // be taken down without the mutex.
    thread_.join();
    if (registration_) g_dbus_connection_unregister_object(bus_, registration_);
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    for (int fd : lock_ends_) ::close(fd);
  }

  // An id of 0 means failure, so a nonzero one shows that the connection, the XML and the
  // registration succeeded.
  bool ok() const { return registration_ != 0; }
  const std::string& error() const { return error_; }

  void prepare_for_shutdown(bool starting) {
    g_dbus_connection_emit_signal(bus_, nullptr, kLogindPath, kLogindManager, "PrepareForShutdown",
                                  g_variant_new("(b)", starting), nullptr);
    // Emitting just queues the signal; the flush returns once it has been written out to the bus.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  std::vector<std::string> inhibits() const {
    std::lock_guard lock(mutex_);
    return inhibits_;
  }
  // Whether the client still holds lock number `n` (its end of the pipe is open).
  bool held(std::size_t n) const {
    int fd;
    {
      std::lock_guard lock(mutex_);
      // A lock that was never handed out also counts as not held, so a test should see held(n)
      // true before it waits for false.
      if (n >= lock_ends_.size()) return false;
      fd = lock_ends_[n];
    }
    pollfd p{fd, POLLIN, 0};
    // The zero timeout makes this a snapshot. Nothing is ever written to the pipe, so poll returns
    // 0 while a write end is open and 1 with a hang-up once the last one closes.
    return ::poll(&p, 1, 0) == 0;  // readable means end of file: released
  }

 private:
  static void on_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fake = static_cast<FakeLogind*>(self);
    const char *what, *who, *why, *mode;
    // The "&s" form borrows the strings from parameters, so they need no freeing but must be
    // copied to outlive the call.
    g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
    int ends[2];
    // The pipe is created only for Inhibit. O_CLOEXEC keeps a child process from inheriting an end
    // and holding the lock open after the client has let go.
    if (std::string(method) != "Inhibit" || ::pipe2(ends, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "no");
      return;
    }
    {
      // Recorded before the reply goes out, so a client that has its lock is already visible in
      // inhibits() and held().
      std::lock_guard lock(fake->mutex_);
      fake->inhibits_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      fake->lock_ends_.push_back(ends[0]);
    }
    GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);  // takes the write end
    // The 0 is the position in fds, not a descriptor number.
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
    // Gives up the fake's share of the list. Its copy of the write end must close with the reply,
    // or the client's release would never show as end of file.
    g_object_unref(fds);
  }

  GMainContext* context_;
  GMainLoop* loop_;
  GDBusConnection* bus_ = nullptr;
  unsigned registration_ = 0;
  std::string error_;
  std::thread thread_;
  // Guards the two vectors below. They grow together, so entry n of each belongs to the same
  // Inhibit call.
  mutable std::mutex mutex_;
  std::vector<std::string> inhibits_;
  std::vector<int> lock_ends_;
};

// Blocks in query() until the test lets it return; remembers the calling thread's name.
class Listener final : public SessionEndListener {
 public:
  void query() override {
    // Linux thread names take at most 16 bytes with the terminator, so the buffer is large enough.
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::unique_lock lock(mutex_);
    ++queries_;
    thread_name_ = name;
    changed_.notify_all();
    // The wait gives up the mutex, so queries() and thread_name() work while the save is
    // "running". released_ is never reset: after release(), later queries return at once.
    changed_.wait(lock, [this] { return released_; });
  }
  void ended() override {}
  void cancelled() override {
    std::lock_guard lock(mutex_);
    ++cancels_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int queries() {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::string thread_name() {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  int queries_ = 0;
  int cancels_ = 0;
  std::string thread_name_;
};

// Follows one lock through a shutdown and a second through a cancelled one. The listener's blocked
// query() stands for the save, which lets the test look at the lock in the middle of it.
TEST(LogindSessionEnd, HoldsADelayLockAndReleasesItWhenTheSaveIsDone) {
  test::PrivateSessionBus bus;
  ASSERT_TRUE(bus.ok());
  const std::string address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  FakeLogind logind(address);
  ASSERT_TRUE(logind.ok()) << logind.error();
  // Declared before the watch so that it is destroyed after it.
  Listener listener;
  LogindSessionEnd watch(address);
  ASSERT_TRUE(watch.start(listener));
  ASSERT_TRUE(eventually([&] { return watch.holding(); }, std::chrono::seconds(30)));
  // The whole list is compared, so a second Inhibit call at this point would fail the test too.
  ASSERT_EQ(logind.inhibits(), std::vector<std::string>{"shutdown|Fenlo|Saving your recording and notes|delay"});
  EXPECT_TRUE(logind.held(0));

  logind.prepare_for_shutdown(true);
  ASSERT_TRUE(eventually([&] { return listener.queries() == 1; }, std::chrono::seconds(30)));
  EXPECT_EQ(listener.thread_name(), "session-end");
  EXPECT_TRUE(logind.held(0)) << "held while the save runs";
  listener.release();
  ASSERT_TRUE(eventually([&] { return !logind.held(0); }, std::chrono::seconds(30))) << "released once saved";

  // A called-off shutdown: the listener hears a cancel and the lock is taken again.
  logind.prepare_for_shutdown(false);
  ASSERT_TRUE(eventually([&] { return listener.cancels() == 1; }, std::chrono::seconds(30)));
  // One call came from the start and one from the cancel, so the new lock has index 1.
  ASSERT_TRUE(eventually([&] { return logind.inhibits().size() == 2; }, std::chrono::seconds(30)));
  EXPECT_TRUE(logind.held(1));
  EXPECT_TRUE(eventually([&] { return watch.holding(); }, std::chrono::seconds(30)));

  watch.stop();
  // Checked without polling: the lock must be gone by the time stop() returns.
  EXPECT_FALSE(logind.held(1)) << "stopping the watch lets go of the lock";
}

// A missing bus or a missing logind is not a failed start: start() still returns true, and
// holding() tells that there is no lock.
TEST(LogindSessionEnd, WithoutABusOrALogindThereIsNothingToWatch) {
  Listener listener;
  LogindSessionEnd no_bus("unix:path=/nonexistent/fenlo-no-bus");
  EXPECT_TRUE(no_bus.start(listener));
  EXPECT_FALSE(no_bus.holding());

  test::PrivateSessionBus bus;  // a bus where nobody plays logind
  ASSERT_TRUE(bus.ok());
  LogindSessionEnd no_logind(std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS")));
  EXPECT_TRUE(no_logind.start(listener));
  EXPECT_FALSE(no_logind.holding());
  no_logind.stop();
}

// The threads of this process named "session-end" (GLib's own threads started from it carry the
// name too until they name themselves).
int session_end_threads() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end during the walk. Its file then gives an empty name, which is not counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "session-end") ++count;
  }
  return count;
}

// A bus that takes the connection and never answers: the watch's thread is stuck connecting when
// it is stopped. The stop gives up on it within its bound; the thread, left with what it owns,
// ends once the bus goes away.
TEST(LogindSessionEnd, AStopGivesUpOnAThreadStuckConnecting) {
  test::TempDir dir;
  const auto path = dir.path() / "silent-bus";
  int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that strcpy has room for the terminating NUL.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The kernel completes connections to a listening socket without an accept, so the client
  // connects and then waits for an answer that never comes.
  ASSERT_EQ(::listen(silent, 4), 0);

  Listener listener;
  auto clock = std::make_shared<FakeClock>();
  auto watch = std::make_unique<LogindSessionEnd>("unix:path=" + path.string(), clock);
  ASSERT_TRUE(watch->start(listener));
  ASSERT_TRUE(eventually([] { return session_end_threads() >= 1; }));
  // stop() blocks on the fake clock, so it runs on another thread while this one moves the time.
  auto stopped = std::async(std::launch::async, [&] { watch->stop(); });
  // The clock may move only once the stop is sleeping. Advanced earlier, the time would pass
  // before the wait began and the stop would not wake.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(LogindSessionEnd::kStopJoin);
  ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  watch.reset();
  // At least one rather than exactly one, since GLib's threads may carry the name as well.
  EXPECT_GE(session_end_threads(), 1) << "still connecting, detached";

  ::close(silent);  // the pending connection is refused: the thread gives up and ends
  EXPECT_TRUE(eventually([] { return session_end_threads() == 0; }, std::chrono::seconds(30)));
  EXPECT_EQ(listener.queries(), 0);
}

}  // namespace
}  // namespace fenlo::platform::linux
