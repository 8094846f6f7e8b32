// The commands behind the interface's lists of recordings kept on this computer: list, delete,
// reveal the audio, and the automatic-upload loop's two commands. Each is scoped to the account
// of the token it is given and keeps away from recordings that are running or being finalized.
#pragma once

#include <string_view>

#include "bridge/dispatcher.hpp"
#include "meeting/session.hpp"
#include "meeting/store/storage.hpp"
#include "platform/platform.hpp"

namespace fenlo::meeting::recording {

inline constexpr std::string_view kUploadInProgress = "recording upload in progress";
inline constexpr std::string_view kCannotDeleteActive = "cannot delete an active recording";
inline constexpr std::string_view kDeleteOtherAccount =
    "sign in to the original account and workspace to delete this recording";
inline constexpr std::string_view kRevealOtherAccount =
    "sign in to the original account and workspace to open this recording";
inline constexpr std::string_view kAudioFileMissing = "the recording's audio file is missing";

// The one permit that uploads and folder changes of any recording hold; a delete only tries it.
using UploadLock = RecordingOperationLock;

// What the commands read; all of it outlives the dispatcher's bodies.
struct LocalRecordingParts {
  store::RecordingStore& store;
  RecordingSessionSlot& slot;
  const FinalizationRegistry& finalizations;
  UploadLock& upload_lock;
  // None: revealing fails with the file manager's error.
  platform::Platform* platform = nullptr;
};

// get_meeting_recordings, delete_meeting_recording, reveal_meeting_recording,
// pending_automatic_recordings, complete_automatic_recording.
void register_local_recording_commands(bridge::Dispatcher& dispatcher, LocalRecordingParts parts);

}  // namespace fenlo::meeting::recording
