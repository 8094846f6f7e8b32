// The quit handshake with the main window: before the process quits or restarts, the page in
// `main` gets a bounded chance to save what only it holds (the meeting notes). The core announces
// a request with a numeric id; the page acknowledges at once and later completes with whether
// everything was saved. Without an answer in time the caller decides (ask the user, go on, give
// up). One request is outstanding at a time, in one slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "base/one_shot.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "desktop/desktop.hpp"

namespace fenlo::app {

inline constexpr std::string_view kQuitRequestedEvent = "app-quit-requested";
inline constexpr std::string_view kQuitCancelledEvent = "app-quit-cancelled";
inline constexpr std::string_view kOnlyMainAcknowledges = "Only the main window can acknowledge quit preparation";
inline constexpr std::string_view kOnlyMainCompletes = "Only the main window can complete quit preparation";
inline constexpr std::string_view kQuitRequestExpired = "Quit request expired";

// How long each step of one kind of quit may take.
struct QuitPreparation {
  // What the flow lets the recording's finish take before the handshake (the flow reads it).
  Clock::Duration recording_wait;
  Clock::Duration acknowledge_timeout;
  // Counted from the acknowledgement.
  Clock::Duration completion_timeout;
  // Bring `main` forward before asking.
  bool show_main_window;
};

using namespace std::chrono_literals;
inline constexpr QuitPreparation kUserQuit{60s, 5s, 120s, true};
inline constexpr QuitPreparation kQuietRestart{0s, 5s, 60s, false};
// The session end is held off for 20 s in all: the recording gets at most what is left of them
// after the handshake's 2 + 6 s and a 1 s margin.
inline constexpr QuitPreparation kSessionEnd{11s, 2s, 6s, false};

enum class QuitPreparationOutcome { Ready, NotReady, NoAnswer };

struct QuitPreparationResult {
  QuitPreparationOutcome outcome;
  std::uint64_t request_id;
};

class QuitHandshake {
 public:
  // `focus_main_window` brings `main` forward (its outcome is not awaited).
  QuitHandshake(desktop::AppPtr app, Runtime& runtime, std::function<void()> focus_main_window);

  // Runs inside the caller's task. Without a `main` window the answer is Ready at once and
  // nothing is sent.
  boost::asio::awaitable<QuitPreparationResult> prepare_frontend_for_quit(QuitPreparation record);

  // The two commands, answered only to the window labelled exactly "main".
  Result<void> acknowledge_app_quit(std::string_view window, std::uint64_t request_id);
  Result<void> complete_app_quit(std::string_view window, std::uint64_t request_id, bool ready);

  // Tells the pages that request `request_id` will not be carried out; the slot is left alone.
  void cancel_app_quit(std::uint64_t request_id);

  // The id of the request in the slot, if any.
  std::optional<std::uint64_t> pending_request() const;

 private:
  struct Unit {};
  struct Pending {
    std::uint64_t id;
    std::optional<OneShot<Unit>::Sender> acknowledge;
    OneShot<bool>::Sender completion;
  };

  desktop::AppPtr app_;
  Runtime& runtime_;
  std::function<void()> focus_main_window_;
  std::atomic<std::uint64_t> next_id_{1};
  mutable std::mutex mutex_;
  std::optional<Pending> slot_;
};

}  // namespace fenlo::app
