// The finalization of a stopped recording: with a live session it waits a bounded time for the
// transcript and audio sends still in flight, resends what is left, stops the service's live
// session (or, when the local file can supply the missing audio later, records what is missing
// and leaves it open), hands the notes to the notebook, applies the folder and marks the
// recording uploaded; either way it decides what the stop answers. It runs without the
// recording operation lock, so a new recording may already be running.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "api/connection.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "meeting/live/session.hpp"
#include "meeting/store/recording_meta.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::chrono::seconds kDrainWindow{15};
inline constexpr std::string_view kRecordingInterrupted = "recording was interrupted; local audio checkpoint retained";
inline constexpr std::string_view kNoAudioCaptured = "no audio was captured; check microphone and recording permissions";
inline constexpr std::string_view kNotSavedOrSynced = "recording could not be saved or synced";

// What the stop hands over.
struct FinalizeInput {
  std::string session_id;
  std::optional<store::RecordingMeta> meta;  // none when saving the files failed
  std::shared_ptr<live::LiveSession> live;
  bool pipeline_joined = false;
  bool capture_finished = false;
  bool has_audio = false;
  bool diarization_clean = false;
  bool transcript_clean = false;
};

struct FinalizePeers {
  Runtime& runtime;
  Clock& clock;
  store::RecordingStore& store;
  // Applies the recording's pending folder choice to its notebook (blocking; the app passes the
  // folder sync under its folder lock). Empty: `sync_recording_folder_stand_in`.
  std::function<Result<void>(std::string_view session_id, const api::ApiClient& api, std::string_view notebook_id)>
      sync_recording_folder;
  // Starts the retention sweep. Empty: nothing is swept now.
  std::function<void()> spawn_recording_prune;
};

// Without a folder sync: nothing to do without a pending choice (no folder.json, or one
// already synced); a pending choice cannot be applied, so the recording is not counted as
// synced and stays offered for upload.
Result<void> sync_recording_folder_stand_in(store::RecordingStore& store, std::string_view session_id);

// The result: the service's meeting id, the session id (to be uploaded), or an error.
boost::asio::awaitable<FinalizationOutcome> finalize_meeting_recording(FinalizePeers& peers, FinalizeInput input);

}  // namespace fenlo::meeting::recording
