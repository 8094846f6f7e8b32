// The Windows form of the single-instance hold: a named pipe whose access list names the user
// alone. The first launch creates its first instance; a later launch finds it taken, checks that
// the process serving it is the same user's, lets it take the foreground, and writes its
// arguments (a 4-byte length, then the JSON text); the primary answers one byte once it parsed
// them. The primary checks the client's user in place of SO_PEERCRED.
#ifdef _WIN32
#include "desktop/single_instance.hpp"

#include <windows.h>
#include <sddl.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace fenlo::desktop {
namespace {

constexpr std::size_t kMaxMessage = 1 << 20;
constexpr DWORD kReadTimeoutMs = 2000;

std::string last_error_text() { return std::system_category().message(static_cast<int>(::GetLastError())); }

struct Handle {
  HANDLE h = nullptr;
  explicit Handle(HANDLE handle = nullptr) : h(handle) {}
  ~Handle() {
    if (h && h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool valid() const { return h && h != INVALID_HANDLE_VALUE; }
};

// The user SID of a process, as text ("S-1-5-21-...").
std::optional<std::wstring> process_user(HANDLE process) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  Handle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.h, TokenUser, nullptr, 0, &size);
  std::vector<std::uint8_t> buffer(size);
  if (size == 0 || !::GetTokenInformation(token.h, TokenUser, buffer.data(), size, &size)) return std::nullopt;
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
  std::wstring out(text);
  ::LocalFree(text);
  return out;
}

std::optional<std::wstring> own_user() { return process_user(::GetCurrentProcess()); }

bool same_user(DWORD pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return false;
  auto theirs = process_user(process.h);
  auto ours = own_user();
  return theirs && ours && *theirs == *ours;
}

// One overlapped transfer on `pipe`, waited for at most `timeout_ms` (or until `stop` is set).
bool transfer(HANDLE pipe, bool reading, void* data, DWORD size, DWORD timeout_ms, HANDLE stop = nullptr) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    Handle event(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED io{};
    io.hEvent = event.h;
    DWORD done = 0;
    BOOL ok = reading ? ::ReadFile(pipe, bytes, size, &done, &io) : ::WriteFile(pipe, bytes, size, &done, &io);
    if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
    if (!ok) {
      HANDLE waits[2] = {event.h, stop};
      DWORD w = ::WaitForMultipleObjects(stop ? 2 : 1, waits, FALSE, timeout_ms);
      if (w != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe, &io);
        ::GetOverlappedResult(pipe, &io, &done, TRUE);
        return false;
      }
      if (!::GetOverlappedResult(pipe, &io, &done, FALSE)) return false;
    }
    if (done == 0) return false;
    bytes += done;
    size -= done;
  }
  return true;
}

// Answers true when a running instance of the same user took the message.
bool hand_over(const std::wstring& name, const std::string& message) {
  if (!::WaitNamedPipeW(name.c_str(), kReadTimeoutMs)) return false;
  Handle pipe(::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!pipe.valid()) return false;
  ULONG server = 0;
  // The arguments may carry a file the user opened: they go only to the user's own process.
  if (!::GetNamedPipeServerProcessId(pipe.h, &server) || !same_user(server)) return false;
  // The primary brings its main window forward: Windows lets it only with this launch's consent.
  ::AllowSetForegroundWindow(server);
  const auto length = static_cast<std::uint32_t>(message.size());
  if (!transfer(pipe.h, false, const_cast<std::uint32_t*>(&length), sizeof length, kReadTimeoutMs)) return false;
  if (!transfer(pipe.h, false, const_cast<char*>(message.data()), length, kReadTimeoutMs)) return false;
  char ack = 0;
  return transfer(pipe.h, true, &ack, 1, kReadTimeoutMs) && ack == '1';
}

}  // namespace

std::filesystem::path default_instance_socket(const std::string& identifier) {
  auto user = own_user().value_or(L"unknown");
  return std::filesystem::path(L"\\\\.\\pipe\\" + std::filesystem::path(identifier).wstring() + L"-" + user);
}

Result<SingleInstance::Acquired> SingleInstance::acquire(const std::filesystem::path& socket_path,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd) {
  const std::string message = nlohmann::json{{"args", args}, {"cwd", cwd}}.dump();
  const std::wstring name = socket_path.wstring();
  auto user = own_user();
  if (!user) return fail(fmt::format("Could not read this process's user: {}", last_error_text()));
  // Full access for the user alone; nobody else may open, or create, the pipe.
  const std::wstring sddl = L"D:P(A;;GA;;;" + *user + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return fail(fmt::format("Could not describe the instance pipe's access: {}", last_error_text()));
  }
  std::unique_ptr<void, decltype(&::LocalFree)> descriptor_owner(descriptor, &::LocalFree);
  SECURITY_ATTRIBUTES security{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
  // Two rounds: a primary that is ending may refuse the hand-over, after which its pipe is gone.
  for (int attempt = 0; attempt < 2; ++attempt) {
    HANDLE pipe = ::CreateNamedPipeW(
        name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 4096, 4096, 0, &security);
    if (pipe != INVALID_HANDLE_VALUE) {
      return Acquired{std::unique_ptr<SingleInstance>(new SingleInstance(socket_path, pipe))};
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_PIPE_BUSY) {
      return fail(fmt::format("Could not create the instance pipe {}: {}", socket_path.string(),
                              std::system_category().message(static_cast<int>(err))));
    }
    if (hand_over(name, message)) return Acquired{nullptr};
  }
  return fail(fmt::format("Could not take over the instance pipe {}", socket_path.string()));
}

struct SingleInstance::Listener {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;
  OnSecondLaunch callback;

  ~Listener() {
    if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
    if (stop) ::CloseHandle(stop);
  }
  void serve();
  // One client's hand-over; answers the arguments when it was well formed.
  std::optional<std::pair<std::vector<std::string>, std::string>> read_hand_over();
};

SingleInstance::SingleInstance(std::filesystem::path path, void* pipe)
    : path_(std::move(path)), listener_(std::make_shared<Listener>()) {
  listener_->pipe = pipe;
  listener_->stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

SingleInstance::~SingleInstance() {
  if (thread_.started()) {
    ::SetEvent(listener_->stop);
    SystemClock clock;
    thread_.join_for(clock, std::chrono::seconds(3), *logger("fenlo_lib::desktop"), "The single-instance listener");
  }
}

void SingleInstance::listen(OnSecondLaunch callback) {
  listener_->callback = std::move(callback);
  thread_ = NamedThread("single-instance", nullptr, [listener = listener_](std::stop_token) { listener->serve(); });
}

std::optional<std::pair<std::vector<std::string>, std::string>> SingleInstance::Listener::read_hand_over() {
  std::uint32_t length = 0;
  if (!transfer(pipe, true, &length, sizeof length, kReadTimeoutMs, stop) || length > kMaxMessage) return std::nullopt;
  std::string text(length, '\0');
  if (length > 0 && !transfer(pipe, true, text.data(), length, kReadTimeoutMs, stop)) return std::nullopt;
  auto message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  try {
    return std::pair{message.at("args").get<std::vector<std::string>>(), message.at("cwd").get<std::string>()};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

void SingleInstance::Listener::serve() {
  auto log = logger("fenlo_lib::desktop");
  Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED io{};
    ::ResetEvent(connected.h);
    io.hEvent = connected.h;
    if (!::ConnectNamedPipe(pipe, &io)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_IO_PENDING) {
        HANDLE waits[2] = {connected.h, stop};
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIoEx(pipe, &io);
          DWORD ignored = 0;
          ::GetOverlappedResult(pipe, &io, &ignored, TRUE);
          return;
        }
      } else if (err != ERROR_PIPE_CONNECTED) {
        log->warn("[single-instance] the pipe stopped accepting launches: {}", last_error_text());
        return;
      }
    }
    ULONG client = 0;
    std::optional<std::pair<std::vector<std::string>, std::string>> handed;
    // Only the same user's launches may hand over arguments.
    if (::GetNamedPipeClientProcessId(pipe, &client) && same_user(client)) {
      handed = read_hand_over();
      if (handed) {
        char ack = '1';
        transfer(pipe, false, &ack, 1, kReadTimeoutMs, stop);
        ::FlushFileBuffers(pipe);
      } else {
        log->warn("[single-instance] ignored a malformed hand-over from a second launch");
      }
    }
    ::DisconnectNamedPipe(pipe);
    if (::WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    if (handed && callback) callback(std::move(handed->first), std::move(handed->second));
  }
}

}  // namespace fenlo::desktop
#endif  // _WIN32
