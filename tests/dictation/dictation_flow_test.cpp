/*
 * Checks the dictation's service messages, then runs dictations against the fake cloud and
 * compares the result, the emitted events, the requests, the stored history and the clipboard. A
 * flow test usually scripts the speech service, presses, waits until the stream is active, speaks
 * samples and releases, which runs the completion to its end. Scripts, faults and limits are set
 * before the press, because the press already starts the token request and the stream. The finish
 * tests skip audio and stream and hand text straight to `finish_dictation`. Each case builds its
 * own `FlowFixture`, so counts start from zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "api/commands.hpp"
#include "audio/resample.hpp"
#include "base/crash_log.hpp"
#include "bridge/dispatcher.hpp"
#include "stt/codec.hpp"
#include "dictation_flow_fixture.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;
using fakes::SttAwaitAudio;
using fakes::SttAwaitCommit;
using fakes::SttDrop;
using fakes::SttSend;

// ---- Service messages ------------------------------------------------------------------------

TEST(DictationMessages, RequestsKeepKeyOrderAndLeaveOutWhatIsAbsent) {
  // The three trailing optionals are context, session history and vocabulary. An empty optional
  // drops its key altogether instead of writing null.
  EXPECT_EQ(to_json_text(PolishRequest{"hi", "chat", "en", std::nullopt, std::nullopt, std::nullopt}),
            R"({"text":"hi","category":"chat","language":"en"})");
  // The outer keys keep the request's own order, while the context object comes out sorted:
  // `window_title` is given first here but `app_name` is written first, since nlohmann's default
  // object is a sorted map.
  EXPECT_EQ(to_json_text(PolishRequest{"hi", "code", "sv", nlohmann::json{{"window_title", "T"}, {"app_name", "A"}},
                                       std::vector<std::string>{"one", "two"}, std::vector<std::string>{"Fenlo"}}),
            R"({"text":"hi","category":"code","language":"sv","context":{"app_name":"A","window_title":"T"},)"
            R"("session_history":["one","two"],"vocabulary":["Fenlo"]})");
  // The second field is the selected text. Without a selection its key is missing, and the
  // category follows the transcript directly.
  EXPECT_EQ(to_json_text(SmartRequest{"do it", std::nullopt, "other", "en", std::nullopt, std::nullopt, std::nullopt}),
            R"({"transcribed_text":"do it","category":"other","language":"en"})");
  EXPECT_EQ(to_json_text(SmartRequest{"do it", "sel", "email", "de", nlohmann::json{{"selection_source", "x"}},
                                      std::nullopt, std::vector<std::string>{"v"}}),
            R"({"transcribed_text":"do it","selected_text":"sel","category":"email","language":"de",)"
            R"("context":{"selection_source":"x"},"vocabulary":["v"]})");
}

// Two halves: what the readers accept, compared as whole structs, and what they refuse, compared
// by the start of the error text.
TEST(DictationMessages, ResponsesReadStrictlyByName) {
  // Accepted forms.
  EXPECT_EQ(read_polish_response(R"({"polished":"P","raw":"r"})").value(), (PolishResponse{"P", "r", std::nullopt}));
  // Field order, surrounding blanks and unknown keys with nested values make no difference, and a
  // null `error` reads the same as a missing one.
  EXPECT_EQ(read_polish_response(R"( {"raw":"r","error":null,"polished":"P","extra":{"a":[1,{"b":2}]}} )").value(),
            (PolishResponse{"P", "r", std::nullopt}));
  EXPECT_EQ(read_smart_response(R"({"intent":"dictate","result_text":"t","original_text":null,"error":"e"})").value(),
            (SmartResponse{"dictate", "t", "e", std::nullopt}));
  EXPECT_EQ(read_token_response(R"({"token":"k"})").value(), (DictaphoneTokenResponse{"k", std::nullopt, {}}));
  // An empty list gives the same result as the missing key in the case before.
  EXPECT_EQ(read_token_response(R"({"token":"k","secondaryLanguages":[]})").value(),
            (DictaphoneTokenResponse{"k", std::nullopt, {}}));
  // The list is known by its camel case name alone. `secondary_languages` counts as an unknown
  // key, so "sv" is dropped without an error.
  EXPECT_EQ(read_token_response(R"({"token":"k","language":"de","secondary_languages":["sv"]})").value(),
            (DictaphoneTokenResponse{"k", "de", {}}));
  // The languages keep the order of the answer, and a null `language` reads as absent.
  EXPECT_EQ(read_token_response(R"({"token":"k","secondaryLanguages":["sv","fi"],"language":null})").value(),
            (DictaphoneTokenResponse{"k", std::nullopt, {"sv", "fi"}}));

  // Refused forms and the reader's words for them.
  struct Case {
    std::string body;
    // Picks which of the three readers gets the body in the loop below.
    int record;  // 0 polish, 1 smart, 2 token
    // Compared as a prefix, so the reader may add more detail after these words.
    std::string error_start;
  };
  // Names match by exact case, so `Token` leaves `token` missing. A repeated key is refused even
  // with another field between the two, and values are not converted: the integer 1 is no string.
  // The rest cover a wrong outer type and text left over after a complete object.
  const Case cases[] = {
      {R"({"polished":"P"})", 0, "missing field `raw`"},
      {R"({"raw":"r"})", 0, "missing field `polished`"},
      {R"({})", 1, "missing field `intent`"},
      {R"({"intent":"dictate"})", 1, "missing field `result_text`"},
      {R"({"Token":"k"})", 2, "missing field `token`"},
      {R"({"token":"k","token":"j"})", 2, "duplicate field `token`"},
      {R"({"polished":"a","raw":"r","polished":"b"})", 0, "duplicate field `polished`"},
      {R"({"polished":1,"raw":"r"})", 0, "invalid type: integer `1`, expected a string"},
      {R"({"token":"k","secondaryLanguages":"sv"})", 2, "invalid type: string \"sv\", expected a sequence"},
      {R"(["P","r"])", 0, "invalid type: sequence, expected struct PolishResponse"},
      {R"("x")", 1, "invalid type: string \"x\", expected struct SmartResponse"},
      {R"(null)", 2, "invalid type: null, expected struct DictaphoneTokenResponse"},
      {R"({"polished":"P","raw":"r"} x)", 0, "trailing characters"},
  };
  for (const auto& c : cases) {
    // Stays empty when no reader ran, and an empty string fails the prefix check below.
    std::string error;
    if (c.record == 0) error = read_polish_response(c.body).error();
    if (c.record == 1) error = read_smart_response(c.body).error();
    if (c.record == 2) error = read_token_response(c.body).error();
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.body << " -> " << error;
  }
}

// ---- Whole dictations ------------------------------------------------------------------------

std::vector<fakes::SttStep> saying(std::string text) {
  // The text is held back until the client has sent one commit, so a test using this script gets
  // its transcript from the completion after the release, not while the user speaks.
  return {SttSend{fakes::stt_session_started("s")}, SttAwaitCommit{1}, SttSend{fakes::stt_committed(text)}};
}

// Keeps the order and the repeats of `all`; `wanted` acts as a set and its own order is ignored.
// Comparing the result with an expected list therefore checks both relative order and count, while
// unrelated events may fall in between.
std::vector<std::string> subsequence(const std::vector<std::string>& all, const std::vector<std::string>& wanted) {
  std::vector<std::string> out;
  for (const auto& name : all) {
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) out.push_back(name);
  }
  return out;
}

// One full dictation for each route the text can take: polish, snippet, smart dictate and smart
// transform. The audio is the same in each row, so the sample counts below hold for them all.
TEST(DictationFlow, WholeDictationByOutcome) {
  struct Case {
    std::string name;
    std::string transcript;
    bool smart_mode;
    context::AppCategory app_category;
    std::string context_source;  // what the selection capture resolved
    // When absent, the fake's own smart answer stays in place, which for the dictate row returns
    // the transcript unchanged.
    std::optional<fakes::Response> smart_answer;
    std::string expected_text;
    bool expected_polished;
    std::string expected_service_path;  // empty: no service call
  };
  // Spoken punctuation is replaced before polishing: "hello comma world period" becomes "hello,
  // world." and the fake adds " (polished)". In smart mode the words go out as spoken, so "comma"
  // stays. The snippet matches "My address" despite the lower case transcript and makes no service
  // call.
  const Case cases[] = {
      {"polish with voice commands", "hello comma world period", false, context::AppCategory::kTextEditor, "none",
       std::nullopt, "hello, world. (polished)", true, fakes::kFakePolishPath},
      {"snippet", "my address", false, context::AppCategory::kTextEditor, "none", std::nullopt, "Main Street 1", false, ""},
      {"smart dictate", "hello comma world", true, context::AppCategory::kGeneral, "none", std::nullopt, "hello comma world",
       true, fakes::kFakeSmartPath},
      {"smart transform", "make it formal", true, context::AppCategory::kGeneral, "selected_text",
       fakes::Response::json({{"intent", "transform"}, {"result_text", "Dear team"}, {"original_text", "hey all"}}),
       "Dear team", true, fakes::kFakeSmartPath},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f;
    {
      // The block ends the hold on the settings before the press, as the dictation reads them from
      // other threads.
      auto s = f.settings.lock();
      s->smart_mode_enabled = c.smart_mode;
      s->snippets = {settings::Snippet{"1", "My address", "Main Street 1"}};
      s->vocabulary = {"Fenlo"};
    }
    if (c.smart_answer) f.service->set_smart_answer(*c.smart_answer);
    // The script must be in place before the press, which starts the connection.
    f.stt->script(saying(c.transcript));
    f.platform.set_clipboard_text("user clipboard");
    // The paste waits for modifier keys and retries the clipboard: never on a runtime thread.
    std::string paste_thread;
    f.platform.on_send = [&paste_thread](std::span<const platform::KeyEvent>) { paste_thread = current_thread_name(); };
    const auto id = f.press();
    // Filled by hand in place of a real capture of the foreground application. The session id ties
    // it to this dictation.
    context::CapturedContext captured;
    captured.snapshot.app_category = c.app_category;
    captured.context = nlohmann::json{{"app_name", "Editor"}};
    // Two categories are in play and kept different on purpose of the checks: this one becomes
    // "email" in the service request, while `app_category` above supplies the name stored in the
    // history entry.
    captured.results["app"] = context::RequestCategory::kEmail;
    captured.session_id = id;
    f.context_records.captured_context.put(captured);
    if (c.context_source != "none") {
      // Gives the transform row its selected text. The other rows store none, and their request
      // then has no `selected_text` key.
      ASSERT_TRUE(f.records.manager.store_dictation_context(id, "hey all", c.context_source));
    }
    f.speak(4000);  // recorded before the stream is up: the first tick sends it
    ASSERT_TRUE(f.wait_stream_active(id));
    f.speak(20000);
    // Waits until some audio has arrived while the user is still speaking, so the recording is
    // split between live sends and the remainder the completion sends after the stop.
    ASSERT_TRUE(f.stt->wait_until([](const auto& cs) { return !cs.empty() && !cs[0].audio.empty(); }));
    f.speak(3000);
    auto result = f.release(id);
    ASSERT_TRUE(result) << result.error();

    EXPECT_EQ(result->text, c.expected_text);
    EXPECT_EQ(result->polished, c.expected_polished);
    EXPECT_TRUE(result->injected);
    // The raw text is part of the result only when a service processed the text; otherwise it
    // would repeat `text`.
    EXPECT_EQ(result->raw_text, c.expected_polished ? std::optional<std::string>(c.transcript) : std::nullopt);
    // 4,000 + 20,000 + 3,000 samples at 16 kHz are 1.6875 seconds.
    EXPECT_FLOAT_EQ(result->duration_seconds, 27000 / 16000.0f);
    EXPECT_EQ(f.records.manager.dictation_state(), DictationState::Idle);

    // Every recorded sample reached the service exactly once, in pieces of at most 8,000.
    auto connections = f.stt->connections();
    ASSERT_EQ(connections.size(), 1u);
    std::size_t bytes = 0;
    for (const auto& chunk : connections[0].audio) {
      // The service receives 16-bit samples, two bytes each, so a piece of 8,000 samples is 16,000
      // bytes.
      EXPECT_LE(chunk.size(), 2 * kMaxSendSamples);
      bytes += chunk.size();
    }
    // 27,000 samples give 54,000 bytes. A lost piece would make the sum smaller and a resent one
    // larger.
    EXPECT_EQ(bytes, 2u * 27000);
    EXPECT_EQ(connections[0].commits, 1u);
    // The commit has to follow the last audio, or the end of the recording would be left out of
    // the transcript.
    EXPECT_EQ(connections[0].order.back(), "commit");

    // The service call, when one was due, carried the dictation's context.
    const auto polish = f.cloud.requests_to(fakes::kFakePolishPath);
    const auto smart = f.cloud.requests_to(fakes::kFakeSmartPath);
    // A snippet answers locally and makes no call; the other rows make exactly one call across
    // both endpoints.
    EXPECT_EQ(polish.size() + smart.size(), c.expected_service_path.empty() ? 0u : 1u);
    if (!smart.empty()) {
      auto body = nlohmann::json::parse(smart[0].body);
      EXPECT_EQ(body["category"], "email");
      // The selection's source is added to the captured context beside `app_name`, and does not
      // replace it.
      EXPECT_EQ(body["context"]["selection_source"], c.context_source);
      EXPECT_EQ(body["context"]["app_name"], "Editor");
      EXPECT_EQ(body.contains("selected_text"), c.context_source == "selected_text");
      EXPECT_EQ(body["vocabulary"], nlohmann::json::array({"Fenlo"}));
      // This is the fixture's first dictation, so there are no earlier texts to send and the key
      // is left out.
      EXPECT_FALSE(body.contains("session_history"));
      auto shown = f.events_named("smart-mode-result");
      ASSERT_EQ(shown.size(), 1u);
      EXPECT_EQ(shown[0].payload["result_text"], c.expected_text);
    }
    if (!polish.empty()) {
      // Compared as raw text, which also fixes the key order. It shows that polish receives the
      // text after the voice commands, and that the captured context is not part of this request.
      EXPECT_EQ(polish[0].body, R"({"text":"hello, world.","category":"email","language":"en","vocabulary":["Fenlo"]})");
    }

    // Typed into the application, the user's clipboard back afterwards.
    ASSERT_FALSE(f.platform.sent.empty());
    EXPECT_EQ(paste_thread, "fenlo-blocking");
    // The paste goes through the clipboard, so what the user had there must be put back once the
    // keys are sent.
    EXPECT_EQ(f.platform.clipboard_text(), "user clipboard");
    auto last = f.context_records.last_injected.get();
    EXPECT_EQ(last.text, c.expected_text);
    EXPECT_EQ(last.chars, c.expected_text.size());  // ASCII here; the finish test counts accents

    auto names = f.event_names();
    // A service call adds one state change ahead of the timing event. In both lists the last state
    // change comes before `dictation-complete`, so a window hears of the new state first. The
    // fixture's own switches to Listening and Transcribing do not appear.
    const std::vector<std::string> expected_order =
        c.expected_service_path.empty()
            ? std::vector<std::string>{"dictation-timing", "dictation-state-changed", "dictation-complete"}
            : std::vector<std::string>{"dictation-state-changed", "dictation-timing", "dictation-state-changed",
                                       "dictation-complete"};
    EXPECT_EQ(subsequence(names, {"dictation-state-changed", "dictation-timing", "dictation-complete"}),
              expected_order);
    EXPECT_TRUE(f.events_named("dictation-error").empty());
    EXPECT_EQ(f.events_named("dictation-complete").back().payload, to_json(*result));

    auto entries = f.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, c.expected_text);
    // The history keeps the transcript for each row, even for the snippet, whose result carries no
    // raw text.
    EXPECT_EQ(entries[0].raw_text, c.transcript);
    // Set only for processed text, with the application category's name and not the request
    // category.
    EXPECT_EQ(entries[0].polish_context,
              c.expected_polished ? std::optional<std::string>(name(c.app_category)) : std::nullopt);
    EXPECT_TRUE(entries[0].injected);
    // The finished text joins the session's history, from which later requests can take their
    // context.
    EXPECT_EQ(f.context_records.session_context.session_history_texts(), std::vector<std::string>{c.expected_text});
  }
}

// A 48 kHz microphone, so the audio is converted: what the feeder sent while the user spoke and
// what the completion sends after the stop join up into exactly the recording converted in one
// go, with no sample twice and none missing.
TEST(DictationFlow, LiveAndFinalSendsJoinUpSampleForSample) {
  FlowFixture f;
  // Has to happen before the press, which opens the microphone with this configuration.
  f.mic->set_config(platform::StreamConfig{1, 48000, platform::SampleFormat::F32});
  f.stt->script(saying("one take"));
  // 60,000 samples at 48 kHz are 1.25 seconds, which is 20,000 samples at 16 kHz.
  std::vector<float> spoken(60'000);
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    // A tone changes from sample to sample, so a shifted, doubled or missing sample shows in the
    // comparison. A constant level would hide it as long as the length matched.
    spoken[i] = 0.4f * static_cast<float>(std::sin(2.0 * M_PI * 330.0 * static_cast<double>(i) / 48000.0));
  }
  const auto id = f.press();
  ASSERT_TRUE(f.wait_stream_active(id));
  const auto first = std::span<const float>(spoken).first(36'000);
  ASSERT_TRUE(f.mic->deliver(first));
  // Makes sure part of the first 36,000 samples was converted and sent live before the remaining
  // 24,000 are delivered and the recording stops.
  ASSERT_TRUE(f.stt->wait_until([](const auto& cs) { return !cs.empty() && !cs[0].audio.empty(); }));
  ASSERT_TRUE(f.mic->deliver(std::span<const float>(spoken).subspan(first.size())));
  auto result = f.release(id);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->text, "one take (polished)");

  // Builds the reference with one converter over the whole recording. A converter restarted
  // between the live and final sends would lose its filter state and differ at the join.
  auto converter = audio::new_streaming_resampler(48000, 16000);
  ASSERT_TRUE(converter);
  std::vector<float> expected = audio::push_resampler_input(*converter, spoken);
  // The converter holds back some samples until it is told that the input has ended; without this
  // tail the reference would be too short.
  const std::vector<float> tail = audio::finish_resampler(std::move(*converter));
  expected.insert(expected.end(), tail.begin(), tail.end());
  ASSERT_EQ(expected.size(), 20'000u);
  const std::vector<std::uint8_t> pcm = stt::convert_f32_to_pcm16(expected);

  auto connections = f.stt->connections();
  ASSERT_EQ(connections.size(), 1u);
  ASSERT_GE(connections[0].audio.size(), 2u);  // sent while speaking and after the stop
  std::string received;
  for (const auto& chunk : connections[0].audio) received += chunk;
  // Must hold before the comparison below, which walks `received` for as many bytes as `pcm` has
  // and does not check its end.
  ASSERT_EQ(received.size(), pcm.size());
  // `char` may be signed, so a byte such as 0xFF could read as -1. The cast puts both sides in the
  // range 0 to 255.
  EXPECT_TRUE(std::equal(pcm.begin(), pcm.end(), received.begin(),
                         [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }));
}

// The stream speaks the token's language unless that is empty or "auto"; the setting otherwise,
// passed on as it is.
TEST(DictationFlow, StreamLanguageFromTokenElseSetting) {
  struct Case {
    // Kept as JSON so that a row can send null as well as a string.
    nlohmann::json token_language;
    std::string setting;
    std::optional<std::string> expected;  // language_code in the URL
  };
  // The last row has no usable language on either side: "auto" is not sent, so the URL has no
  // `language_code` and the service is left to detect it.
  const Case cases[] = {{"de", "sv", "de"}, {"auto", "sv", "sv"}, {"", "sv", "sv"}, {nullptr, "auto", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token_language.dump() + " / " + c.setting);
    FlowFixture f;
    {
      auto s = f.settings.lock();
      s->language = c.setting;
    }
    f.service->set_token_answer(fakes::Response::json(
        {{"token", kSttToken}, {"language", c.token_language}, {"secondaryLanguages", {"fi"}}}));
    const auto id = f.press();
    ASSERT_TRUE(f.wait_stream_active(id));
    // The service records a connection on its own thread, possibly after the client is live.
    ASSERT_TRUE(f.stt->wait_until([](const auto& connections) { return !connections.empty(); }));
    auto query = f.stt->connections().at(0).query;
    std::optional<std::string> language;
    // A list, because the query may carry this key once for each language.
    std::vector<std::string> secondary;
    bool detection = false;
    for (const auto& [key, value] : query) {
      if (key == "language_code") language = value;
      if (key == "secondary_languages") secondary.push_back(value);
      if (key == "include_language_detection") detection = value == "true";
    }
    EXPECT_EQ(language, c.expected);
    EXPECT_EQ(secondary, std::vector<std::string>{"fi"});
    EXPECT_TRUE(detection);
    // The stream reports the setting itself when no code was sent, so the last row answers "auto"
    // although the URL names no language.
    EXPECT_EQ(f.stream->dictation_language(), c.expected.value_or(c.setting));
  }
}

// 4,800 samples are exactly 0.3 s and go on; one fewer ends quietly with nothing stored.
TEST(DictationFlow, TooShortRecordingEndsQuietly) {
  // The limit is taken from the recorded samples: 4,799 / 16,000 is 0.2999 seconds and falls just
  // below it.
  for (std::size_t samples : {4799u, 4800u}) {
    SCOPED_TRACE(samples);
    FlowFixture f;
    f.stt->script(saying("short"));
    const auto id = f.press();
    ASSERT_TRUE(f.wait_stream_active(id));
    f.speak(samples);
    auto result = f.release(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(f.records.manager.dictation_state(), DictationState::Idle);
    if (samples == 4799u) {
      EXPECT_EQ(*result, empty_result(4799 / 16000.0f));
      EXPECT_TRUE(f.stored().empty());
      EXPECT_TRUE(f.events_named("dictation-timing").empty());
      EXPECT_TRUE(f.events_named("dictation-error").empty());
      // The early end still has to close the stream and the recorder, or the next press would find
      // them in use.
      EXPECT_FALSE(f.stream->is_active());
      EXPECT_FALSE(f.recorder.is_recording());
    } else {
      EXPECT_EQ(result->text, "short (polished)");
      EXPECT_EQ(f.stored().size(), 1u);
    }
  }
}

// The cancel flag set at each stage: nothing is typed, no error shows, what has text is kept.
TEST(DictationFlow, CancelAtEachStage) {
  enum class Stage { BeforeTranscript, WithTranscript, DuringServiceCall };
  for (auto stage : {Stage::BeforeTranscript, Stage::WithTranscript, Stage::DuringServiceCall}) {
    SCOPED_TRACE(static_cast<int>(stage));
    FlowFixture f;
    // This script takes the commit but never answers with text, so the completion has nothing to
    // keep when it sees the cancel.
    if (stage == Stage::BeforeTranscript) {
      f.stt->script({SttSend{fakes::stt_session_started("s")}, SttAwaitCommit{1}});
    } else {
      f.stt->script(saying("keep this"));
    }
    if (stage == Stage::DuringServiceCall) {
      // Replaces the polish endpoint with one that sets the flag while the call is under way and
      // then answers normally. The polished text is therefore there, and the cancel must be
      // noticed between the answer and the typing.
      f.cloud.route("POST", fakes::kFakePolishPath, [&f](const fakes::Request&) {
        f.records.manager.cancel_while_finishing.store(true);
        return fakes::Response::json({{"polished", "Keep this."}, {"raw", "keep this"}});
      });
    }
    const auto id = f.press();
    ASSERT_TRUE(f.wait_stream_active(id));
    f.speak(8000);
    // Set after the press and before the release, so the completion finds it from its start.
    if (stage != Stage::DuringServiceCall) f.records.manager.cancel_while_finishing.store(true);
    auto result = f.release(id);
    ASSERT_TRUE(result) << result.error();

    EXPECT_FALSE(result->injected);
    EXPECT_TRUE(f.platform.sent.empty());
    // A cancelled dictation does not fall back to copying either: the clipboard stays as empty as
    // it began.
    EXPECT_FALSE(f.platform.clipboard_text());
    EXPECT_TRUE(f.events_named("dictation-error").empty());
    EXPECT_EQ(f.records.manager.dictation_state(), DictationState::Idle);
    auto entries = f.stored();
    switch (stage) {
      case Stage::BeforeTranscript:
        // 8,000 samples are 0.5 seconds; the empty result still reports the recorded length.
        EXPECT_EQ(*result, empty_result(0.5f));
        EXPECT_TRUE(entries.empty());
        EXPECT_TRUE(f.events_named("dictation-complete").empty());
        break;
      case Stage::WithTranscript:
        // The transcript arrived, so it is stored as spoken, but the polish call is skipped.
        EXPECT_EQ(result->text, "keep this");
        EXPECT_FALSE(result->polished);
        EXPECT_TRUE(f.cloud.requests_to(fakes::kFakePolishPath).empty());
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_FALSE(entries[0].injected);
        EXPECT_EQ(f.events_named("dictation-complete").size(), 1u);
        break;
      case Stage::DuringServiceCall:
        // The answer came back before the cancel was acted on, so the polished form is what the
        // history keeps.
        EXPECT_EQ(result->text, "Keep this.");
        EXPECT_TRUE(result->polished);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].text, "Keep this.");
        EXPECT_FALSE(entries[0].injected);
        EXPECT_EQ(f.events_named("dictation-complete").size(), 1u);
        break;
    }
  }
}

// Stopped while the token is minted: the start finds itself unwanted and says nothing. An aborted
// start never connects; one only un-wanted connects and closes its socket in the background.
TEST(DictationFlow, StopWhileTheStreamStarts) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    FlowFixture f;
    // Holds the token answer until the test lets it go. The future is shared because the route's
    // handler is copied, and each copy must be able to wait on it.
    std::promise<void> release_token;
    auto token_released = release_token.get_future().share();
    f.cloud.route("POST", fakes::kFakeTokenPath, [token_released](const fakes::Request&) {
      token_released.wait();
      return fakes::Response::json({{"token", kSttToken}});
    });
    const auto id = f.press();
    // Once the request has arrived the stream start is known to be waiting for its token, so the
    // stop below lands in the middle of it.
    ASSERT_TRUE(f.cloud.wait_for_requests(1, 10s));
    f.session.stop_dictation_session(id, abort);
    // State changes belong on the session's sequence. Waiting for it means the dictation is
    // already idle when the token is released.
    f.session.wait_on_sequence([&f, id] { f.session.reset_dictation_to_idle(id); });
    release_token.set_value();
    if (abort) {
      // The task ends after the answer; give it the time a connect would take.
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(f.stt->connections().empty());
    } else {
      EXPECT_TRUE(f.stt->wait_until([](const auto& cs) { return cs.size() == 1 && cs[0].close_code; }));
    }
    EXPECT_NE(f.stream->status(), stt::StreamStatus::Active);
    EXPECT_TRUE(f.events_named("dictation-error").empty());
  }
}

// A failing service must not cost the user the words: each row still types the transcript and
// shows no error.
TEST(DictationFlow, ServiceFailuresFallBackToTheTranscript) {
  struct Case {
    std::string name;
    bool smart_mode;
    std::optional<fakes::Fault> fault;
    bool signed_out;
    bool expected_polished;
  };
  // The garbage row answers 200 but lacks `raw`, which the strict reader refuses. A smart call
  // over its time limit still counts as polished, unlike the polish failures.
  const Case cases[] = {
      {"polish answers 500", false, fakes::Fault::with_status(500, "boom"), false, false},
      {"polish answers garbage", false, fakes::Fault::with_status(200, "{\"polished\":\"x\"}"), false, false},
      {"smart is slower than its limit", true, fakes::Fault::slow(3s), false, true},
      {"signed out before the call", false, std::nullopt, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlowFixture f;
    // Far below the 3 second delay of the slow row, so the limit is what ends the call.
    f.dictation->limits().smart_timeout = 300ms;
    {
      auto s = f.settings.lock();
      s->smart_mode_enabled = c.smart_mode;
    }
    if (c.fault) f.cloud.inject("POST", c.smart_mode ? fakes::kFakeSmartPath : fakes::kFakePolishPath, *c.fault);
    f.stt->script(saying("plain words"));
    const auto id = f.press();
    ASSERT_TRUE(f.wait_stream_active(id));
    f.speak(8000);
    // The stream is already active and has its token, so signing out here affects the service call
    // and not the transcription.
    if (c.signed_out) f.api.set_session_token(std::nullopt);
    auto result = f.release(id);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "plain words");
    EXPECT_EQ(result->polished, c.expected_polished);
    EXPECT_TRUE(result->injected);
    if (c.smart_mode) {
      auto shown = f.events_named("smart-mode-result");
      ASSERT_EQ(shown.size(), 1u);
      // The fallback is shown as a plain "dictate" result holding the transcript, so the window
      // gets an answer even though the service gave none in time.
      EXPECT_EQ(shown[0].payload, (desktop::json{{"intent", "dictate"}, {"original_text", nullptr},
                                                 {"result_text", "plain words"}}));
    }
    EXPECT_TRUE(f.events_named("dictation-error").empty());
  }
}

// There is no release here: the failed stream start must end the dictation by itself, stopping
// recorder and feeder.
TEST(DictationFlow, TokenRefusedWhileListeningCancelsTheDictation) {
  FlowFixture f;
  f.cloud.inject("POST", fakes::kFakeTokenPath, fakes::Fault::with_status(500, "boom"));
  const auto id = f.press();
  // `events_named` first runs the posted main-thread work, so polling it is also what delivers the
  // notice.
  ASSERT_TRUE(eventually([&] { return !f.events_named("dictation-error").empty(); }));
  auto error = f.events_named("dictation-error")[0].payload;
  EXPECT_EQ(error, (desktop::json{{"code", "stream-start-failed"},
                                  {"message", "/dictaphone/token returned 500 Internal Server Error: boom"}}));
  EXPECT_EQ(f.records.manager.dictation_state(), DictationState::Idle);
  EXPECT_FALSE(f.recorder.is_recording());
  // The feeder is read on the session's sequence, behind the jobs posted so far, so the answer
  // includes the stop.
  EXPECT_TRUE(f.feeder().stopped);
  EXPECT_TRUE(f.stt->connections().empty());
  (void)id;
}

TEST(DictationFlow, StreamStartSlowerThanTheWaitEndsAsNeverConnected) {
  FlowFixture f;
  // Shorter than the 1.5 second token delay, so the release gives up while the token request is
  // still pending. The test does not wait for an active stream, as there will be none.
  f.dictation->limits().stream_start_wait = 200ms;
  f.cloud.inject("POST", fakes::kFakeTokenPath, fakes::Fault::slow(1500ms));
  const auto id = f.press();
  f.speak(8000);
  auto result = f.release(id);
  ASSERT_TRUE(result) << result.error();
  // 0.5 seconds is above the minimum length, so this is an empty result with an error, not the
  // quiet end of a short recording.
  EXPECT_EQ(*result, empty_result(0.5f));
  auto errors = f.events_named("dictation-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (desktop::json{{"code", "stream-start-failed"},
                                              {"has_text", false},
                                              {"message", "transcription stream never connected"}}));
  // The late answer finds an aborted task: no second error, no stream.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(f.events_named("dictation-error").size(), 1u);
  EXPECT_TRUE(f.stt->connections().empty());
}

TEST(DictationFlow, DroppedSocketMidDictation) {
  for (bool with_text : {true, false}) {
    SCOPED_TRACE(with_text);
    FlowFixture f;
    if (with_text) {
      // The text is committed without waiting for the client's commit, so it is already held when
      // the socket drops.
      f.stt->script({SttSend{fakes::stt_session_started("s")}, SttAwaitAudio{1},
                     SttSend{fakes::stt_committed("first part")}, SttDrop{}});
    } else {
      f.stt->script({SttSend{fakes::stt_session_started("s")}, SttAwaitAudio{1}, SttDrop{}});
    }
    const auto id = f.press();
    ASSERT_TRUE(f.wait_stream_active(id));
    f.speak(8000);
    // The release must come after the drop was noticed. The samples spoken next are recorded with
    // no stream left to take them.
    ASSERT_TRUE(eventually([&] { return f.stream->stream_dropped(); }));
    f.speak(8000);
    auto result = f.release(id);
    ASSERT_TRUE(result) << result.error();
    auto names = subsequence(f.event_names(), {"dictation-complete", "dictation-error"});
    auto errors = f.events_named("dictation-error");
    ASSERT_EQ(errors.size(), 1u);
    if (with_text) {
      EXPECT_EQ(result->text, "first part (polished)");
      EXPECT_TRUE(result->injected);
      // Text that was saved is delivered first, and the warning that it may be incomplete follows.
      EXPECT_EQ(names, (std::vector<std::string>{"dictation-complete", "dictation-error"}));
      EXPECT_EQ(errors[0].payload, (desktop::json{{"code", "stream-dropped"},
                                                  {"has_text", true},
                                                  {"message", "transcription stream closed early; text may be incomplete"}}));
    } else {
      // Both halves count, 16,000 samples or 1.0 second, although the second was spoken after the
      // drop.
      EXPECT_EQ(*result, empty_result(1.0f));
      EXPECT_EQ(errors[0].payload, (desktop::json{{"code", "stream-dropped"},
                                                  {"has_text", false},
                                                  {"message", "transcription stream closed before any text arrived"}}));
    }
  }
}

// The web interface sends up to four proxied calls at once, each allowed a minute: while they
// wait on a slow service, the dictation's audio keeps flowing to the speech-to-text service.
TEST(DictationFlow, StreamsWhileProxiedRequestsHang) {
  constexpr auto kSlowCall = 4s;
  FlowFixture f;
  api::ApiProxy proxy(f.api);
  api::NoHistoryAccount no_history;
  app::NoForeground foreground;
  // Runs the proxied calls on the same runtime as the dictation's stream, so calls that held its
  // threads would also hold up the audio.
  bridge::Dispatcher dispatcher(f.app, f.runtime);
  api::bind_api_commands(dispatcher, api::ApiServices{f.api, proxy, no_history, foreground});
  f.cloud.route("GET", "/api/slow", [](const fakes::Request&) { return fakes::Response::json({{"ok", true}}); });
  f.cloud.inject("GET", "/api/slow", fakes::Fault::slow(kSlowCall));

  const auto id = f.press();
  ASSERT_TRUE(f.wait_stream_active(id));
  f.speak(1600);
  // Audio is known to flow before the slow calls begin, so a later gap can be put down to them.
  ASSERT_TRUE(f.stt->wait_until([](const auto& c) { return !c.empty() && !c[0].audio.empty(); }));

  std::vector<std::future<Result<desktop::json>>> replies;
  for (int i = 0; i < 4; ++i) {
    // Shared with the reply callback, which runs long after this turn of the loop has ended.
    auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
    replies.push_back(reply->get_future());
    // The path `/slow` reaches the fake as `/api/slow`, where the route and the delay are set.
    desktop::InvokeRequest request{
        .command = "proxy_api_request",
        .payload = desktop::json{{"method", "GET"}, {"path", "/slow"}, {"baseUrl", f.cloud.http_url()}},
        .window_label = "main",
        .reply = desktop::Reply("proxy_api_request", [reply](Result<desktop::json> r) { reply->set_value(std::move(r)); })};
    ASSERT_TRUE(dispatcher.dispatch_command(request));
  }
  // Speaks for 4.5 seconds, half a second past the slow calls, so the whole time they hang is
  // covered.
  const auto speaking_until = std::chrono::steady_clock::now() + kSlowCall + 500ms;
  auto last_spoken = std::chrono::steady_clock::now();
  while (last_spoken < speaking_until) {
    // 1,600 samples are 0.1 seconds of audio, delivered every 100 ms: about the pace of real
    // speech.
    f.speak(1600);
    std::this_thread::sleep_for(100ms);
    last_spoken = std::chrono::steady_clock::now();
  }
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto answered = reply.get();
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(answered->at("status"), 200);
  }
  EXPECT_EQ(f.cloud.requests_to("/api/slow").size(), 4u);

  auto arrivals = f.stt->connections().at(0).audio_arrivals;
  ASSERT_FALSE(arrivals.empty());
  // Audio spoken until `last_spoken` should have left by then, give or take one tick.
  auto longest = last_spoken - arrivals.back();
  // `longest` starts as the gap between the last speech and the last arrival, so a feeder that
  // stopped and never resumed is caught too. The loop then adds the gaps between neighbouring
  // arrivals.
  for (std::size_t i = 1; i < arrivals.size(); ++i) longest = std::max(longest, arrivals[i] - arrivals[i - 1]);
  // Chunks leave every 100 ms; a loaded machine may stretch that, but a feeder stuck behind the
  // calls would pause for their whole duration.
  EXPECT_LT(longest, kSlowCall / 2) << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";

  auto result = f.release(id);
  ASSERT_TRUE(result) << result.error();
}

// ---- Finish ----------------------------------------------------------------------------------

TEST(DictationFinish, InjectionFailuresReportInOrderAndKeepTheText) {
  // The two rows fail at different steps: either the clipboard cannot be opened at all, or the
  // text is copied but the paste keys cannot be sent.
  for (bool copy_fails : {false, true}) {
    SCOPED_TRACE(copy_fails);
    FlowFixture f;
    if (copy_fails) {
      // Enough busy answers to outlast the retries of both the injection and the copy that follows
      // it.
      f.platform.busy_opens = 1000;
    } else {
      // The platform accepts no key events, so the paste fails after the clipboard was written.
      f.platform.insert_limit = 0;
    }
    // No recorder or stream is needed: the session is moved to Listening and on to its stop, the
    // state in which a finish runs.
    const std::uint64_t id = f.listen();
    ASSERT_TRUE(f.session.wait_on_sequence([&f] { return f.records.manager.try_stop_listening(); }));
    FinishContext context{"en", f.account, "Editor", "general", id, 1.5f, true, context::RequestCategory::kOther};
    auto future = boost::asio::co_spawn(f.runtime.executor(),
                                        finish_dictation(*f.dictation, context, "crème", "Crème brûlée", false),
                                        boost::asio::use_future);
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    auto result = future.get();
    // The text was not polished, so the raw "crème" is left out of the result.
    EXPECT_EQ(result, (DictationResult{"Crème brûlée", std::nullopt, false, 1.5f, false}));

    // The injection error comes first, the completed text next and the general error last, so the
    // text is shown before the final message.
    EXPECT_EQ(subsequence(f.event_names(), {"dictation-injection-error", "dictation-complete", "dictation-error"}),
              (std::vector<std::string>{"dictation-injection-error", "dictation-complete", "dictation-error"}));
    auto injection = f.events_named("dictation-injection-error")[0].payload;
    auto error = f.events_named("dictation-error")[0].payload;
    if (copy_fails) {
      // The same reason appears twice because two attempts failed: the copy made for the paste,
      // then the fallback copy.
      EXPECT_EQ(injection, (desktop::json{{"error", "Injection and clipboard both failed: Failed to copy text to "
                                                    "clipboard: clipboard is busy in another app; Failed to copy "
                                                    "text to clipboard: clipboard is busy in another app"},
                                          {"error_type", "total_failure"},
                                          {"text_saved_to_clipboard", false}}));
      EXPECT_EQ(error["text_saved_to_clipboard"], false);
    } else {
      EXPECT_EQ(injection, (desktop::json{{"error", "Failed to create keyboard event source"},
                                          {"error_type", "paste_simulation_error"},
                                          {"text_saved_to_clipboard", true}}));
      EXPECT_EQ(error, (desktop::json{{"code", "injection-failed"},
                                      {"message", "Failed to create keyboard event source"},
                                      {"text_saved_to_clipboard", true}}));
      // Here the dictated text stays on the clipboard, so the user can paste it by hand.
      EXPECT_EQ(f.platform.clipboard_text(), "Crème brûlée");
    }
    auto entries = f.stored();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].injected);
    // Nothing was typed, so there must be no record of text that a later rewrite would try to
    // replace.
    EXPECT_FALSE(f.context_records.last_injected.get().text);
  }
}

TEST(DictationFinish, CopyOnlyAndBlankText) {
  FlowFixture f;
  std::uint64_t id = f.listen();
  ASSERT_TRUE(f.session.wait_on_sequence([&f] { return f.records.manager.try_stop_listening(); }));
  // Takes `id` by reference, so each call finishes the session most recently started by `listen`.
  auto run = [&](std::string final_text, bool auto_inject) {
    FinishContext context{"en", f.account, std::nullopt, "text_editor", id, 2.0f, auto_inject, context::RequestCategory::kCode};
    auto future = boost::asio::co_spawn(f.runtime.executor(),
                                        finish_dictation(*f.dictation, context, "raw", std::move(final_text), true),
                                        boost::asio::use_future);
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
  };
  // Blank includes the no-break space, which is two bytes in UTF-8 and would be missed by a check
  // for ASCII spaces. Such text ends as an empty result, neither stored nor copied.
  EXPECT_EQ(run(" \n\u00a0", true), empty_result(2.0f));
  EXPECT_TRUE(f.stored().empty());
  EXPECT_FALSE(f.platform.clipboard_text());

  // Starts a new session, since the finish before has ended the previous one.
  id = f.listen();
  auto copied = run("Only copied", false);
  // Copying does not count as injecting. The raw text is present because this run is marked as
  // polished.
  EXPECT_EQ(copied, (DictationResult{"Only copied", "raw", true, 2.0f, false}));
  EXPECT_EQ(f.platform.clipboard_text(), "Only copied");
  EXPECT_TRUE(f.platform.sent.empty());
  auto entries = f.stored();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].polish_context, "text_editor");
  EXPECT_FALSE(entries[0].injected);

  // Typed: what a later rewrite replaces is counted in characters, not bytes.
  id = f.listen();
  EXPECT_TRUE(run("Crème brûlée", true).injected);
  auto last = f.context_records.last_injected.get();
  EXPECT_EQ(last.text, "Crème brûlée");
  // The text has 12 characters but 15 bytes, as è, û and é take two each. Counting bytes would
  // make a rewrite remove three characters too many.
  EXPECT_EQ(last.chars, 12u);
}

}  // namespace
}  // namespace fenlo::dictation
