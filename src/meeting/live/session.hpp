// The live side of a running recording: the one record that the capture pipeline, the live audio
// sender, the transcription reconnect task, the heartbeat, the transcript uploads, the stop and the
// finalization share, and the slot that holds the current one. Flags and counters are atomics;
// every other mutable field has a mutex of its own, and only `scribe` is ever held while another
// (`replay`) is taken.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "meeting/live/signals.hpp"
#include "meeting/store/storage.hpp"
#include "stt/codec.hpp"

namespace fenlo::meeting::capture {
struct CaptureStats;
}

namespace fenlo::meeting::live {

inline constexpr std::string_view kCommandsTarget = "fenlo_lib::meeting::commands";
// 180 s of the 16 kHz mix.
inline constexpr std::size_t kReplaySamples = 2'880'000;

// The live speaker separation's stream; made by the recording's live setup.
struct DiarizationState;
// The capture statistics of the same recording (the capture room's); only its checkpoint flag is
// read on the live side.

// One live audio batch that the service has not acknowledged yet.
struct PendingAudioBatch {
  // Standard base64 of 16-bit little-endian PCM; released under memory pressure and then read
  // back from mixed.wav.
  std::optional<std::shared_ptr<const std::string>> audio;
  std::uint32_t chunk_count = 0;
  bool in_flight = false;
};

struct ReplayRing {
  // As the 16-bit samples the speech-to-text service is sent: half the memory of the mix's floats
  // (three minutes are some 5.5 MiB), and a replay sends exactly what the stream sent.
  std::deque<std::int16_t> samples;
  // Samples removed from the front since the session began: the absolute index of samples[0].
  std::uint64_t dropped = 0;
};

// What the live setup knows when it creates the record.
struct LiveSessionStart {
  std::string realtime_session_id;
  std::string meeting_id;
  std::string notebook_id;
  std::string session_id;
  std::string folder_prefix;
  std::vector<std::string> secondary_languages;
  // The start's speech-to-text language code; empty: the default one.
  std::string language;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<capture::CaptureStats> capture;
  std::shared_ptr<DiarizationState> diarization;
};

struct LiveSession {
  LiveSession(LiveSessionStart start, Clock::Instant started_at);

  const std::string realtime_session_id;
  const std::string meeting_id;
  const std::string notebook_id;
  const std::string session_id;
  const std::string folder_prefix;
  const std::vector<std::string> secondary_languages;
  // What a reconnect uses when its token names no language: the recording goes on in the
  // language it started in, not in the default.
  const std::string language;
  const Clock::Instant started_at;
  const std::shared_ptr<api::ApiClient> api;
  const std::shared_ptr<capture::CaptureStats> capture;
  const std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<live::WakeSignal> reconnect_signal = std::make_shared<live::WakeSignal>();
  const std::shared_ptr<DiarizationState> diarization;
  std::atomic<std::uint64_t> last_committed_ms{0};

  std::mutex scribe_mutex;  // before replay_mutex when both are taken
  std::optional<stt::ScribeSession> scribe;
  std::atomic<std::uint64_t> scribe_generation{0};

  std::mutex rejected_token_mutex;
  std::optional<std::string> rejected_token;

  std::mutex replay_mutex;
  ReplayRing replay;

  std::mutex transcript_clock_mutex;
  double transcript_clock = 0.0;  // greatest end time of the committed segments, seconds
  live::SettleSignal transcripts_settled;

  std::mutex pending_batches_mutex;
  std::map<std::uint32_t, PendingAudioBatch> pending_batches;  // by chunkIndex
  live::SettleSignal batches_settled;

  std::atomic<std::uint32_t> next_chunk_index{0};
  std::atomic<std::uint32_t> transcript_sends_in_flight{0};
  std::atomic<std::uint32_t> audio_sends_in_flight{0};
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> transcription_refused{false};
  std::atomic<bool> rejected{false};
  std::atomic<bool> connected{false};
  std::atomic<bool> needs_full_retranscription{false};
  std::atomic<bool> live_audio_stopped{false};
};

// The slot of the current live session; the recording module owns the one the app uses.
class LiveSessionSlot {
 public:
  // Puts `session` in, releasing the reference held before.
  void put(std::shared_ptr<LiveSession> session);
  // The live session of `session_id` (byte-for-byte), or nothing.
  std::shared_ptr<LiveSession> find_live_session(std::string_view session_id) const;
  // Whatever the slot holds, whichever recording it belongs to.
  std::shared_ptr<LiveSession> current() const;
  // Takes the record out only while it belongs to `session_id`.
  std::shared_ptr<LiveSession> take(std::string_view session_id);
  // Empties the slot whatever it holds (a stale live session from an interrupted start).
  void clear();

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<LiveSession> current_;
};

// The sign-in pause after the service rejected the account's token.
bool is_awaiting_sign_in(LiveSession& live);
bool resume_after_sign_in(LiveSession& live);
// On a status 401 from a live call: remembers the token and marks the recording rejected.
void remember_rejected_token(LiveSession& live, store::RecordingStore& store);
// Once per session: logs and writes the automatic-upload marker.
void mark_live_recording_rejected(LiveSession& live, store::RecordingStore& store);

}  // namespace fenlo::meeting::live
