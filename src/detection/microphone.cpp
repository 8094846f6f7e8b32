/*
 * Reads the consent store and turns its entries into application identities, then answers
 * questions about them. The raw scan feeds list_other_microphone_users, which drops this
 * application and repeats, and the other answers build on that list. A store that cannot be read
 * stays distinct from one with nobody in use until is_microphone_in_use reduces both to false.
 */
#include "detection/microphone.hpp"

#include <algorithm>

#include "apps/canonical_app_id.hpp"
#include "platform/text.hpp"

namespace fenlo::detection {
namespace {

using platform::ConsentEntry;

constexpr std::string_view kNonPackaged = "NonPackaged";

// In use means started and not yet stopped: a start of 500 with a stop of 0 counts, a stop of 900
// does not. A missing start or a missing stop also means not in use.
bool in_use(const ConsentEntry& entry) {
  return entry.last_used_start.value_or(0) != 0 && entry.last_used_stop && *entry.last_used_stop == 0;
}

apps::MeetingApplication packaged_app(std::string_view family_name) {
  // "Example.Recorder_abc" is cut at the underscore and gives the id "example.recorder" and the
  // name "Recorder". A name without an underscore is used whole.
  std::string_view base = family_name.substr(0, family_name.find('_'));
  std::string id = platform::unicode_lowercase(base);
  if (id == "msteams") return {"teams", "Microsoft Teams"};
  auto dot = base.rfind('.');
  std::string_view name = dot == std::string_view::npos ? base : base.substr(dot + 1);
  return {std::move(id), std::string(name)};
}

}  // namespace

std::optional<std::vector<apps::MeetingApplication>> MicrophoneUse::scan_microphone_consent_store() {
  auto entries = store_.microphone_entries();
  if (!entries) return std::nullopt;
  std::vector<apps::MeetingApplication> apps;
  for (const auto& entry : *entries) {
    if (entry.kind == ConsentEntry::Kind::Packaged) {
      if (entry.name == kNonPackaged || !in_use(entry)) continue;
      apps.push_back(packaged_app(entry.name));
      continue;
    }
    if (!in_use(entry)) continue;
    if (auto app = desktop_.get_app_identity_for_exe(entry.name)) {
      apps.push_back(std::move(*app));
    } else {
      // With no identity from the desktop, the id comes from the file name alone, while the shown
      // name is the entry's name in full.
      apps.push_back({apps::get_canonical_app_id(platform::lowercase_file_stem(entry.name)), entry.name});
    }
  }
  return apps;
}

std::optional<MicrophoneUsers> MicrophoneUse::list_other_microphone_users() {
  auto scan = scan_microphone_consent_store();
  if (!scan) return std::nullopt;
  MicrophoneUsers users;
  // Taken before the filtering below. If this application is the only user, any_in_use is true
  // while apps is empty, so is_microphone_in_use says yes and get_microphone_use_state says
  // NotInUse.
  users.any_in_use = !scan->empty();
  for (auto& app : *scan) {
    if (app.bundle_id == apps::kOwnAppId) continue;
    if (std::any_of(users.apps.begin(), users.apps.end(),
                    [&](const apps::MeetingApplication& kept) { return kept.bundle_id == app.bundle_id; })) {
      continue;
    }
    users.apps.push_back(std::move(app));
  }
  return users;
}

bool MicrophoneUse::is_microphone_in_use() {
  if (auto users = list_other_microphone_users()) return users->any_in_use;
  // A failed read gets one more try; a second failure answers false.
  auto again = scan_microphone_consent_store();
  return again && !again->empty();
}

MicUseState MicrophoneUse::get_microphone_use_state() {
  auto users = list_other_microphone_users();
  if (!users) return MicUseState::Unknown;
  return users->apps.empty() ? MicUseState::NotInUse : MicUseState::InUse;
}

MicUseState MicrophoneUse::get_microphone_use_by_app(const apps::MeetingApplication& app) {
  auto users = list_other_microphone_users();
  if (!users) return MicUseState::Unknown;
  // Only the id is compared. This application's own id was filtered out of the list, so asking for
  // it gives NotInUse whenever the store can be read.
  const bool found = std::any_of(users->apps.begin(), users->apps.end(),
                                 [&](const apps::MeetingApplication& a) { return a.bundle_id == app.bundle_id; });
  return found ? MicUseState::InUse : MicUseState::NotInUse;
}

}  // namespace fenlo::detection
