// Live speaker separation of a recording: the mixed 16 kHz audio is streamed to the diarization
// service handed out per realtime session, and its speaker start and end events are kept as turns
// on the recording's time line. Best effort: nothing here stops or delays the recording; when the
// labels become incomplete the state says so, and the speakers are left to the offline pass.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace fenlo::api {
class ApiClient;
}

namespace fenlo::api {
class ApiClient;
}

namespace fenlo::meeting::live {

inline constexpr std::string_view kDiarizationTarget = "fenlo_lib::meeting::diarization";
inline constexpr std::size_t kDiarizationFrameSamples = 1'600;       // 100 ms
inline constexpr std::size_t kDiarizationFrameBytes = 6'400;         // as little-endian floats
inline constexpr std::size_t kDiarizationPreConnectSamples = 96'000;  // 6 s before the first connection
inline constexpr std::size_t kDiarizationOutboxItems = 64;
inline constexpr std::string_view kDiarizationEndOfStream = R"({"type":"end_of_stream"})";

struct SpeakerTurn {
  std::string speaker;
  double start = 0.0;
  std::optional<double> end;  // absent while the turn is open
  bool operator==(const SpeakerTurn&) const = default;
};

// One item of a connection's outbox: a frame of audio, or the last piece before the end.
struct DiarizationAudio {
  std::string bytes;
};
struct DiarizationFinish {
  std::string tail;
};
using DiarizationOutboxItem = std::variant<DiarizationAudio, DiarizationFinish>;

// The bounded queue between the feed (which never waits) and a connection's writer.
class DiarizationOutbox {
 public:
  explicit DiarizationOutbox(std::size_t capacity = kDiarizationOutboxItems) : capacity_(capacity) {}

  // Called after every change (an item queued or taken, the close): how a writer waiting on
  // another event loop hears of it. Set before the outbox is shared.
  void set_notifier(std::function<void()> notify) { notify_ = std::move(notify); }
  // The next item without waiting.
  std::optional<DiarizationOutboxItem> try_receive();

  // Queues without waiting: "no available capacity" when full, "channel closed" when closed.
  Result<void> try_send(DiarizationOutboxItem item);
  // Queues, waiting for room until `deadline` of `clock`; "channel closed" when closed.
  Result<void> send(DiarizationOutboxItem item, Clock& clock, Clock::Instant deadline);
  // The next item, waiting at most until `deadline`; nothing when closed and empty or on time-out.
  std::optional<DiarizationOutboxItem> receive(Clock& clock, Clock::Instant deadline);
  void close();
  bool is_closed() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<DiarizationOutboxItem> items_;
  bool closed_ = false;
  std::function<void()> notify_;
};

struct DiarizationInner {
  std::vector<SpeakerTurn> turns;  // only appended: an index stays valid
  std::vector<float> pending;      // samples not sent yet
  std::map<std::string, std::size_t> open_turns;
  double stream_offset = 0.0;  // recording time of the current connection's time 0
  std::uint32_t speaker_offset = 0;
  std::uint32_t next_speaker = 0;
};

// The streaming task of a recording (its thread and a way to cut its current connection).
struct DiarizationTask;

struct DiarizationState {
  DiarizationState(std::shared_ptr<api::ApiClient> api, std::string session_id)
      : session_id(std::move(session_id)), api(std::move(api)) {}

  const std::string session_id;
  const std::shared_ptr<api::ApiClient> api;
  std::atomic<std::uint64_t> total_samples{0};

  std::mutex outbox_mutex;  // before inner_mutex when both are taken
  std::shared_ptr<DiarizationOutbox> outbox;

  std::mutex inner_mutex;
  DiarizationInner inner;

  std::mutex task_mutex;  // never held with another
  std::shared_ptr<DiarizationTask> task;

  std::atomic<bool> stopped{false};
  std::atomic<bool> disabled{false};
  std::atomic<bool> connected_once{false};
  std::atomic<bool> degraded{false};
  std::atomic<bool> drained{false};
  std::atomic<bool> drift_logged{false};
};

std::shared_ptr<DiarizationState> new_diarization_state(std::shared_ptr<api::ApiClient> api, std::string session_id);

// One capture tick's mixed samples; called on the capture thread and never waits.
void feed_diarization_audio(DiarizationState& state, std::span<const float> samples);
// Cuts whole frames off `pending` into `outbox`; on a full or closed outbox drops what is pending.
// The caller holds the outbox mutex, then the inner one.
void send_diarization_frames(DiarizationState& state, std::vector<float>& pending, DiarizationOutbox& outbox);
// Applies one text frame of the service.
void handle_diarization_event(DiarizationState& state, std::string_view text);
// SPEAKER_<n> of the current connection, numbered above every earlier connection's speakers.
std::string normalize_speaker_label(DiarizationInner& inner, std::string_view label);
// Ends every open turn at the current recording time.
void close_open_speaker_turns(DiarizationState& state);
// Samples as 32-bit little-endian IEEE floats.
std::string encode_diarization_frame(const float* samples, std::size_t count);
// The last frame of a stop: what is pending, zero-padded to a whole frame (empty when nothing is).
std::string take_diarization_tail(DiarizationState& state);
// Whether the live labels of a finished stream are complete.
bool diarization_clean(const DiarizationState& state);
// A copy of the turns, for the speaker choice of a committed transcript.
std::vector<SpeakerTurn> copy_speaker_turns(DiarizationState& state);

}  // namespace fenlo::meeting::live
