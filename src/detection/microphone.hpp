// Which applications are using the microphone right now, from the system's consent store: the
// list the microphone-use monitor prompts from, and the yes/no answers the detector, the recording
// safeguards and the quiet-moment check ask for. Read afresh on every call; no state, any thread.
#pragma once

#include <optional>
#include <vector>

#include "apps/windows.hpp"
#include "platform/consent_store.hpp"

namespace fenlo::detection {

struct MicrophoneUsers {
  std::vector<apps::MeetingApplication> apps;  // others only, each id once, in scan order
  bool any_in_use = false;               // this application and repeats included
  friend bool operator==(const MicrophoneUsers&, const MicrophoneUsers&) = default;
};

using platform::MicUseState;

class MicrophoneUse {
 public:
  MicrophoneUse(platform::ConsentStore& store, apps::Desktop& desktop) : store_(store), desktop_(desktop) {}

  // Every application in use, packaged ones first, repeats kept; none when the store is unreadable.
  std::optional<std::vector<apps::MeetingApplication>> scan_microphone_consent_store();
  std::optional<MicrophoneUsers> list_other_microphone_users();
  // Counts this application's own use too.
  bool is_microphone_in_use();
  MicUseState get_microphone_use_state();
  MicUseState get_microphone_use_by_app(const apps::MeetingApplication& app);

 private:
  platform::ConsentStore& store_;
  apps::Desktop& desktop_;
};

}  // namespace fenlo::detection
