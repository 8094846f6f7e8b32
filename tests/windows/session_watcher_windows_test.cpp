// The session watcher window under Wine: the real end-of-session broadcast from
// `wineboot --end-session`, and the query, cancel and end messages sent to the window found by
// its class name, against a listener that records what it heard.
#include <gtest/gtest.h>

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows/session_watcher_windows.hpp"
#include "windows/test_window.hpp"

// Drives a running WindowsSessionEnd from outside, through its window, and checks what its
// listener hears. Each test starts the watcher with a RecordingListener, then sends session
// messages itself or lets wineboot do it, and compares the words the callbacks left behind, in
// order. The callbacks and the test thread share only that word list, which a mutex guards. Each
// test declares the listener before the watcher, so the listener outlives it even when a failed
// assertion returns early.
extern "C" __declspec(dllimport) HRESULT WINAPI GetThreadDescription(HANDLE thread, PWSTR* description);

namespace fenlo::platform::windows {
namespace {

using namespace std::chrono_literals;

class RecordingListener final : public SessionEndListener {
 public:
  explicit RecordingListener(std::chrono::milliseconds hold) : hold_(hold) {}
  // Leaves one entry on each side of the wait, so an answer sent before the save ended shows up as
  // a missing "saved". The lock is taken inside add() and not held while sleeping, so heard() can
  // be called meanwhile.
  void query() override {
    add("query");
    std::this_thread::sleep_for(hold_);  // the save
    add("saved");
  }
  void ended() override { add("ended"); }
  void cancelled() override { add("cancelled"); }
  // Returns a copy made under the lock, because a callback may append while the caller is still
  // comparing.
  std::vector<std::string> heard() {
    std::lock_guard lock(mutex_);
    return heard_;
  }

 private:
  void add(const char* what) {
    std::lock_guard lock(mutex_);
    heard_.push_back(what);
  }
  std::chrono::milliseconds hold_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

// The one constant serves as both class name and title. FindWindowW looks at top-level windows
// only, so nullptr means there is no such window, which is how the tests see that stop() took it
// down.
HWND watcher_window() { return FindWindowW(kSessionWatcherClass, kSessionWatcherClass); }

TEST(WindowsSessionEnd, HiddenTopLevelWindowOnItsOwnThread) {
  RecordingListener listener(0ms);
  WindowsSessionEnd watcher;
  ASSERT_TRUE(watcher.start(listener));
  EXPECT_FALSE(watcher.start(listener)) << "one watch per object";
  HWND window = watcher_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(IsWindowVisible(window));
  // Message-only windows do not receive broadcasts, so the end of the session would pass them by;
  // a top-level window has the desktop as its parent.
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow()) << "a top-level window, not message-only";
  DWORD thread = GetWindowThreadProcessId(window, nullptr);
  EXPECT_NE(thread, GetCurrentThreadId());
  if (HANDLE handle = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread)) {
    PWSTR name = nullptr;
    if (SUCCEEDED(GetThreadDescription(handle, &name)) && name) {
      EXPECT_EQ(std::wstring(name), L"session-end");
      // GetThreadDescription allocates the string and leaves it to the caller to free with
      // LocalFree.
      LocalFree(name);
    } else {
      std::printf("note: GetThreadDescription is not answered here; the thread name is unchecked\n");
    }
    CloseHandle(handle);
  }
  watcher.stop();
  // Looked up without any wait: the window has to be gone by the time stop() returns.
  EXPECT_EQ(watcher_window(), nullptr);
  EXPECT_TRUE(listener.heard().empty());
}

TEST(WindowsSessionEnd, QueryHoldsUntilSavedThenCancelAndEnd) {
  RecordingListener listener(300ms);
  WindowsSessionEnd watcher;
  ASSERT_TRUE(watcher.start(listener));
  HWND window = watcher_window();
  ASSERT_NE(window, nullptr);

  DWORD_PTR answer = 0;
  auto sent = std::chrono::steady_clock::now();
  // Blocks until the window's thread answers; after 10 s it returns 0, so a watcher that hangs
  // fails the test instead of stalling it.
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10'000, &answer));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 300ms) << "answered before the save";
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));
  EXPECT_EQ(listener.heard(), (std::vector<std::string>{"query", "saved"}));

  // Called off: normal running resumes; a second cancel without a query says nothing.
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 10'000, &answer));
  EXPECT_EQ(answer, 0u);
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, 0, SMTO_NORMAL, 10'000, &answer));
  EXPECT_EQ(listener.heard(), (std::vector<std::string>{"query", "saved", "cancelled"}));

  // A later end starts a fresh save, then the session ends.
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 10'000, &answer));
  ASSERT_TRUE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 10'000, &answer));
  EXPECT_EQ(answer, 0u);
  EXPECT_EQ(listener.heard(),
            (std::vector<std::string>{"query", "saved", "cancelled", "query", "saved", "ended"}));

  watcher.stop();
  EXPECT_EQ(watcher_window(), nullptr);
}

TEST(WindowsSessionEnd, WinebootEndSessionReachesTheWindow) {
  RecordingListener listener(200ms);
  WindowsSessionEnd watcher;
  ASSERT_TRUE(watcher.start(listener));

  wchar_t system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  // The path is quoted in case it holds spaces. CreateProcessW may write into the command line, so
  // it needs a mutable buffer and not a literal.
  std::wstring command = L"\"" + std::wstring(system, length) + L"\\wineboot.exe\" --end-session";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
    GTEST_SKIP() << "wineboot.exe could not be started (not under Wine?)";
  }
  DWORD waited = WaitForSingleObject(process.hProcess, 60'000);
  // Both handles are closed before the wait's result is asserted, so a timeout does not leak them.
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "wineboot --end-session did not finish within 60 s";
  // The exit of wineboot is not taken as proof that the last callback has run, so the list is
  // polled until it has three entries or 5 s have passed.
  ASSERT_TRUE(testing::pump_until([&] { return listener.heard().size() >= 3; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(listener.heard(), (std::vector<std::string>{"query", "saved", "ended"}));
  watcher.stop();
}

}  // namespace
}  // namespace fenlo::platform::windows
