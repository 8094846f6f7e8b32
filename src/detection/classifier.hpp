// Deciding from a window title alone whether it shows a running video call, and on which
// platform; the Google Meet address a title carries; and the normalised title every detection is
// shown and compared by. Pure functions of their text: any thread may call them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace fenlo::detection {

enum class MeetingPlatform { GoogleMeet, MicrosoftTeams, Zoom, FenloVideo, Unknown };

// "google_meet", ...: the form in JSON, events and commands.
std::string_view serialised_name(MeetingPlatform platform);
// "GoogleMeet", ...: the form in detection ids and log lines.
std::string_view display_name(MeetingPlatform platform);
nlohmann::json get_meeting_platform_name(MeetingPlatform platform);

// The speaker glyph browsers put in front of a tab that plays sound.
inline constexpr std::string_view kSpeakerGlyph = "\U0001F50A";

std::optional<MeetingPlatform> classify_meeting_title(std::string_view title);
std::optional<std::string> build_google_meet_url(std::string_view title);
// Every speaker glyph removed, Unicode white space trimmed; letter case kept.
std::string normalize_title(std::string_view title);

}  // namespace fenlo::detection
