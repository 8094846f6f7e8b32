// Window titles to meeting platforms, Meet addresses and normalised titles.
#include <gtest/gtest.h>

#include "detection/classifier.hpp"

namespace fenlo::detection {
namespace {

using P = MeetingPlatform;
constexpr std::optional<P> kNone = std::nullopt;

struct TitleCase {
  std::string_view title;
  std::optional<P> platform;
};

const TitleCase kTitles[] = {
    {"", kNone},
    {"Daily sync | Microsoft Teams - Slack", kNone},            // Slack first, any case
    {"standup | microsoft teams | SLACK", kNone},
    {"meet.google.com/abc-defg-hij", P::GoogleMeet},
    {"Join at meet.google.com/Xyz", P::GoogleMeet},              // any letter or digit after the host
    {"meet.google.com/?authuser=0", kNone},                     // not decided by the address rule
    {"meet.google.com/?x meet.google.com/abc-defg-hij", kNone},  // only the first occurrence counts
    {"meet.google.com/", kNone},
    {"Meet - abc-defg-hij", P::GoogleMeet},
    {"meet - abc-defg-hij", kNone},                              // the prefix is tested in its own case
    {"Meet \u2013 abc-defg-hij", P::GoogleMeet},
    {"Meet \u2013abc", P::GoogleMeet},                           // no space needed after the dash
    {"Meet - ABC-defg-hij", P::GoogleMeet},
    {"\U0001F50A Meet - abc-defg-hij", kNone},                   // the glyph is the normaliser's job
    {"Meeting notes | Microsoft Teams", P::MicrosoftTeams},
    {"Chat | Microsoft Teams", kNone},
    {"Chat | Microsoft Teams zoom.us/j/1", kNone},               // Teams decides alone
    {"Teams-Besprechung | Microsoft Teams", P::MicrosoftTeams},
    {"Meeting2 | Microsoft Teams", P::MicrosoftTeams},
    {"Meetings | Microsoft Teams", kNone},
    {"meetingroom | Microsoft Teams", kNone},
    {"M\u00d6TE | Microsoft Teams", P::MicrosoftTeams},          // lower-cased before the word test
    {"Teamm\u00f8de | Microsoft Teams", kNone},                  // letters above U+007F join words
    {"\u00e9meeting | Microsoft Teams", kNone},
    {"teams.microsoft.com/l/meetup-join/19%3a", P::MicrosoftTeams},
    {"teams.live.com/meet/123", P::MicrosoftTeams},
    {"teams.live.com/chat", kNone},
    {"Zoom Meeting", P::Zoom},
    {"Zoom Workplace", kNone},
    {"zoom.us/j/123456", P::Zoom},
    {"zoom.us/my/room", P::Zoom},
    {"zoom.us/wc/123/join", P::Zoom},
    {"zoom.us/pricing", kNone},
    {"Fenlo Video \u2013 Weekly", P::FenloVideo},
    {"fenlo.ai/room/abc", P::FenloVideo},
    {"fenlo.ai/meeting/abc", P::FenloVideo},
    {"fenlo.ai/notes", kNone},
    {"\u03a3\u039f\u03a3 Zoom meeting", P::Zoom},                // final sigma lower-casing is harmless
};

TEST(Classifier, ClassifiesTitlesByTable) {
  for (const auto& c : kTitles) EXPECT_EQ(classify_meeting_title(c.title), c.platform) << c.title;
}

struct UrlCase {
  std::string_view title;
  std::optional<std::string_view> url;
};

const UrlCase kUrls[] = {
    {"Meet - abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
    {"Meet \u2013 abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
    {"Meet \u2013abc-defg-hij", "https://meet.google.com/abc-defg-hij"},
    {"meet - abc-defg-hij", std::nullopt},
    {"Meet - ABC-defg-hij", std::nullopt},
    {"meet.google.com/abc-defg-hij?authuser=1", "https://meet.google.com/abc-defg-hij"},
    {"https://meet.google.com/abc-defg-hij#x more", "https://meet.google.com/abc-defg-hij"},
    {"  \U0001F50A\U0001F50A  Meet - abc-defg-hij  ", "https://meet.google.com/abc-defg-hij"},
    {"Meet - abc-defg-hijk", std::nullopt},
    {"Meet - abc_defg-hij", std::nullopt},
    {"Standup meet.google.com/abc-defg-hij", std::nullopt},      // only the first word
    {"Meet - ", std::nullopt},
    {"Meet -\u3000abc-defg-hij", std::nullopt},                  // "Meet - " needs the ASCII space
    {"Meet - \u3000abc-defg-hij", "https://meet.google.com/abc-defg-hij"},  // Unicode space separates
    {"HTTPS://meet.google.com/abc-defg-hij", std::nullopt},      // prefix tests are case-sensitive
    {"", std::nullopt},
};

TEST(Classifier, BuildsMeetAddressesByTable) {
  for (const auto& c : kUrls) {
    auto url = build_google_meet_url(c.title);
    EXPECT_EQ(url ? std::optional<std::string_view>(*url) : std::nullopt, c.url) << c.title;
  }
}

TEST(Classifier, NormalisesTitlesAndNamesPlatforms) {
  EXPECT_EQ(normalize_title(" \U0001F50A Meet - abc-defg-hij \U0001F50A\u00a0"), "Meet - abc-defg-hij");
  EXPECT_EQ(normalize_title("A\U0001F50AB"), "AB");
  EXPECT_EQ(normalize_title(""), "");
  EXPECT_EQ(classify_meeting_title(normalize_title("\U0001F50A Meet - abc-defg-hij")), P::GoogleMeet);
  EXPECT_EQ(get_meeting_platform_name(P::FenloVideo), "fenlo_video");
  EXPECT_EQ(get_meeting_platform_name(P::Unknown), "unknown");
  EXPECT_EQ(display_name(P::MicrosoftTeams), "MicrosoftTeams");
}

}  // namespace
}  // namespace fenlo::detection
