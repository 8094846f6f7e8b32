// The waits and the resend round of a live session's end: waiting a bounded time for sends in
// flight to settle, and one round that resends the pending audio batches (at most 16, four at a
// time) and settles them. The finalization repeats the round within its window; the live
// sender runs the same round on its own schedule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/clock.hpp"
#include "meeting/live/audio_resend.hpp"
#include "meeting/live/session.hpp"
#include "meeting/live/signals.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::live {

inline constexpr std::size_t kBatchesPerRound = 16;

// What one round achieved, in the order a caller tests: nothing was pending; at least one batch
// was acknowledged; none was (or the session waits for a new sign-in); live audio ended.
enum class DrainRound : int { nothing_pending = 0, acknowledged = 1, no_progress = 2, live_audio_stopped = 3 };

// Raises `wake` once `deadline` of `clock` has come, sleeping on `blocking`; the destructor
// calls it off (the sleeper returns at once).
class DeadlineAlarm {
 public:
  DeadlineAlarm(Clock& clock, Clock::Instant deadline, boost::asio::any_io_executor blocking,
                std::shared_ptr<live::WakeSignal> wake);
  ~DeadlineAlarm();
  DeadlineAlarm(const DeadlineAlarm&) = delete;
  DeadlineAlarm& operator=(const DeadlineAlarm&) = delete;

 private:
  std::stop_source stop_;
};

// True as soon as `counter` reads 0, false when `deadline` passes first. Each pass registers
// for the next raise of `settled` before it reads the counter, so no raise is lost between.
boost::asio::awaitable<bool> wait_for_drain_until(Clock& clock, boost::asio::any_io_executor blocking,
                                                  const std::atomic<std::uint32_t>& counter,
                                                  live::SettleSignal& settled, Clock::Instant deadline);

// One round, reported to `done` after every batch it took was settled, `audio_sends_in_flight`
// was given back and `batches_settled` raised (that part runs whatever the caller does
// meanwhile, so a caller that stops waiting leaves no batch in flight).
void start_audio_drain_round(boost::asio::any_io_executor blocking, std::shared_ptr<LiveSession> live,
                             store::RecordingStore& store, std::function<void(DrainRound)> done);

boost::asio::awaitable<DrainRound> drain_audio_batches(boost::asio::any_io_executor blocking,
                                                       std::shared_ptr<LiveSession> live, store::RecordingStore& store);
// The same, waiting at most until `deadline`: nothing when the time ran out first (the round
// still finishes and settles on its own).
boost::asio::awaitable<std::optional<DrainRound>> drain_audio_batches_until(Clock& clock, Clock::Instant deadline,
                                                                            boost::asio::any_io_executor blocking,
                                                                            std::shared_ptr<LiveSession> live,
                                                                            store::RecordingStore& store);

}  // namespace fenlo::meeting::live
