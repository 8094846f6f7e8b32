/*
 * Turns a window title into a platform, a Google Meet address or a normalised title, keeping
 * nothing between calls. classify_meeting_title tries its rules in a fixed order and the first
 * that applies decides. build_google_meet_url is stricter: "Meet - Weekly sync" counts as Google
 * Meet yet yields no address. The detector normalises titles first, which the classifier's prefix
 * tests rely on, since a leading speaker glyph would defeat them.
 */
#include "detection/classifier.hpp"

#include <array>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "config/meeting_hosts.hpp"
#include "platform/text.hpp"

namespace fenlo::detection {
namespace {

using config::kMeetingHosts;

constexpr std::string_view kMeetPrefix = "Meet - ";
constexpr std::string_view kMeetDashPrefix = "Meet \u2013";
constexpr std::string_view kHttps = "https://";
constexpr std::array<std::string_view, 6> kTeamsWords{"meet", "m\u00f6te", "m\u00f8te", "m\u00f8de", "meeting",
                                                      "besprechung"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool contains_host_path(std::string_view low, std::string_view host, std::string_view path) {
  std::string needle(host);
  needle += path;
  return contains(low, needle);
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Rule 2 looks at the first occurrence only, whatever follows later ones.
bool has_meet_address(std::string_view low) {
  std::string needle(kMeetingHosts.meet);
  needle += '/';
  auto at = low.find(needle);
  if (at == std::string_view::npos) return false;
  auto next = at + needle.size();
  // An address that ends the title has no code after its slash, and low[next] would read past the
  // view.
  if (next >= low.size()) return false;
  // A multi-byte character is never an ASCII letter or digit, so its first byte decides.
  return is_ascii_alnum(low[next]);
}

// U8_NEXT yields a negative value for ill-formed UTF-8, which ends a word here. Digits end one
// too, so "meet2" contains the word "meet".
bool is_word_char(UChar32 c) {
  if (c < 0) return false;
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

// Walks the text once; word_start is the byte where the current word began, or -1 between words.
// The position is saved before U8_NEXT moves i, so a word ends before the character that closed
// it.
bool has_teams_meeting_word(std::string_view low) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(low.data());
  const auto length = static_cast<std::int32_t>(low.size());
  std::int32_t i = 0;
  std::int32_t word_start = -1;
  auto word_matches = [&](std::int32_t end) {
    std::string_view word = low.substr(word_start, end - word_start);
    for (auto w : kTeamsWords) {
      if (word == w) return true;
    }
    return false;
  };
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (is_word_char(c)) {
      if (word_start < 0) word_start = at;
      continue;
    }
    if (word_start >= 0 && word_matches(at)) return true;
    word_start = -1;
  }
  // A word that runs to the end of the text has no closing character to trigger the test in the
  // loop.
  return word_start >= 0 && word_matches(length);
}

// Naming Teams isn't enough: "chat | microsoft teams" gives none, while "budget meeting |
// microsoft teams" passes on the word "meeting".
std::optional<MeetingPlatform> teams_rule(std::string_view low) {
  const bool joined = contains(low, "/l/meetup-join/") || contains(low, "/meet/");
  if (joined || has_teams_meeting_word(low)) return MeetingPlatform::MicrosoftTeams;
  return std::nullopt;
}

bool is_unicode_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// The first run of non-space characters.
std::string_view first_word(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  std::int32_t start = -1;
  while (i < length) {
    const std::int32_t at = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    const bool space = is_unicode_space(c);
    if (start < 0 && !space) start = at;
    if (start >= 0 && space) return text.substr(start, at - start);
  }
  return start < 0 ? std::string_view() : text.substr(start);
}

// Three, four and three lower-case letters joined by dashes, as in "abc-defg-hij": 12 bytes with
// the dashes at 3 and 8.
bool is_meet_code(std::string_view code) {
  if (code.size() != 12) return false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const bool dash = i == 3 || i == 8;
    if (dash ? code[i] != '-' : !(code[i] >= 'a' && code[i] <= 'z')) return false;
  }
  return true;
}

}  // namespace

std::string_view serialised_name(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::GoogleMeet: return "google_meet";
    case MeetingPlatform::MicrosoftTeams: return "microsoft_teams";
    case MeetingPlatform::Zoom: return "zoom";
    case MeetingPlatform::FenloVideo: return "fenlo_video";
    case MeetingPlatform::Unknown: break;
  }
  return "unknown";
}

// These strings are part of window detection ids, so changing one changes the ids built from it.
std::string_view display_name(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::GoogleMeet: return "GoogleMeet";
    case MeetingPlatform::MicrosoftTeams: return "MicrosoftTeams";
    case MeetingPlatform::Zoom: return "Zoom";
    case MeetingPlatform::FenloVideo: return "FenloVideo";
    case MeetingPlatform::Unknown: break;
  }
  return "Unknown";
}

nlohmann::json get_meeting_platform_name(MeetingPlatform platform) {
  return std::string(serialised_name(platform));
}

std::optional<MeetingPlatform> classify_meeting_title(std::string_view title) {
  const std::string low = platform::unicode_lowercase(title);
  // Comes before the address rules, so a Slack window whose title quotes a meeting link isn't
  // taken for the call.
  if (low.size() >= 8 && (low.ends_with(" - slack") || low.ends_with(" | slack"))) return std::nullopt;
  if (has_meet_address(low)) return MeetingPlatform::GoogleMeet;
  // Tested on the title as given, so letter case counts: "meet - notes" isn't matched here.
  if (title.starts_with(kMeetPrefix) || title.starts_with(kMeetDashPrefix)) return MeetingPlatform::GoogleMeet;
  if (contains(low, kMeetingHosts.teams_work) || contains(low, kMeetingHosts.teams_personal) ||
      contains(low, "microsoft teams")) {
    // The result is final: a Teams title without a meeting sign isn't tried against the rules
    // below.
    return teams_rule(low);
  }
  if (contains_host_path(low, kMeetingHosts.zoom, "/j/") || contains_host_path(low, kMeetingHosts.zoom, "/my/") ||
      contains_host_path(low, kMeetingHosts.zoom, "/wc/") || contains(low, "zoom meeting")) {
    return MeetingPlatform::Zoom;
  }
  if (contains_host_path(low, kMeetingHosts.own, "/room/") || contains_host_path(low, kMeetingHosts.own, "/meeting/") ||
      contains(low, "fenlo video")) {
    return MeetingPlatform::FenloVideo;
  }
  return std::nullopt;
}

std::optional<std::string> build_google_meet_url(std::string_view title) {
  std::string_view t = platform::trim_unicode_whitespace(title);
  while (t.starts_with(kSpeakerGlyph)) t.remove_prefix(kSpeakerGlyph.size());
  t = platform::trim_unicode_whitespace(t);

  bool prefixed = false;
  std::string_view rest = t;
  if (t.starts_with(kMeetPrefix)) {
    rest = t.substr(kMeetPrefix.size());
    prefixed = true;
  } else if (t.starts_with(kMeetDashPrefix)) {
    rest = t.substr(kMeetDashPrefix.size());
    prefixed = true;
  }

  std::string_view token = first_word(rest);
  if (token.empty()) return std::nullopt;

  const std::string host_path = std::string(kMeetingHosts.meet) + "/";
  const std::string https_host_path = std::string(kHttps) + host_path;
  std::string_view candidate;
  // A full address is accepted with or without the prefix; a bare code counts only after the
  // prefix, which ties it to Meet.
  if (token.starts_with(https_host_path)) {
    candidate = token.substr(https_host_path.size());
  } else if (token.starts_with(host_path)) {
    candidate = token.substr(host_path.size());
  } else if (prefixed) {
    candidate = token;
  } else {
    return std::nullopt;
  }
  // The query and fragment go before the length check: "abc-defg-hij?a=1" leaves the 12-byte code.
  // Without either mark, find_first_of gives npos and substr keeps the whole candidate.
  std::string_view code = candidate.substr(0, candidate.find_first_of("?#"));
  if (!is_meet_code(code)) return std::nullopt;
  return https_host_path + std::string(code);
}

std::string normalize_title(std::string_view title) {
  std::string without;
  without.reserve(title.size());
  std::size_t from = 0;
  while (from <= title.size()) {
    auto at = title.find(kSpeakerGlyph, from);
    if (at == std::string_view::npos) {
      without.append(title.substr(from));
      break;
    }
    without.append(title.substr(from, at - from));
    from = at + kSpeakerGlyph.size();
  }
  // Trimmed last, because removing a leading glyph exposes the space after it.
  return std::string(platform::trim_unicode_whitespace(without));
}

}  // namespace fenlo::detection
