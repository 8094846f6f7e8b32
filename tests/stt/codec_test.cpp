/*
 * Pins down the wire format of the Scribe speech service in both directions. Going out, it checks
 * the request target with its query, the conversion of float samples to 16-bit PCM and the JSON
 * frames that carry audio or a commit. Coming in, it feeds raw frames to handle_scribe_frame and
 * compares the callbacks and log lines that result. It also covers reading the token record and
 * keeping the token out of connection errors. Most checks are tables of input and exact output, so
 * a change of format shows up as one failing row.
 */
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "stt/codec.hpp"
#include "support/log_capture.hpp"

namespace fenlo::stt {
namespace {

using test::LogCapture;

// A language that is missing, empty or exactly "auto" adds no language_code, while "Auto" is sent
// as given. Each secondary language repeats its key, even when its value is empty, and the
// detection flag comes last.
TEST(ScribeUrl, BuildsTheQueryInWireOrder) {
  struct Case {
    std::string token;
    std::optional<std::string> language;
    std::vector<std::string> secondary;
    bool detection;
    std::string query;
  };
  // Takes the token already percent-encoded, so the row with special characters spells out the
  // encoded form by hand.
  auto base = [&](std::string token) { return "model_id=scribe_v2_realtime&token=" + token +
                                               "&commit_strategy=vad&audio_format=pcm_16000&include_timestamps=true"; };
  const Case cases[] = {
      {"abc", std::nullopt, {}, false, base("abc")},
      {"abc", "", {}, false, base("abc")},
      {"abc", "auto", {}, false, base("abc")},
      {"abc", "Auto", {}, false, base("abc") + "&language_code=Auto"},
      {"abc", "sv", {"en", "de"}, true,
       base("abc") + "&language_code=sv&secondary_languages=en&secondary_languages=de&include_language_detection=true"},
      {"abc", "auto", {"en"}, true, base("abc") + "&secondary_languages=en&include_language_detection=true"},
      // Unreserved characters pass, everything else is one %XX per UTF-8 byte, uppercase hex.
      {"a+b/c=d-._~ ", "p\xc3\xa5", {"", "x y"}, false,
       base("a%2Bb%2Fc%3Dd-._~%20") + "&language_code=p%C3%A5&secondary_languages=&secondary_languages=x%20y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scribe_target(c.token, c.language, c.secondary, c.detection),
              "/v1/speech-to-text/realtime?" + c.query)
        << c.token << " " << c.language.value_or("<none>");
  }
}

// Samples are clamped to -1..1, multiplied by 32767 and cut towards zero: 0.5 gives 16383.5 and so
// 16383, and -0.5 gives -16383. The lowest result is -32767, not -32768, and NaN becomes 0.
TEST(ScribePcm16, ClampsScalesAndTruncates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float sample;
    std::int16_t value;
  };
  const Case cases[] = {
      {1.5f, 32767}, {-1.0f, -32767}, {0.5f, 16383}, {nan, 0},         {0.99999f, 32766},
      {-0.5f, -16383}, {-inf, -32767}, {inf, 32767}, {0.0f, 0},        {-2.0f, -32767},
      // x 32767 is 118.99999989: a float product rounds it to 119 before the truncation.
      {0x1.dc03b8p-9f, 118}, {-0x1.dc03b8p-9f, -118},
  };
  for (const auto& c : cases) {
    const float samples[] = {c.sample};
    auto bytes = convert_f32_to_pcm16(samples);
    ASSERT_EQ(bytes.size(), 2u);
    // Rebuilds the sample from little-endian bytes. The step through uint16_t keeps the bit
    // pattern, so 0x8001 reads back as -32767.
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8)));
    EXPECT_EQ(value, c.value) << c.sample;
  }
  EXPECT_TRUE(convert_f32_to_pcm16({}).empty());
  const float two[] = {0.5f, -1.0f};
  // 16383 is 0x3FFF, stored as FF 3F; -32767 is 0x8001, stored as 01 80.
  EXPECT_EQ(convert_f32_to_pcm16(two), (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0x80}));

  // Longer than the conversion's block: every sample lands at its own place.
  std::vector<float> ramp(2500);
  // Runs from -0.3 to about 0.31, inside the clamp range, so the expected value below needs no
  // clamping.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 4096.0f - 0.3f;
  const auto bytes = convert_f32_to_pcm16(ramp);
  ASSERT_EQ(bytes.size(), 2 * ramp.size());
  for (std::size_t i = 0; i < ramp.size(); ++i) {
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
    // The expected product is taken in double, as a float product could round up to the next whole
    // number before the cut.
    ASSERT_EQ(value, static_cast<std::int16_t>(static_cast<double>(ramp[i]) * 32767.0)) << i;
  }
}

// The text is compared whole, so key order and the lack of spaces are part of the contract. Bytes
// 1, 2, 3 encode to "AQID" and the lone 4 to "BA==". A commit uses the same message type with
// empty audio and commit set to true.
TEST(ScribeFrames, AudioAndCommitAreExactCompactJson) {
  const std::uint8_t pcm[] = {1, 2, 3, 4};
  EXPECT_EQ(audio_chunk_frame(pcm),
            R"({"message_type":"input_audio_chunk","audio_base_64":"AQIDBA==","commit":false,"sample_rate":16000})");
  EXPECT_EQ(commit_frame(),
            R"({"message_type":"input_audio_chunk","audio_base_64":"","commit":true,"sample_rate":16000})");
}

// What handle_scribe_frame made of one frame, as one line per callback.
std::vector<std::string> handle(std::string_view frame) {
  // The callbacks append in the order they are called, so an empty list means the frame was
  // accepted and ignored.
  std::vector<std::string> calls;
  handle_scribe_frame(
      frame,
      [&](ScribeCommitted c) {
        // Each word ends in ';', so two words "a" and "b" show as [a;b;] and no words as [].
        std::string words;
        for (auto& w : c.words) words += w.text + ";";
        // Absent optional values print as "-", which keeps them apart from a real 0.
        calls.push_back(fmt::format("committed '{}' {} {} [{}] {}", c.text,
                                    c.start_time ? fmt::format("{}", *c.start_time) : "-",
                                    c.end_time ? fmt::format("{}", *c.end_time) : "-", words,
                                    c.language_code.value_or("-")));
      },
      [&](std::string p) { calls.push_back("partial '" + p + "'"); },
      [&](ScribeFrameAction a, std::string type) {
        calls.push_back(fmt::format("error {} '{}'", action_name(a), type));
      });
  return calls;
}

// A partial of one space is passed on, but an empty, null or missing text is not. A committed text
// made up of blanks is dropped, and a plain committed_transcript calls nothing, as text is taken
// from the variant with timestamps.
TEST(ScribeFrames, ClassifiesEveryKind) {
  struct Case {
    std::string_view frame;
    std::vector<std::string> calls;
  };
  // Missing times come from the words: starts 0.5 and 0.8 with ends 0.7 and 1.25 give 0.5 to 1.25.
  // A start_time in the frame is kept, and if the word has no end either, the end stays empty.
  const Case cases[] = {
      {R"({"message_type":"partial_transcript","text":" "})", {"partial ' '"}},
      {R"( {"text":"hej","message_type":"partial_transcript","final":true} )", {"partial 'hej'"}},
      {R"({"message_type":"partial_transcript","text":""})", {}},
      {R"({"message_type":"partial_transcript"})", {}},
      {R"({"message_type":"partial_transcript","text":null})", {}},
      {R"({"message_type":"session_started","session_id":"s1","config":{}})", {}},
      {R"({"message_type":"committed_transcript","text":"hello"})", {}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"  \t "})", {}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":" hi there ","start_time":1,"end_time":2.5,"language_code":"sv"})",
       {"committed ' hi there ' 1 2.5 [] sv"}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"a b","words":[{"text":"a","start":0.5,"end":0.7},{"text":"b","start":0.8,"end":1.25,"type":"word","logprob":-0.1}]})",
       {"committed 'a b' 0.5 1.25 [a;b;] -"}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"a","start_time":3,"words":[{"text":"a"}]})",
       {"committed 'a' 3 - [a;] -"}},
      // Errors and unknown types, with the first-match rules.
      {R"({"message_type":"Error","message":"x"})", {"error Reconnect 'Error'"}},
      {R"({"message_type":"errors"})", {"error Ignore 'errors'"}},
      {R"({"message_type":"my_auth_error_type"})", {"error Fatal 'my_auth_error_type'"}},
      {R"({"message_type":"session_time_limit_exceeded"})", {"error Reconnect 'session_time_limit_exceeded'"}},
      {R"({"message_type":"Quota_Exceeded"})", {"error Fatal 'Quota_Exceeded'"}},
      {R"({"message_type":"rate_limited"})", {"error Reconnect 'rate_limited'"}},
      {R"({"message_type":"committed"})", {"error TranscriptLost 'committed'"}},
      {R"({"message_type":"commit"})", {"error Ignore 'commit'"}},
      {R"({"message_type":"committed_insufficient_audio_activity"})", {"error TranscriptLost 'committed_insufficient_audio_activity'"}},
      {R"({"message_type":"something_new"})", {"error Ignore 'something_new'"}},
      // Unreadable frames.
      {"not json", {"error Ignore ''"}},
      {R"({"message_type":7})", {"error Ignore ''"}},
      {R"({"text":"no type"})", {"error Ignore ''"}},
      {R"(["message_type"])", {"error Ignore ''"}},
      {R"({"message_type":"partial_transcript","text":5})", {"error Ignore 'partial_transcript'"}},
      {R"({"message_type":"partial_transcript","text":"a","text":"b"})", {"error Ignore 'partial_transcript'"}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"a","words":[{"start":1}]})",
       {"error TranscriptLost 'committed_transcript_with_timestamps'"}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"a","start_time":"1"})",
       {"error TranscriptLost 'committed_transcript_with_timestamps'"}},
      {R"({"message_type":"committed_transcript_with_timestamps","text":"a","words":[{"text":"a","x":1,"x":2}]})",
       {"error TranscriptLost 'committed_transcript_with_timestamps'"}},
      {R"({"message_type":"partial_transcript","text":"a"} trailing)", {"error Ignore ''"}},
  };
  // A malformed frame still reports its type when that can be read, and the type decides the
  // action. A broken partial is ignored, since a later one can replace it, but a broken commit is
  // TranscriptLost. Repeated keys count as malformed, even unknown ones inside a word, and text
  // after the closing brace makes the whole frame unreadable with an empty type.
  for (const auto& c : cases) EXPECT_EQ(handle(c.frame), c.calls) << c.frame;
}

TEST(ScribeFrames, LogsErrorFramesAndParseErrors) {
  LogCapture log("fenlo_lib::elevenlabs");
  const std::string error_frame = R"({"message_type":"Error"})";
  handle(error_frame);
  // The log gives the type, the action and the byte count, but not the frame's content.
  EXPECT_TRUE(log.contains(fmt::format("warning [scribe] error/unknown frame: type='Error' action=Reconnect ({} bytes)",
                                       error_frame.size())));
  handle("not json");
  // Matches just the fixed start of the line, because the rest is the parser's own message. The
  // unreadable frame then also gets the general warning, where 8 is the length of "not json".
  EXPECT_TRUE(log.contains("debug [scribe] parse error: "));
  EXPECT_TRUE(log.contains("warning [scribe] error/unknown frame: type='' action=Ignore (8 bytes)"));
  // The id decodes to a"b and is escaped again when logged, so a quote inside it cannot be taken
  // for the end of the value.
  handle(R"({"message_type":"session_started","session_id":"a\"b"})");
  handle(R"({"message_type":"session_started"})");
  EXPECT_TRUE(log.contains(R"(info [scribe] session_started: Some("a\"b"))"));
  EXPECT_TRUE(log.contains("info [scribe] session_started: None"));

  // Comparing the line count shows that an ignored committed_transcript writes nothing at all, at
  // any level.
  const auto before = log.lines().size();
  handle(R"({"message_type":"committed_transcript","text":"hello"})");
  EXPECT_EQ(log.lines().size(), before);
}

// Unknown keys such as "x" are skipped, and a null language reads the same as a missing one.
TEST(ScribeTokenRecord, ReadsTokenAndLanguages) {
  auto full = read_scribe_token_record(R"({"token":"t","language":"sv","secondaryLanguages":["en","de"],"x":1})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->token, "t");
  EXPECT_EQ(full->language, "sv");
  EXPECT_EQ(full->secondary_languages, (std::vector<std::string>{"en", "de"}));

  auto bare = read_scribe_token_record(R"({"token":"t","language":null})");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_FALSE(bare->language);
  EXPECT_TRUE(bare->secondary_languages.empty());

  // Covers a missing token, wrong value types, a repeated token, a list item that is not a string,
  // a top level that is not an object, and text that is not JSON.
  for (std::string_view bad : {R"({"language":"sv"})", R"({"token":1})", R"({"token":"a","token":"b"})",
                               R"({"token":"a","secondaryLanguages":[1]})", R"({"token":"a","language":2})",
                               "[]", "nope"}) {
    EXPECT_FALSE(read_scribe_token_record(bad)) << bad;
  }
}

TEST(ScribeConnectError, NeverCarriesTheToken) {
  // The '+' and '/' are percent-encoded in the URL, so the error below holds the token in two
  // different spellings and both must go.
  const std::string token = "sk+secret/token";
  const std::string url = "wss://host" + scribe_target(token, "sv", {}, true);
  const std::string library_error = "handshake failed for " + url + " (raw " + token + ")";
  const std::string shown = redact_connect_error(library_error, token);
  // "secret" has no characters that need encoding, so this one search finds either spelling.
  EXPECT_EQ(shown.find("secret"), std::string::npos) << shown;
  // The cut ends at the next '&', which leaves the rest of the query readable for diagnosis.
  EXPECT_NE(shown.find("token=[redacted]&commit_strategy=vad"), std::string::npos) << shown;
  // Any token value in a URL, not only the one we know of.
  EXPECT_EQ(redact_connect_error("GET /x?a=1&token=zzz&b=2", "other"), "GET /x?a=1&token=[redacted]&b=2");
}

}  // namespace
}  // namespace fenlo::stt
