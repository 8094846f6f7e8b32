// The applications the ignored-meeting-apps settings offer: those with a window on the desktop
// (plus application bundles in the usual folders, on systems whose applications are folders),
// one entry per canonical application id, and the identity of an executable the user picked.
// Everything here blocks on the system: callers run it on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "apps/windows.hpp"
#include "base/result.hpp"

namespace fenlo::apps {

inline constexpr std::string_view kCouldNotList = "Could not list applications";
inline constexpr std::string_view kSelectApplication = "Select an application (.exe)";
inline constexpr int kScanDepth = 3;

// "/Applications", "/System/Applications", then `profile`/Applications when the profile is known.
std::vector<std::filesystem::path> application_roots(const std::optional<std::filesystem::path>& profile);

// Appends the identities of the ".app" bundles at most `depth` folders below `path`; folders it
// cannot read are passed over, symbolic links are never followed.
void scan_application_dir(apps::Desktop& desktop, const std::filesystem::path& path, int depth,
                          std::vector<MeetingApplication>& list);

std::vector<MeetingApplication> collect_installed_applications(apps::Desktop& desktop,
                                                               const std::vector<std::filesystem::path>& roots);

// The identity of the executable at `path`; refuses what is no application and this program.
Result<MeetingApplication> get_meeting_application(apps::Desktop& desktop, std::string_view path);

}  // namespace fenlo::apps
