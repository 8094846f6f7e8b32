/*
 * Bounds the waits at the end of a live session and runs single resend rounds.
 * start_audio_drain_round marks idle batches as in flight under the lock and hands them to
 * resend_audio_batches, whose completion settles them and calls `done`. The two drain coroutines
 * wrap that callback: it stores the answer in a shared RoundResult and raises its wake signal.
 * Where there is a deadline, a DeadlineAlarm raises the same signal the work does, so one wait
 * covers both events and the loop tests the state again after waking.
 */
#include "meeting/live/drain.hpp"

#include <mutex>

#include <boost/asio/post.hpp>

namespace fenlo::meeting::live {

namespace {

// A round's answer, handed from the thread that settles to the coroutine that waits.
struct RoundResult {
  std::mutex mutex;
  std::optional<DrainRound> result;
  std::shared_ptr<live::WakeSignal> wake = std::make_shared<live::WakeSignal>();

  void set(DrainRound round) {
    {
      std::lock_guard lock(mutex);
      result = round;
    }
    // Raised after the result is stored and the lock released, so a coroutine it wakes finds the
    // answer there.
    wake->raise();
  }
  std::optional<DrainRound> get() {
    std::lock_guard lock(mutex);
    return result;
  }
};

}  // namespace

DeadlineAlarm::DeadlineAlarm(Clock& clock, Clock::Instant deadline, boost::asio::any_io_executor blocking,
                             std::shared_ptr<live::WakeSignal> wake) {
  // The task holds a copy of the token and its own share of `wake`, not `this`, so it may outlive
  // the alarm. `clock` is captured by reference and must live until the task ends.
  boost::asio::post(blocking, [&clock, deadline, token = stop_.get_token(), wake = std::move(wake)] {
    const auto left = deadline - clock.now();
    // A deadline already reached leaves zero or less, so the sleep is skipped and the signal
    // raised at once; a false answer from sleep_for ends the task without a raise.
    if (left > Clock::Duration::zero() && !clock.sleep_for(left, token)) return;
    if (!token.stop_requested()) wake->raise();
  });
}

DeadlineAlarm::~DeadlineAlarm() { stop_.request_stop(); }

boost::asio::awaitable<bool> wait_for_drain_until(Clock& clock, boost::asio::any_io_executor blocking,
                                                  const std::atomic<std::uint32_t>& counter,
                                                  live::SettleSignal& settled, Clock::Instant deadline) {
  auto wake = std::make_shared<live::WakeSignal>();
  DeadlineAlarm alarm(clock, deadline, blocking, wake);
  for (;;) {
    // The callback owns a share of `wake`, so a raise that comes after this coroutine has returned
    // still finds a live signal.
    settled.notify_after(settled.generation(), [wake] { wake->raise(); });
    // Tested before the clock, so a counter that is 0 when the deadline is reached still answers
    // true.
    if (counter.load() == 0) co_return true;
    if (clock.now() >= deadline) co_return false;
    co_await wake->wait();
  }
}

void start_audio_drain_round(boost::asio::any_io_executor blocking, std::shared_ptr<LiveSession> live,
                             store::RecordingStore& store, std::function<void(DrainRound)> done) {
  // The early exits call `done` on the calling thread, before this function returns.
  if (live->live_audio_stopped.load()) return done(DrainRound::live_audio_stopped);
  if (is_awaiting_sign_in(*live)) return done(DrainRound::no_progress);
  std::vector<BatchToResend> batches;
  {
    std::lock_guard lock(live->pending_batches_mutex);
    for (auto& [index, batch] : live->pending_batches) {
      // Batches in flight do not count towards the limit: with 20 pending and the first 3 in
      // flight, the round takes the 4th to the 19th.
      if (batches.size() == kBatchesPerRound) break;
      if (batch.in_flight) continue;
      // Set under the lock that chose the batch, so a second round running at the same time skips
      // it.
      batch.in_flight = true;
      batches.push_back({.chunk_index = index, .chunk_count = batch.chunk_count, .audio = batch.audio});
    }
  }
  if (batches.empty()) return done(DrainRound::nothing_pending);
  // Counts the whole round as one send, however many batches it took; the completion gives back
  // exactly this one.
  live->audio_sends_in_flight.fetch_add(1);
  resend_audio_batches(
      std::move(blocking), live, store, std::move(batches), kResendLimit,
      [live, done = std::move(done)](std::vector<ResendOutcome> outcomes) {
        bool stopped = false;
        bool acknowledged = false;
        for (const auto& outcome : outcomes) {
          const bool accepted = outcome.kind == ResendOutcome::Kind::accepted;
          settle_audio_batch(*live, outcome.chunk_index, accepted);
          acknowledged = acknowledged || accepted;
          stopped = stopped || outcome.kind == ResendOutcome::Kind::session_ended;
        }
        // Lowered before the raise, so a waiter that the raise wakes reads the new count.
        live->audio_sends_in_flight.fetch_sub(1);
        live->batches_settled.raise();
        // An ended session outranks progress: one accepted batch and one session_ended outcome
        // report live_audio_stopped.
        done(stopped ? DrainRound::live_audio_stopped
                     : acknowledged ? DrainRound::acknowledged : DrainRound::no_progress);
      });
}

boost::asio::awaitable<DrainRound> drain_audio_batches(boost::asio::any_io_executor blocking,
                                                       std::shared_ptr<LiveSession> live,
                                                       store::RecordingStore& store) {
  auto round = std::make_shared<RoundResult>();
  start_audio_drain_round(std::move(blocking), std::move(live), store, [round](DrainRound r) { round->set(r); });
  for (;;) {
    // Read before the first wait, because the round may already have answered inside
    // start_audio_drain_round.
    if (auto result = round->get()) co_return *result;
    co_await round->wake->wait();
  }
}

boost::asio::awaitable<std::optional<DrainRound>> drain_audio_batches_until(Clock& clock, Clock::Instant deadline,
                                                                            boost::asio::any_io_executor blocking,
                                                                            std::shared_ptr<LiveSession> live,
                                                                            store::RecordingStore& store) {
  auto round = std::make_shared<RoundResult>();
  DeadlineAlarm alarm(clock, deadline, blocking, round->wake);
  start_audio_drain_round(std::move(blocking), std::move(live), store, [round](DrainRound r) { round->set(r); });
  for (;;) {
    // The result is tested before the clock, so a round that has finished is reported even past
    // the deadline. After a nullopt the callback's share of `round` still gives the late answer a
    // place to go.
    if (auto result = round->get()) co_return result;
    if (clock.now() >= deadline) co_return std::nullopt;
    co_await round->wake->wait();
  }
}

}  // namespace fenlo::meeting::live
