/*
 * Checks the strict JSON reader and the writer of recording metadata against literal texts. The
 * reader is fed small documents built on one shared stem, first for its accept or refuse decisions
 * and error wording, then for the values it yields. The writer is held to exact output, and that
 * output is read back so both directions must agree. No test touches the disk or shares mutable
 * state, so they can run in any order.
 */
#include "meeting/store/recording_meta.hpp"

#include <gtest/gtest.h>

namespace fenlo::meeting::store {
namespace {

// Holds the three required members and deliberately lacks the closing brace, so it is not valid
// JSON until with() finishes it.
constexpr std::string_view kMinimal =
    R"({"session_id": "s", "started_at": {"secs_since_epoch": 0, "nanos_since_epoch": 0}, "duration_seconds": 0)";

// The added members must bring their own leading comma, as in `, "format": 1.0`; an empty argument
// just closes the object.
std::string with(std::string_view members) { return std::string(kMinimal) + std::string(members) + "}"; }

// Folds success into the text "ok", so accepted and refused inputs can share one table and one
// prefix comparison.
std::string decode_error(std::string_view text) {
  auto r = decode_recording_meta(text);
  return r ? "ok" : r.error();
}

// Where a row gives a column, it is the last character of the repeated key: in
// `{"session_id":"s1","session_id":` the second key's closing quote is character 31. Rows that
// break off or hold a bad value after a repeated key show that the duplicate is reported before
// that value is looked at.
TEST(RecordingMetaDecode, StrictRulesByTable) {
  struct Case {
    std::string text;
    // Only a prefix, so a row can leave out the position that follows the message.
    std::string_view error_starts;  // "ok" when it must decode
  };
  // Null is accepted for an optional member such as `platform` but refused for `format`, which may
  // be left out yet not be null. Unknown keys may repeat at the top level, while a time object
  // refuses any unknown key.
  const Case cases[] = {
      {with(""), "ok"},
      {with(R"(, "format": 1.0)"), "invalid type: floating point `1.0`, expected u32"},
      {with(R"(, "format": -1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"(, "format": null)"), "invalid type: null, expected u32"},
      {with(R"(, "platform": null)"), "ok"},
      {with(R"(, "platform": 5)"), "invalid type: integer `5`, expected a string"},
      {with(R"(, "notes": null, "notes": "x")"), "duplicate field `notes`"},
      {R"({"format": 1, "notes": null, "notes": "x", "sess)", "duplicate field `notes` at line 1"},
      // The repeated key is the last thing read before the text breaks off.
      {R"({"session_id":"s1","session_id":)", "duplicate field `session_id` at line 1 column 31"},
      {R"({"session_id":"s1","session_id")", "duplicate field `session_id` at line 1 column 31"},
      {R"({"session_id":"s1","platform":"a","platform":tru})", "duplicate field `platform` at line 1 column 44"},
      {R"({"session_id":"s1","realtime":{"session_id":"a","session_id":)", "duplicate field `session_id`"},
      {R"({"session_id":"s1","platform":)", "EOF while parsing"},
      {R"({"session_id":"s1","sess)", "EOF while parsing a string"},
      {with(R"(, "zeta": 1, "zeta": {"a": [1]})"), "ok"},
      {"[]", "invalid type: sequence, expected struct RecordingMeta"},
      {with(R"(, "realtime": [])"), "invalid type: sequence, expected struct RealtimeRecording"},
      {with(R"(, "owner": [1, 2, "t", "u"])"), "ok"},
      {with(R"(, "owner": {"user_id": 1, "workspace_id": 2, "tenant_id": "t", "backend_public_url": "u", "x": 5})"), "ok"},
      {with(R"(, "owner": {"user_id": 1, "workspace_id": 2, "backend_public_url": "u"})"), "missing field `tenant_id`"},
      {with(R"(, "owner": {"user_id": "1", "workspace_id": 2, "tenant_id": "t", "backend_public_url": "u"})"),
       "invalid type: string \"1\", expected i64"},
      {with(R"(, "owner": [1, 2, "t"])"), "invalid length 3, expected struct RecordingOwner with 4 elements"},
      {with(R"(, "uploaded_at": [1700000000, 1500000000])"), "ok"},
      {with(R"(, "uploaded_at": {"secs_since_epoch": 1, "nanos_since_epoch": 0, "x": 1})"), "unknown field `x`"},
      {with(R"(, "uploaded_at": {"secs_since_epoch": 18446744073709551615, "nanos_since_epoch": 1000000000})"),
       "overflow deserializing SystemTime"},
      {with(R"(, "realtime": {"session_id": "a"})"), "missing field `meeting_id`"},
      {with(R"(, "realtime": {"session_id": "a", "meeting_id": "b", "api_base": "c", "missing_chunks": null})"),
       "invalid type: null, expected a sequence"},
      {with(R"(, "realtime": {"session_id": "a", "meeting_id": "b", "api_base": "c", "missing_chunks": [[1, 2, 3]]})"),
       "invalid length 3, expected a tuple of size 2"},
      {with(R"(, "realtime": {"session_id": "a", "meeting_id": "b", "api_base": "c", "audio_complete": null})"),
       "invalid type: null, expected a boolean"},
      {R"({"started_at": [0, 0]})", "missing field `session_id`"},
      {R"({"session_id": "s", "duration_seconds": 1})", "missing field `started_at`"},
      {with("") + " x", "trailing characters at line 1"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    std::string got = decode_error(c.text);
    EXPECT_TRUE(got.starts_with(c.error_starts)) << c.text << "\n -> " << got;
    // Rows whose prefix stops before the position still need one somewhere in the message.
    if (c.error_starts != "ok") {
      EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
  }
}

TEST(RecordingMetaDecode, ValuesAndDefaults) {
  // The key `duration_seconds_x` begins like a known one but must be treated as unknown, and
  // `zeta` is given twice with different values.
  auto m = decode_recording_meta(with(R"(, "duration_seconds_x": 2, "owner": [1, 2, "t", "u"],
      "uploaded_at": [1700000000, 1500000000], "realtime": {"session_id": "a", "meeting_id": "b", "api_base": "c", "k": [1]},
      "zeta": 1, "alpha": {"n": 1.5}, "zeta": 2)"));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->format, 0u);
  EXPECT_EQ(m->owner, (RecordingOwner{1, 2, "t", "u"}));
  // Nanoseconds beyond one second carry over: 1700000000 s plus 1500000000 ns is 1700000001.5 s,
  // or 1700000001500 ms.
  EXPECT_EQ(m->uploaded_at->time_since_epoch(), std::chrono::milliseconds(1700000001500));
  ASSERT_TRUE(m->realtime);
  EXPECT_FALSE(m->realtime->audio_complete);
  EXPECT_EQ(m->realtime->chunk_total, 0u);
  // An unknown key inside `realtime` stays with that object and does not move up to the
  // recording's own extras.
  EXPECT_EQ(m->realtime->extra.at("k"), ordered_json::array({1}));
  EXPECT_EQ(m->extra.at("zeta"), 2);
  // The three are `duration_seconds_x`, `zeta` and `alpha`; the repeated `zeta` takes one entry
  // and its later value wins.
  EXPECT_EQ(m->extra.size(), 3u);
  // A whole number is accepted for the floating-point duration, and the time is given in its array
  // form.
  auto twelve = decode_recording_meta(R"({"session_id":"s","started_at":[0,0],"duration_seconds":12})");
  ASSERT_TRUE(twelve);
  EXPECT_EQ(twelve->duration_seconds, 12.0);
}

TEST(RecordingMetaEncode, WritesEveryKeyInOrderWithExtrasSortedAfter) {
  RecordingMeta m;
  m.session_id = "abc";
  m.started_at = WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(5));
  // Inserted in reverse alphabetical order, so the output shows sorting rather than insertion
  // order.
  m.extra["zeta"] = 1;
  m.extra["alpha"] = "a";
  RealtimeRecording link{"ls", "lm", "https://x", std::nullopt, false, false, {{0, 5}}, 5, false, {}};
  link.extra["later"] = true;
  m.realtime = link;
  auto text = encode_recording_meta(m);
  ASSERT_TRUE(text);
  const std::string expected = R"({
  "format": 0,
  "session_id": "abc",
  "owner": null,
  "started_at": {
    "secs_since_epoch": 1700000000,
    "nanos_since_epoch": 5
  },
  "duration_seconds": 0.0,
  "platform": null,
  "window_title": null,
  "meeting_url": null,
  "calendar_invite_id": null,
  "mic_path": null,
  "system_path": null,
  "mixed_path": null,
  "transcript": null,
  "notes": null,
  "uploaded_meeting_id": null,
  "uploaded_at": null,
  "client_recording_id": null,
  "realtime": {
    "session_id": "ls",
    "meeting_id": "lm",
    "api_base": "https://x",
    "notebook_id": null,
    "audio_complete": false,
    "stream_complete": false,
    "missing_chunks": [
      [
        0,
        5
      ]
    ],
    "chunk_total": 5,
    "fallback_mode": false,
    "later": true
  },
  "alpha": "a",
  "zeta": 1
})";
  // Compares the whole text, so indentation, key order, explicit nulls for unset members and the
  // `0.0` form of a zero duration are all fixed here.
  EXPECT_EQ(*text, expected);
  auto back = decode_recording_meta(*text);
  ASSERT_TRUE(back) << back.error();
  // Covers the extras at both levels and the 5 ns part of the start time, which a coarser time
  // would lose.
  EXPECT_EQ(*back, m);

  // One second before the epoch has no unsigned form, so encoding must fail instead of wrapping
  // around.
  m.started_at = WallTime(std::chrono::seconds(-1));
  EXPECT_EQ(encode_recording_meta(m).error(), "SystemTime must be later than UNIX_EPOCH");
  // Back to the epoch itself, so that the time error cannot hide the path error checked next.
  m.started_at = WallTime{};
#ifndef _WIN32
  // A Windows path is UTF-16: the narrow byte 0xFF becomes the letter U+00FF, a valid name.
  m.mixed_path = std::filesystem::path("bad\xff.wav");
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot become a JSON string.
  EXPECT_EQ(encode_recording_meta(m).error(), "path contains invalid UTF-8 characters");
#endif
}

}  // namespace
}  // namespace fenlo::meeting::store
