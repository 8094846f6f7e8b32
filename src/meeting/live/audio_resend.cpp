/*
 * Resends pending batches with a bounded number of requests at once and collects one outcome for
 * each. Callers pass a list to resend_audio_batches, which starts runs up to the limit; each
 * finished run records its outcome and starts the next, and the last one delivers them all. The
 * runs share one set object, kept alive by the tasks that still hold it. Outcomes only report what
 * happened: a resend leaves the pending map alone, and settle_audio_batch is the separate step
 * that updates it.
 */
#include "meeting/live/audio_resend.hpp"

#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include "base/base64.hpp"

#include "base/log.hpp"

namespace fenlo::meeting::live {

namespace {

// The bounded set's shared state: what is left to start, what has finished.
struct ResendSet {
  boost::asio::any_io_executor blocking;
  std::shared_ptr<LiveSession> live;
  store::RecordingStore* store = nullptr;
  std::vector<BatchToResend> batches;
  std::size_t limit = kResendLimit;
  std::function<void(std::vector<ResendOutcome>)> done;

  std::mutex mutex;
  std::size_t next = 0;
  std::size_t running = 0;
  std::vector<ResendOutcome> outcomes;
};

void start_more(const std::shared_ptr<ResendSet>& set);

void run_one(const std::shared_ptr<ResendSet>& set, std::size_t index) {
  const auto& batch = set->batches[index];
  // Filled in beforehand, so a resend that throws still yields an outcome with its chunk index and
  // the default kind, failed.
  ResendOutcome outcome{.chunk_index = batch.chunk_index};
  try {
    outcome = resend_audio_batch(*set->live, *set->store, batch);
  } catch (const std::exception& e) {
    outcome.error = RealtimeApiError{fmt::format("send_audio request failed: {}", e.what()), std::nullopt};
  }
  bool all_done = false;
  {
    std::lock_guard lock(set->mutex);
    set->outcomes.push_back(std::move(outcome));
    --set->running;
    // Adding the outcome and comparing the counts under one lock lets exactly one run see the set
    // complete, so `done` is called once.
    all_done = set->outcomes.size() == set->batches.size();
  }
  if (all_done) {
    auto done = std::move(set->done);
    std::vector<ResendOutcome> outcomes;
    {
      std::lock_guard lock(set->mutex);
      outcomes = std::move(set->outcomes);
    }
    // Called without the lock, so the callback can take its time or start another set.
    done(std::move(outcomes));
    return;
  }
  start_more(set);
}

void start_more(const std::shared_ptr<ResendSet>& set) {
  std::vector<std::size_t> starting;
  {
    std::lock_guard lock(set->mutex);
    // Slots are claimed under the lock and posted after it. With six batches and a limit of 4,
    // indices 0 to 3 start at once, the first run to finish starts 4 and the second starts 5;
    // later calls find nothing left.
    while (set->running < set->limit && set->next < set->batches.size()) {
      starting.push_back(set->next++);
      ++set->running;
    }
  }
  for (auto index : starting) boost::asio::post(set->blocking, [set, index] { run_one(set, index); });
}

}  // namespace

void settle_audio_batch(LiveSession& live, std::uint32_t chunk_index, bool acknowledged) {
  std::lock_guard lock(live.pending_batches_mutex);
  auto it = live.pending_batches.find(chunk_index);
  if (it == live.pending_batches.end()) return;
  if (acknowledged) {
    live.pending_batches.erase(it);
  } else {
    // Out of flight, the batch's audio may be released by the memory cap.
    it->second.in_flight = false;
  }
}

Result<std::string> read_checkpoint_audio(LiveSession& live, store::RecordingStore& store, std::uint32_t chunk_index,
                                          std::uint32_t chunk_count,
                                          const std::optional<std::shared_ptr<const std::string>>& audio) {
  // An empty optional and a null pointer both mean the audio was released, and both lead to the
  // file.
  if (audio && *audio) return **audio;
  auto pcm = store.read_recording_checkpoint(live.session_id, chunk_index, chunk_count, store::kChunkSamples, false);
  if (!pcm) return fail(pcm.error());
  return encode_base64(*pcm);
}

ResendOutcome resend_audio_batch(LiveSession& live, store::RecordingStore& store, const BatchToResend& batch) {
  auto log = logger(kCommandsTarget);
  ResendOutcome outcome{.chunk_index = batch.chunk_index};
  auto audio = read_checkpoint_audio(live, store, batch.chunk_index, batch.chunk_count, batch.audio);
  if (!audio) {
    log->warn("[realtime] audio batch {} cannot be resent: {}", batch.chunk_index, audio.error());
    // No request is made in this case, and `error` stays empty because the failure is not the
    // service's.
    outcome.kind = ResendOutcome::Kind::audio_unavailable;
    return outcome;
  }
  if (!live.api) {
    outcome.error = RealtimeApiError{"send_audio request failed: no service connection", std::nullopt};
    return outcome;
  }
  auto sent = send_audio(*live.api, live.realtime_session_id, *audio, batch.chunk_index, batch.chunk_count);
  // send_audio's value tells whether the session has ended: false is a plain acceptance, true ends
  // live audio just as a 404 does. Only the 404 also marks the recording as rejected.
  if (sent && !*sent) {
    outcome.kind = ResendOutcome::Kind::accepted;
  } else if (sent) {
    live.live_audio_stopped.exchange(true);
    outcome.kind = ResendOutcome::Kind::session_ended;
  } else if (sent.error().status == 404) {
    log->warn("[realtime] live session is gone; audio will be uploaded after stop");
    live.live_audio_stopped.exchange(true);
    mark_live_recording_rejected(live, store);
    outcome.kind = ResendOutcome::Kind::session_ended;
  } else {
    if (sent.error().status == 401) remember_rejected_token(live, store);
    // The kind stays at its default, failed; one resend makes no second attempt.
    outcome.error = sent.error();
  }
  return outcome;
}

void resend_audio_batches(boost::asio::any_io_executor blocking, std::shared_ptr<LiveSession> live,
                          store::RecordingStore& store, std::vector<BatchToResend> batches, std::size_t limit,
                          std::function<void(std::vector<ResendOutcome>)> done) {
  if (batches.empty()) {
    // With no batches, no run would ever complete the set, so the callback is called here, on the
    // caller's thread.
    done({});
    return;
  }
  auto set = std::make_shared<ResendSet>();
  set->blocking = std::move(blocking);
  set->live = std::move(live);
  set->store = &store;
  set->batches = std::move(batches);
  // A limit of 0 would start no run at all, and `done` would never come.
  set->limit = limit == 0 ? 1 : limit;
  set->done = std::move(done);
  start_more(set);
}

}  // namespace fenlo::meeting::live
