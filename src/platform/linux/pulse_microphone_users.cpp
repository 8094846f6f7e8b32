#include "platform/linux/pulse_microphone_users.hpp"

#include <pulse/pulseaudio.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

namespace fenlo::platform::linux {
namespace {

constexpr auto kAnswerLimit = std::chrono::seconds(2);
constexpr auto kFirstRetryWait = std::chrono::seconds(2);
constexpr auto kLongestRetryWait = std::chrono::seconds(60);

// Where the server named by `server` (or the default one) would listen, when that can be told:
// "unix:" names the socket; the default is the per-user runtime folder unless the environment
// names a server elsewhere.
std::optional<std::filesystem::path> local_socket(const std::optional<std::string>& server) {
  if (server) {
    if (server->starts_with("unix:")) return std::filesystem::path(server->substr(5));
    if (server->starts_with("/")) return std::filesystem::path(*server);
    return std::nullopt;
  }
  if (const char* named = std::getenv("PULSE_SERVER"); named && *named) return local_socket(std::string(named));
  if (const char* runtime = std::getenv("PULSE_RUNTIME_PATH"); runtime && *runtime) {
    return std::filesystem::path(runtime) / "native";
  }
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    return std::filesystem::path(runtime) / "pulse" / "native";
  }
  return std::nullopt;
}

struct Output {
  std::uint32_t source = PA_INVALID_INDEX;
  bool corked = false;
  std::optional<std::uint32_t> pid;
  std::string binary;
};

struct Query {
  std::set<std::uint32_t> monitor_sources;
  std::vector<Output> outputs;
  bool done = false;
  bool failed = false;
};

}  // namespace

class PulseSession {
 public:
  PulseSession() : loop_(pa_mainloop_new()) {
    if (loop_) context_ = pa_context_new(pa_mainloop_get_api(loop_), "fenlo-microphone-users");
  }
  ~PulseSession() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  bool connect(const std::optional<std::string>& server) {
    if (!context_) return false;
    if (pa_context_connect(context_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return false;
    }
    return run_until([this] {
      auto state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    }) && pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool ok = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return ok;
  }

  // Whether a kept connection still stands. Nothing runs its loop between calls, so whatever the
  // server sent meanwhile (its hang-up above all) is taken in first.
  bool still_connected() {
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) return false;
    if (pa_mainloop_iterate(loop_, 0, nullptr) < 0) return false;
    return pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  pa_context* context() { return context_; }

 private:
  // Runs the loop until `ready`, for at most the answer limit: a stuck server must not stop the
  // polling thread that asks.
  template <typename Ready>
  bool run_until(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + kAnswerLimit;
    while (!ready()) {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return false;
      const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
      if (pa_mainloop_prepare(loop_, static_cast<int>(usec)) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0) {
        return false;
      }
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

namespace {

void collect_source(pa_context*, const pa_source_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol < 0) q->failed = true;
  if (eol != 0 || !info) return;
  if (info->monitor_of_sink != PA_INVALID_INDEX) q->monitor_sources.insert(info->index);
}

void collect_output(pa_context*, const pa_source_output_info* info, int eol, void* data) {
  auto* q = static_cast<Query*>(data);
  if (eol < 0) q->failed = true;
  if (eol != 0 || !info) return;
  Output out;
  out.source = info->source;
  out.corked = info->corked != 0;
  if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(pid, &end, 10);
    if (end && *end == '\0' && end != pid) out.pid = static_cast<std::uint32_t>(value);
  }
  if (const char* binary = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)) out.binary = binary;
  q->outputs.push_back(std::move(out));
}

std::string executable_of(const Output& out) {
  if (out.pid) {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/" + std::to_string(*out.pid) + "/exe", ec);
    if (!ec && !path.empty()) return path.string();
  }
  return out.binary;
}

bool ask(PulseSession& session, Query& query) {
  return session.finish(pa_context_get_source_info_list(session.context(), collect_source, &query)) &&
         session.finish(pa_context_get_source_output_info_list(session.context(), collect_output, &query)) &&
         !query.failed;
}

}  // namespace

PulseMicrophoneUsers::PulseMicrophoneUsers(std::optional<std::string> server, std::shared_ptr<Clock> clock)
    : server_(std::move(server)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      socket_(local_socket(server_)) {}

PulseMicrophoneUsers::~PulseMicrophoneUsers() = default;

std::unique_ptr<PulseSession> PulseMicrophoneUsers::take_session() {
  std::lock_guard lock(mutex_);
  if (idle_.empty()) return nullptr;
  auto session = std::move(idle_.back());
  idle_.pop_back();
  return session;
}

void PulseMicrophoneUsers::give_back(std::unique_ptr<PulseSession> session) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(session));
}

std::size_t PulseMicrophoneUsers::connections_opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::optional<PulseMicrophoneUsers::SocketStamp> PulseMicrophoneUsers::socket_stamp() const {
  struct stat info {};
  if (!socket_ || ::stat(socket_->c_str(), &info) != 0) return std::nullopt;
  return SocketStamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                     static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

bool PulseMicrophoneUsers::may_attempt() {
  const auto stamp = socket_stamp();
  std::lock_guard lock(mutex_);
  if (failures_ == 0 || clock_->now() >= retry_at_) return true;
  // A socket that appeared or was made anew since the failure is a server that (re)started.
  return stamp && stamp != socket_at_failure_;
}

void PulseMicrophoneUsers::attempted(bool reached) {
  const auto stamp = reached ? std::nullopt : socket_stamp();
  std::lock_guard lock(mutex_);
  ++opened_;
  if (reached) {
    failures_ = 0;
    return;
  }
  const auto wait = std::min<Clock::Duration>(kFirstRetryWait * (1LL << std::min(failures_, 6)), kLongestRetryWait);
  ++failures_;
  retry_at_ = clock_->now() + wait;
  socket_at_failure_ = stamp;
}

std::optional<std::vector<ConsentEntry>> PulseMicrophoneUsers::microphone_entries() {
  Query query;
  auto session = take_session();
  // A kept connection that has gone, or whose request fails (the server may have restarted since
  // the last call without the hang-up seen yet), is replaced by a fresh one at once: the answer is
  // then what a new connection would have given, and only a server that cannot be reached now
  // makes the read fail.
  if (session && !(session->still_connected() && ask(*session, query))) session.reset();
  if (!session) {
    if (!may_attempt()) return std::nullopt;
    query = Query{};
    session = std::make_unique<PulseSession>();
    const bool reached = session->connect(server_) && ask(*session, query);
    attempted(reached);
    if (!reached) return std::nullopt;
  }
  give_back(std::move(session));
  std::vector<ConsentEntry> entries;
  for (const auto& out : query.outputs) {
    if (out.corked || query.monitor_sources.contains(out.source)) continue;
    std::string path = executable_of(out);
    if (path.empty()) continue;
    // In use now: a start stamp and no stop, as the registry shows a running use.
    entries.push_back({ConsentEntry::Kind::Desktop, std::move(path), 1, 0});
  }
  return entries;
}

}  // namespace fenlo::platform::linux
