#include "app/quit_flow.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <variant>

#include "base/log.hpp"

namespace fenlo::app {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::app_quit"); }

// What the stop task hands back: the stop's own outcome, or the text of the task's failure.
struct StopTaskFailure {
  std::string message;
};
using StopTaskResult = std::variant<QuitStopOutcome, StopTaskFailure>;

boost::asio::awaitable<void> run_stop_task(
    std::function<boost::asio::awaitable<QuitStopOutcome>(std::string)> stop, std::string session_id,
    OneShot<StopTaskResult>::Sender done) {
  try {
    auto outcome = co_await stop(std::move(session_id));
    done.send(StopTaskResult(std::move(outcome)));
  } catch (const std::exception& e) {
    done.send(StopTaskResult(StopTaskFailure{e.what()}));
  } catch (...) {
    done.send(StopTaskResult(StopTaskFailure{"unknown failure"}));
  }
}

long long whole_seconds(Clock::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

QuitFlow::QuitFlow(desktop::AppPtr app, Runtime& runtime, QuitHandshake& handshake, QuitPeers peers)
    : app_(std::move(app)), runtime_(runtime), handshake_(handshake), peers_(std::move(peers)) {}

void QuitFlow::confirm_quit() {
  // A confirmation already open, or a quit, restart or session-end save running.
  if (quit_in_progress_.exchange(true)) return;
  QuitTexts t = peers_.texts();
  app_->dialogs().confirm(t.quit_title, t.quit_message, t.quit_button, t.cancel_button, desktop::MessageKind::Warning,
                          [this](bool confirmed) { on_quit_confirmed(confirmed); });
}

void QuitFlow::on_quit_confirmed(bool confirmed) {
  if (!confirmed) {
    quit_in_progress_.store(false);
    return;
  }
  runtime_.spawn(run_quit());
}

boost::asio::awaitable<bool> QuitFlow::show_quit_dialog(std::string title, std::string message,
                                                        std::string confirm_label, std::string cancel_label) {
  auto [sender, receiver] = OneShot<bool>::make();
  auto answer = std::make_shared<OneShot<bool>::Sender>(std::move(sender));
  app_->dialogs().confirm(std::move(title), std::move(message), std::move(confirm_label), std::move(cancel_label),
                          desktop::MessageKind::Warning, [answer](bool confirmed) { answer->send(confirmed); });
  // A dialog that goes away unanswered (the application ending) counts as Cancel.
  auto confirmed = co_await receiver.receive(runtime_.clock(), std::nullopt, runtime_.blocking_executor());
  co_return confirmed.value_or(false);
}

void QuitFlow::show_error_dialog(std::string title, std::string message) {
  app_->dialogs().message(std::move(title), std::move(message), desktop::MessageKind::Error, {});
}

boost::asio::awaitable<RecordingFinishOutcome> QuitFlow::finish_recording_for_quit(Clock::Duration limit) {
  Clock& clock = runtime_.clock();
  const auto deadline = clock.now() + limit;
  auto copy = peers_.read_recording_session();
  if (!copy) co_return RecordingFinishOutcome::Finished;
  auto again = peers_.read_recording_session();
  if ((!again || !again->recording) && peers_.operations_lock_free()) co_return RecordingFinishOutcome::Finished;

  // A start that took the lock after the copied session had ended is met once: its recording is
  // stopped as well.
  bool met_a_start = false;
  while (true) {
    // The mark comes first: whatever happens next, the next start uploads the recording.
    if (auto marked = peers_.mark_automatic_upload(copy->session_id); !marked) {
      log()->warn("[quit] recording could not be marked for automatic upload: {}", marked.error());
    }
    auto [sender, receiver] = OneShot<StopTaskResult>::make();
    // The stop is not cancelled when the wait gives up: it goes on in the background.
    runtime_.spawn(run_stop_task(peers_.stop_meeting_recording_session, copy->session_id, std::move(sender)));
    auto left = std::max(deadline - clock.now(), Clock::Duration::zero());
    auto result = co_await receiver.receive(clock, left, runtime_.blocking_executor());
    if (!result && receiver.sender_dropped()) result = StopTaskResult(StopTaskFailure{"the stop task was cancelled"});
    if (!result) {
      log()->warn("[quit] recording was not finalized within {}s", whole_seconds(limit));
      co_return RecordingFinishOutcome::TimedOut;
    }
    if (auto* failure = std::get_if<StopTaskFailure>(&*result)) {
      log()->error("[quit] recording stop task failed: {}", failure->message);
      co_return RecordingFinishOutcome::Failed;
    }
    auto& outcome = std::get<QuitStopOutcome>(*result);
    if (outcome) co_return RecordingFinishOutcome::Finished;
    if (outcome.error() != kRecordingSessionChanged || met_a_start) {
      log()->error("[quit] recording could not be finalized: {}", outcome.error());
      co_return RecordingFinishOutcome::Failed;
    }
    // The copied session had already finished and a start held the lock: once the start is
    // through, a recording it began is stopped too.
    met_a_start = true;
    left = std::max(deadline - clock.now(), Clock::Duration::zero());
    if (!co_await peers_.wait_for_operations_lock(left)) {
      log()->warn("[quit] recording was not finalized within {}s", whole_seconds(limit));
      co_return RecordingFinishOutcome::TimedOut;
    }
    auto now = peers_.read_recording_session();
    if (!now || !now->recording || now->session_id == copy->session_id) co_return RecordingFinishOutcome::Finished;
    copy = std::move(now);
  }
}

boost::asio::awaitable<Result<std::optional<std::string>>> QuitFlow::install_pending_update() {
  // Named before the await: GCC 12 destroys an owning temporary lambda of a co_await twice.
  auto install = [install = peers_.install_app_update]() -> Result<std::optional<std::string>> {
    if (!install) return std::optional<std::string>();
    return install();
  };
  try {
    co_return co_await runtime_.run_blocking(std::move(install));
  } catch (const std::exception& e) {
    co_return fail(std::string(e.what()));
  }
}

boost::asio::awaitable<void> QuitFlow::run_quit() {
  const QuitTexts t = peers_.texts();
  auto give_up = [this] { quit_in_progress_.store(false); };

  switch (co_await finish_recording_for_quit(kUserQuit.recording_wait)) {
    case RecordingFinishOutcome::Finished:
      break;
    case RecordingFinishOutcome::TimedOut:
      if (!co_await show_quit_dialog(t.quit_title, t.quit_recording_slow, t.quit_anyway_button, t.cancel_button)) {
        give_up();
        co_return;
      }
      break;
    case RecordingFinishOutcome::Failed:
      show_error_dialog(t.quit_app_label, t.quit_recording_failed);
      give_up();
      co_return;
  }

  auto prepared = co_await handshake_.prepare_frontend_for_quit(kUserQuit);
  if (prepared.outcome != QuitPreparationOutcome::Ready) {
    const auto& message =
        prepared.outcome == QuitPreparationOutcome::NotReady ? t.quit_notes_unsaved : t.quit_not_responding;
    if (!co_await show_quit_dialog(t.quit_title, message, t.quit_anyway_button, t.cancel_button)) {
      handshake_.cancel_app_quit(prepared.request_id);
      give_up();
      co_return;
    }
  }

  // A refused reservation (something still runs) skips the install; the quit goes on.
  if (peers_.reserve_restart && peers_.reserve_restart()) {
    if (auto installed = co_await install_pending_update(); !installed) {
      log()->error("[quit] update could not be installed: {}", installed.error());
    }
  }
  app_->exit(0);
}

}  // namespace fenlo::app
