// The quit's parts on the headless application with a fake clock and scripted neighbours: the
// recording session, its operations lock, the stop, the restart reservation and the update
// install. The test plays the main window's page through the handshake's commands.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/quit_flow.hpp"
#include "app/quit_handshake.hpp"
#include "app/session_end.hpp"
#include "base/one_shot.hpp"
#include "desktop/headless/headless.hpp"
#include "platform/fake/fake_session_end.hpp"
#include "support/waits.hpp"

namespace fenlo::test {

using app::QuitStopOutcome;
using desktop::headless::HeadlessApp;

// What the scripted stop does.
enum class StopScript { Succeeds, Fails, Throws, Hangs, SessionChanged };

class QuitRig {
 public:
  struct Unit {};

  QuitRig() {
    (void)app->create_window({.label = "main", .url = "/"});
  }
  ~QuitRig() {
    // A stop left hanging ends now, so no frame outlives the runtime.
    {
      std::lock_guard lock(mutex_);
      hanging_.clear();
    }
    runtime.shutdown(std::chrono::seconds(5));
  }

  // Scripting, before or while the flow runs.
  void set_session(std::optional<app::QuitRecordingView> s) {
    std::lock_guard lock(mutex_);
    session_ = std::move(s);
  }
  void set_lock_free(bool free) {
    std::lock_guard lock(mutex_);
    lock_free_ = free;
  }
  // The stops of the sessions, in call order; sessions not named succeed.
  void script_stop(std::string session_id, StopScript script) {
    std::lock_guard lock(mutex_);
    scripts_.emplace_back(std::move(session_id), script);
  }
  // When the operations lock is waited for: the session that a start began meanwhile.
  void on_lock_wait(std::optional<app::QuitRecordingView> started) {
    std::lock_guard lock(mutex_);
    after_lock_wait_ = std::move(started);
  }
  void refuse_reservation() {
    std::lock_guard lock(mutex_);
    reservation_refused_ = true;
  }
  void fail_install(std::string message) {
    std::lock_guard lock(mutex_);
    install_error_ = std::move(message);
  }
  // Lets a hanging stop end with success.
  void release_hanging_stops() {
    std::vector<OneShot<Unit>::Sender> senders;
    {
      std::lock_guard lock(mutex_);
      senders = std::move(hanging_);
      hanging_.clear();
    }
    for (auto& s : senders) s.send(Unit{});
  }

  // What happened.
  std::vector<std::string> marked() const {
    std::lock_guard lock(mutex_);
    return marked_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard lock(mutex_);
    return stops_;
  }
  int installs() const {
    std::lock_guard lock(mutex_);
    return installs_;
  }
  std::vector<std::uint64_t> ids_of(std::string_view event) const {
    std::vector<std::uint64_t> ids;
    for (const auto& e : app->events()) {
      if (e.event == event) ids.push_back(e.payload.get<std::uint64_t>());
    }
    return ids;
  }
  std::vector<std::uint64_t> requested() const { return ids_of(app::kQuitRequestedEvent); }
  std::vector<std::uint64_t> cancelled() const { return ids_of(app::kQuitCancelledEvent); }

  // Runs `coro` on the runtime; the future is ready when it has ended.
  template <typename T>
  std::future<T> run(boost::asio::awaitable<T> coro) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    runtime.spawn([](boost::asio::awaitable<T> c, std::shared_ptr<std::promise<T>> p) -> boost::asio::awaitable<void> {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(c);
        p->set_value();
      } else {
        p->set_value(co_await std::move(c));
      }
    }(std::move(coro), promise));
    return future;
  }

  // Drains the main thread's queue (dialog answers) until `done` holds, bounded in real time.
  template <typename Done>
  bool pump_until(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return eventually(
        [&] {
          app->run_pending();
          return done();
        },
        limit);
  }
  template <typename T>
  bool pump_until_ready(std::future<T>& f) {
    return pump_until([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }

  // The page of `main`: the commands as the dispatcher would hand them over.
  Result<void> acknowledge(std::uint64_t id, std::string_view window = "main") {
    return handshake.acknowledge_app_quit(window, id);
  }
  Result<void> complete(std::uint64_t id, bool ready, std::string_view window = "main") {
    return handshake.complete_app_quit(window, id, ready);
  }

  FakeClock clock;
  std::shared_ptr<HeadlessApp> app = HeadlessApp::create({}, {}, clock);
  Runtime runtime{nullptr, app.get(), clock};
  app::QuitHandshake handshake{app, runtime, [] {}};
  app::QuitFlow flow{app, runtime, handshake, peers()};
  platform::fake::SessionEndSource source;
  app::SessionEndWatcher watcher{runtime, flow, handshake, &source};

 private:
  app::QuitPeers peers() {
    app::QuitPeers p;
    p.texts = [] {
      return app::QuitTexts{.quit_title = "Quit?",
                            .quit_message = "confirm",
                            .quit_button = "Quit",
                            .cancel_button = "Cancel",
                            .quit_app_label = "Quit app",
                            .quit_recording_slow = "slow",
                            .quit_recording_failed = "failed",
                            .quit_notes_unsaved = "unsaved",
                            .quit_not_responding = "not responding",
                            .quit_anyway_button = "Quit anyway"};
    };
    p.read_recording_session = [this] {
      std::lock_guard lock(mutex_);
      return session_;
    };
    p.operations_lock_free = [this] {
      std::lock_guard lock(mutex_);
      return lock_free_;
    };
    p.wait_for_operations_lock = [this](Clock::Duration) -> boost::asio::awaitable<bool> {
      std::lock_guard lock(mutex_);
      // The start that held the lock is through: its session is now the current one.
      session_ = after_lock_wait_;
      lock_free_ = true;
      co_return true;
    };
    p.mark_automatic_upload = [this](const std::string& id) -> Result<void> {
      std::lock_guard lock(mutex_);
      marked_.push_back(id);
      return {};
    };
    p.stop_meeting_recording_session = [this](std::string id) -> boost::asio::awaitable<QuitStopOutcome> {
      StopScript script = StopScript::Succeeds;
      std::optional<OneShot<Unit>::Receiver> hang;
      {
        std::lock_guard lock(mutex_);
        stops_.push_back(id);
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it) {
          if (it->first == id) {
            script = it->second;
            scripts_.erase(it);
            break;
          }
        }
        if (script == StopScript::Hangs) {
          auto [sender, receiver] = OneShot<Unit>::make();
          hanging_.push_back(std::move(sender));
          hang.emplace(std::move(receiver));
        }
      }
      switch (script) {
        case StopScript::Succeeds:
          co_return std::optional<std::string>("meeting-1");
        case StopScript::Fails:
          co_return fail(std::string("recording could not be saved or synced"));
        case StopScript::Throws:
          throw std::runtime_error("boom");
        case StopScript::SessionChanged:
          co_return fail(std::string(app::kRecordingSessionChanged));
        case StopScript::Hangs:
          (void)co_await hang->receive(clock, std::nullopt, runtime.blocking_executor());
          co_return std::optional<std::string>("meeting-1");
      }
      co_return std::optional<std::string>();
    };
    p.reserve_restart = [this]() -> Result<void> {
      std::lock_guard lock(mutex_);
      if (reservation_refused_) return fail(std::string("recording or saving is in progress"));
      return {};
    };
    p.install_app_update = [this]() -> Result<std::optional<std::string>> {
      std::lock_guard lock(mutex_);
      ++installs_;
      if (install_error_) return fail(*install_error_);
      return std::optional<std::string>();
    };
    return p;
  }

  mutable std::mutex mutex_;
  std::optional<app::QuitRecordingView> session_;
  bool lock_free_ = true;
  std::vector<std::pair<std::string, StopScript>> scripts_;
  std::optional<app::QuitRecordingView> after_lock_wait_;
  bool reservation_refused_ = false;
  std::optional<std::string> install_error_;
  std::vector<std::string> marked_;
  std::vector<std::string> stops_;
  int installs_ = 0;
  std::vector<OneShot<Unit>::Sender> hanging_;
};

}  // namespace fenlo::test
