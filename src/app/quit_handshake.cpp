/*
 * Asks the page in `main` whether it is ready for the process to end and turns its reply, or its
 * silence, into an outcome. The waiting coroutine keeps the receiving ends of two one-shot
 * channels and puts the sending ends in the slot, where the two commands find them by request id
 * and send through them. The mutex guards that slot and is released before each wait, so the
 * commands can take it while the coroutine is suspended.
 */
#include "app/quit_handshake.hpp"

#include "base/log.hpp"

namespace fenlo::app {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::app_quit"); }

}  // namespace

QuitHandshake::QuitHandshake(desktop::AppPtr app, Runtime& runtime, std::function<void()> focus_main_window)
    : app_(std::move(app)), runtime_(runtime), focus_main_window_(std::move(focus_main_window)) {}

boost::asio::awaitable<QuitPreparationResult> QuitHandshake::prepare_frontend_for_quit(QuitPreparation record) {
  const std::uint64_t id = next_id_.fetch_add(1);
  if (!app_->get_window("main")) co_return QuitPreparationResult{QuitPreparationOutcome::Ready, id};

  auto [ack_sender, ack_receiver] = OneShot<Unit>::make();
  auto [done_sender, done_receiver] = OneShot<bool>::make();
  {
    // The slot is filled before the event goes out, so that even an immediate answer finds its
    // request.
    std::lock_guard lock(mutex_);
    // A request still waiting is dropped: its waiter sees its channels closed.
    slot_.emplace(Pending{id, std::move(ack_sender), std::move(done_sender)});
  }
  if (record.show_main_window && focus_main_window_) focus_main_window_();

  auto outcome = QuitPreparationOutcome::NoAnswer;
  bool acknowledged = false;
  if (app_->emit(kQuitRequestedEvent, desktop::json(id))) {
    // The two limits run one after the other: with `kUserQuit` that is up to 5 s for the
    // acknowledgement, then up to 120 s for the completion. A failed emit skips both waits and
    // leaves NoAnswer.
    acknowledged = co_await ack_receiver.receive(runtime_.clock(), record.acknowledge_timeout,
                                                 runtime_.blocking_executor()) != std::nullopt;
    if (acknowledged) {
      auto ready = co_await done_receiver.receive(runtime_.clock(), record.completion_timeout,
                                                  runtime_.blocking_executor());
      // An empty `ready` means time ran out or the channel closed, for instance because a later
      // request replaced this one; the outcome then stays NoAnswer.
      if (ready) outcome = *ready ? QuitPreparationOutcome::Ready : QuitPreparationOutcome::NotReady;
    }
  }
  {
    // Only this request's own entry is cleared: a later handshake that replaced it stays
    // answerable.
    std::lock_guard lock(mutex_);
    if (slot_ && slot_->id == id) slot_.reset();
  }
  if (outcome != QuitPreparationOutcome::Ready) {
    (void)app_->emit(kQuitCancelledEvent, desktop::json(id));
    if (outcome == QuitPreparationOutcome::NoAnswer) {
      log()->warn("[quit] frontend did not complete quit preparation (acknowledged={})", acknowledged);
    }
  }
  co_return QuitPreparationResult{outcome, id};
}

Result<void> QuitHandshake::acknowledge_app_quit(std::string_view window, std::uint64_t request_id) {
  if (window != "main") return fail(std::string(kOnlyMainAcknowledges));
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->id != request_id) return fail(std::string(kQuitRequestExpired));
  if (!slot_->acknowledge) return {};  // a repeated acknowledgement
  // Emptying the optional while the entry stays in the slot is what lets a second acknowledgement
  // succeed without sending again.
  auto sender = std::move(*slot_->acknowledge);
  slot_->acknowledge.reset();
  if (!sender.send(Unit{})) return fail(std::string(kQuitRequestExpired));
  return {};
}

Result<void> QuitHandshake::complete_app_quit(std::string_view window, std::uint64_t request_id, bool ready) {
  if (window != "main") return fail(std::string(kOnlyMainCompletes));
  std::lock_guard lock(mutex_);
  if (!slot_ || slot_->id != request_id) return fail(std::string(kQuitRequestExpired));
  // Taking the whole entry out makes completion a one-time step: a second call with the same id
  // finds no entry and gets the expired error.
  Pending pending = std::move(*slot_);
  slot_.reset();
  // Completing without acknowledging first is accepted.
  if (pending.acknowledge) (void)pending.acknowledge->send(Unit{});
  if (!pending.completion.send(ready)) return fail(std::string(kQuitRequestExpired));
  return {};
}

void QuitHandshake::cancel_app_quit(std::uint64_t request_id) {
  if (!app_->get_window("main")) return;
  (void)app_->emit(kQuitCancelledEvent, desktop::json(request_id));
}

std::optional<std::uint64_t> QuitHandshake::pending_request() const {
  std::lock_guard lock(mutex_);
  if (!slot_) return std::nullopt;
  return slot_->id;
}

}  // namespace fenlo::app
