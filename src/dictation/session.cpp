/*
 * Keeps the records of the running dictation session and takes down what that session started. The
 * records have no lock: they are touched only on the sequence, either by jobs passed to it or by
 * accessors that assert they run there. Stopping the recorder and joining the capture thread can
 * block, so stop_dictation_session and the join are meant for threads outside the sequence.
 * StatusCell stands apart from this and carries the stream start's status between threads with its
 * own mutex and condition variable. Stops and resets name their session, so that a late one does
 * not disturb the records of a newer dictation.
 */
#include "dictation/session.hpp"

#include <cassert>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }

}  // namespace

std::string_view log_name(StreamStartStatus status) {
  switch (status) {
    case StreamStartStatus::Pending: return "Pending";
    case StreamStartStatus::Ready: return "Ready";
    case StreamStartStatus::Failed: return "Failed";
  }
  // Reached only by a value outside the enum.
  return "Pending";
}

std::pair<StatusCell::Writer, StatusCell::Receiver> StatusCell::create() {
  auto state = std::make_shared<State>();
  return {Writer(state), Receiver(state)};
}

StatusCell::Writer::~Writer() {
  // A moved-from writer has no state and must not close the cell, which now belongs to the writer
  // it was moved into.
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Part of the condition in wait_changed, so a waiting receiver wakes at once instead of
    // sitting out its limit.
    state_->writer_alive = false;
  }
  state_->changed.notify_all();
}

void StatusCell::Writer::set(StreamStartStatus value) {
  {
    std::lock_guard lock(state_->mutex);
    // Value and version stay untouched here, so a receiver made later would not see this value.
    if (state_->receivers == 0) return;
    state_->value = value;
    // Counts writes, not differences: setting the same value again still reports a change.
    ++state_->version;
  }
  state_->changed.notify_all();
}

StatusCell::Receiver::Receiver(std::shared_ptr<State> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  // Starts at the present version, so wait_changed reports only later writes; a value set earlier
  // is read through current.
  seen_ = state_->version;
}

StatusCell::Receiver::~Receiver() {
  // The move constructor passes on the state without raising the count, so a moved-from receiver
  // must not lower it.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->receivers;
}

StreamStartStatus StatusCell::Receiver::current() {
  std::lock_guard lock(state_->mutex);
  // Marks the value as seen, so a following wait_changed does not report it again.
  seen_ = state_->version;
  return state_->value;
}

bool StatusCell::Receiver::writer_gone() {
  std::lock_guard lock(state_->mutex);
  return !state_->writer_alive;
}

std::optional<StreamStartStatus> StatusCell::Receiver::wait_changed(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, limit,
                           [&] { return state_->version != seen_ || !state_->writer_alive; });
  // The version decides, not the writer, so a last value set just before the writer went is still
  // delivered. With version 1 and seen 0 the value is returned; the next call finds 1 and 1 with
  // the writer gone and answers none without waiting. Several writes between two calls arrive as
  // the latest one only.
  if (state_->version == seen_) return std::nullopt;
  seen_ = state_->version;
  return state_->value;
}

DictationSession::DictationSession(desktop::App& app, DictationRecords& records,
                                   audio::AudioRecorder& recorder, DictationOverlay& overlay,
                                   app::TrayStateSink& tray,
                                   std::function<void()> shutdown_dictation_stream, Clock& clock,
                                   boost::asio::any_io_executor runtime)
    : app_(app), records_(records), recorder_(recorder), overlay_(overlay), tray_(tray),
      shutdown_dictation_stream_(std::move(shutdown_dictation_stream)), clock_(clock),
      sequence_(boost::asio::make_strand(std::move(runtime))) {
  records_.manager.attach_sequence(sequence_);
}

DictationSession::~DictationSession() { records_.manager.detach_sequence(); }

void DictationSession::set_session_account(SessionAccount account) {
  run_or_post([this, account = std::move(account)]() mutable { account_ = std::move(account); });
}

const SessionAccount& DictationSession::session_account() const {
  assert(on_sequence());
  return account_;
}

AudioFeederCursor& DictationSession::cursor() {
  assert(on_sequence());
  return cursor_;
}

std::uint64_t DictationSession::stream_wanted_session() const {
  assert(on_sequence());
  return stream_wanted_session_;
}

bool DictationSession::release_stream_wanted(std::uint64_t session) {
  assert(on_sequence());
  // Zero stands for no stream wanted. When a newer session has replaced the id, the older one gets
  // false and the newer id stays.
  if (stream_wanted_session_ != session) return false;
  stream_wanted_session_ = 0;
  return true;
}

void DictationSession::park_notice(PendingNotice notice) {
  run_or_post([this, notice = std::move(notice)]() mutable { notice_ = std::move(notice); });
}

void DictationSession::drop_notice() {
  run_or_post([this] { notice_.reset(); });
}

void DictationSession::take_notice(std::function<void(PendingNotice)> show) {
  run_or_post([this, show = std::move(show)] {
    if (!notice_) return;
    auto notice = std::move(*notice_);
    // Emptied before the call, because show runs on the sequence: a notice it parks is stored at
    // once and would be erased by a later reset.
    notice_.reset();
    show(std::move(notice));
  });
}

void DictationSession::view(std::function<void(FeederView)> answer) {
  // Posted even from the sequence itself, unlike run_or_post, so the reading comes after the jobs
  // already queued.
  boost::asio::post(sequence_, [this, answer = std::move(answer)] {
    std::optional<std::uint64_t> task;
    if (stream_task_) task = stream_task_->session_id;
    answer(FeederView{cursor_.session_id, cursor_.sent_position, cursor_.stopped, stream_wanted_session_, task,
                      account_});
  });
}

void DictationSession::begin_feeder(std::uint64_t session, std::optional<audio::RecordedChunks> chunks) {
  auto shared = std::make_shared<std::optional<audio::RecordedChunks>>(std::move(chunks));
  run_or_post([this, session, shared] {
    // Set together in one job, so no feeder tick can pair the new session with the old position or
    // the old stop flag.
    cursor_.session_id = session;
    cursor_.sent_position = 0;
    cursor_.stopped = false;
    cursor_.chunks = std::move(*shared);
    stream_wanted_session_ = session;
  });
}

void DictationSession::stop_session_records(std::uint64_t session, bool abort) {
  assert(on_sequence());
  if (auto task = take_stream_task_for(session)) {
    // Without abort the stream start is left to run on, and only its entry is given up.
    if (abort && task->abort) task->abort();
  }  // the status receiver and the task handle are dropped here
  // A stream start that installed just before this job ran is shut down here: it was posted
  // before this job, and once the id is cleared no later one installs.
  if (release_stream_wanted(session) && shutdown_dictation_stream_) shutdown_dictation_stream_();
  // A newer session's cursor is left running. If session 5 has begun when the stop for 4 arrives,
  // neither the wanted id nor the cursor matches, and 5 keeps both.
  if (cursor_.session_id == session) {
    cursor_.stopped = true;
    cursor_.chunks.reset();
  }
}

void DictationSession::store_stream_task(DictationStreamTask task) {
  // The entry can be moved but not copied; the shared holder keeps the job itself copyable.
  auto shared = std::make_shared<std::optional<DictationStreamTask>>(std::move(task));
  run_or_post([this, shared] {
    // Cleared and rebuilt rather than assigned, because the receiver inside the entry has no move
    // assignment.
    stream_task_.reset();
    stream_task_.emplace(std::move(**shared));
    shared->reset();
  });
}

std::optional<DictationStreamTask> DictationSession::take_stream_task_for(std::uint64_t session) {
  assert(on_sequence());
  if (!stream_task_ || stream_task_->session_id != session) return std::nullopt;
  std::optional<DictationStreamTask> out;
  out.emplace(std::move(*stream_task_));
  // A moved-from entry would still sit in the slot with its session id, and a second take would
  // match it.
  stream_task_.reset();
  return out;
}

void DictationSession::stop_dictation_session(std::uint64_t session, bool abort) {
  // On the sequence, the device stop below would hold up every queued job, feeder ticks included.
  assert(!on_sequence());
  // Only posted, not waited for, so the devices may already be stopping before the records are
  // cleared.
  run_or_post([this, session, abort] { stop_session_records(session, abort); });
  stop_session_devices();
}

void DictationSession::stop_unopened_session(std::uint64_t session) {
  stop_session_records(session, true);
  if (shutdown_dictation_stream_) shutdown_dictation_stream_();
  records_.context_capture_thread.retire_current();
}

void DictationSession::stop_session_devices() {
  // The recorder bounds its own wait for its thread.
  if (recorder_.is_recording()) (void)recorder_.stop_recording();

  // This may be the second call within one stop, as stop_session_records makes one when the
  // session still wanted its stream, so the callback has to accept a repeat.
  if (shutdown_dictation_stream_) shutdown_dictation_stream_();

  // Not waited for here, but kept: the thread reads the dictation's records until it ends.
  records_.context_capture_thread.retire_current();
}

boost::asio::awaitable<void> DictationSession::stop_dictation_session_on(
    boost::asio::any_io_executor blocking_pool, std::uint64_t session, bool abort) {
  co_await boost::asio::co_spawn(
      blocking_pool,
      [this, session, abort]() -> boost::asio::awaitable<void> {
        stop_dictation_session(session, abort);
        co_return;
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<void> DictationSession::join_context_capture_thread_on(
    boost::asio::any_io_executor blocking_pool) {
  co_await boost::asio::co_spawn(
      blocking_pool,
      [this]() -> boost::asio::awaitable<void> {
        join_context_capture_thread();
        co_return;
      },
      boost::asio::use_awaitable);
}

void DictationSession::reset_dictation_to_idle(std::uint64_t session) {
  assert(on_sequence());
  // Refused when the session is no longer current; the tray, the status and the overlay then
  // belong to a newer dictation and stay as they are.
  if (!records_.manager.set_dictation_state_for_session(session, DictationState::Idle)) return;
  tray_.set_tray_state(app::TrayState::Idle);
  (void)app_.emit(kStateChangedEvent, to_json(DictationStatus{}));
  // An alert on screen stays, so that the reset after a failed dictation does not take its message
  // away. Otherwise the pill is hidden.
  if (!records_.overlay_alert_active.load()) overlay_.hide_dictation_overlay();
}

boost::asio::awaitable<void> DictationSession::reset_dictation_to_idle_on_sequence(std::uint64_t session) {
  auto resetting = run_on_sequence([this, session] {
    reset_dictation_to_idle(session);
    return 0;
  });
  (void)co_await std::move(resetting);
}

void DictationSession::join_context_capture_thread() {
  // Taking the handle empties the slot, so a second call finds nothing to wait for. This call then
  // owns the thread and has to join it or hand it back through retire.
  auto handle = records_.context_capture_thread.take();
  if (!handle) return;
  if (!handle->started()) return;
  const auto started = clock_.now();
  // The thread is polled every 20 ms for up to 3000 ms, so one that ends after 50 ms is noticed at
  // about 60 ms.
  const auto deadline = started + kJoinTimeout;
  while (!handle->finished() && clock_.now() < deadline) clock_.sleep_for(kJoinPoll);
  // Asks once more after the loop, so a thread that finished just as the time ran out is still
  // joined.
  if (handle->join_if_finished()) {
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
    log()->info("Context capture thread joined in {}ms", waited);
  } else {
    // The thread checks its session before it stores anything, so the completion can go on
    // without it; it is kept for the join at quit.
    log()->warn("[dictation] context capture thread did not stop in time; detaching it");
    records_.context_capture_thread.retire(std::move(*handle));
  }
}

}  // namespace fenlo::dictation
