/*
 * Tests how a dictation stream turns speech callbacks into text and tracks who owns the link. Most
 * tests install a session without a connection and call the on_dictation_ methods by hand with an
 * id; the stream acts on them only when the id is the installed one. Committed pieces add to the
 * segments and empty the partial, and the current text is the two joined. The last two tests
 * connect to a fake service on this machine, where results arrive on other threads and the tests
 * must wait for them.
 */
#include <gtest/gtest.h>

#include "stt/live_transcript.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "support/log_capture.hpp"
#include "stt/scribe_harness.hpp"

namespace fenlo::stt {
namespace {

using namespace std::chrono_literals;
using stt::ScribeCommitted;
using stt::ScribeFrameAction;
using test::LogCapture;

ScribeCommitted piece(std::string text, std::optional<double> start = {}, std::optional<double> end = {},
                      std::optional<std::string> language = {}) {
  ScribeCommitted c;
  c.text = std::move(text);
  c.start_time = start;
  c.end_time = end;
  c.language_code = std::move(language);
  return c;
}

// SetUp starts the fake cloud before the speech fake is installed in it. Tests that don't need a
// connection skip install_live.
class DictationStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = cloud.start();
    ASSERT_TRUE(started) << started.error();
    stt = fakes::FakeStt::install(cloud, "tok");
  }
  // A live session to the fake, installed for dictation `id`.
  void install_live(std::uint64_t id) {
    auto ep = stt::ScribeEndpoint::plain("127.0.0.1:" + std::to_string(cloud.port()));
    // The callbacks are bound to the id before try_install makes that id current. Anything the
    // service sent in between would be ignored, which is why the scripts first wait for audio.
    auto session = rt.run(stt::connect_scribe(*ep, "tok", std::nullopt, {}, stream->dictation_callbacks(id), true));
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(stream->try_install(id, *session));
  }

  // Declared first because stream is built from its executor; members are destroyed in reverse, so
  // the runtime also outlives the stream.
  testing::Runtime rt;
  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeStt> stt;
  std::shared_ptr<DictationStream> stream = DictationStream::create(rt.io().get_executor());
};

TEST_F(DictationStreamTest, JoinsCommittedPiecesAndEmptiesThePartial) {
  // Holds no connection, so nothing but the calls below can change the stream.
  stt::ScribeSession none(nullptr);
  ASSERT_TRUE(stream->try_install(8, none));
  stream->on_dictation_partial(8, "hel");
  EXPECT_EQ(stream->get_current_transcript_text(), "hel");
  stream->on_dictation_committed(8, piece("hello", 0.0, 0.5));
  EXPECT_EQ(stream->transcript().partial(), "");
  stream->on_dictation_partial(8, "wo");
  EXPECT_EQ(stream->get_current_transcript_text(), "hello wo");
  // The piece is trimmed before it is stored, and one space joins it to the last: "hello" and "
  // world " give "hello world".
  stream->on_dictation_committed(8, piece(" world ", 0.6, {}, "sv"));
  EXPECT_EQ(stream->get_current_transcript_text(), "hello world");
  EXPECT_EQ(stream->transcript().segments(),
            (std::vector<TranscriptSegment>{{"hello", 0.0, 0.5, std::nullopt}, {"world", 0.6, std::nullopt, std::nullopt}}));
  EXPECT_EQ(stream->dictation_language(), "sv");

  // Blanks change nothing: not the partial, not the language.
  stream->on_dictation_partial(8, "x");
  // A no-break space counts as blank too, so this piece neither clears the partial "x" nor changes
  // the language to "en".
  stream->on_dictation_committed(8, piece(" \u00a0\t", {}, {}, "en"));
  EXPECT_EQ(stream->get_current_transcript_text(), "hello world x");
  EXPECT_EQ(stream->dictation_language(), "sv");
  stream->on_dictation_partial(8, "");
  EXPECT_EQ(stream->transcript().partial(), "x");
  // Unlike an empty partial, a single space does replace the old one. The result ends in two
  // spaces, the joining one and the partial itself.
  stream->on_dictation_partial(8, " ");
  EXPECT_EQ(stream->get_current_transcript_text(), "hello world  ");
}

TEST_F(DictationStreamTest, CurrentTextJoinsCommittedAndPartial) {
  struct Case {
    std::string committed, partial, text;
  };
  // The joining space appears only when both sides have text, so "" and "c" give "c" without a
  // leading space.
  const Case cases[] = {{"a b", "c", "a b c"}, {"", "c", "c"}, {"a", "", "a"}, {"", "", ""}};
  for (const auto& c : cases) {
    stream->reset_transcript_buffers();
    if (!c.committed.empty()) stream->transcript().append_committed(c.committed, {});
    stream->set_partial_transcript(c.partial);
    EXPECT_EQ(get_current_transcript(*stream), c.text);
  }
}

// Id 7 is never installed. Its callbacks are tried while the stream is idle, while a meeting owns
// it and while session 8 is current, and none may leave a trace.
TEST_F(DictationStreamTest, CallbacksOfAnotherSessionChangeNothing) {
  stt::ScribeSession none(nullptr);
  auto poke = [&] {
    stream->on_dictation_partial(7, "p");
    stream->on_dictation_committed(7, piece("c", {}, {}, "de"));
    stream->on_dictation_stream_closed(7, false);
    stream->on_dictation_stream_error(7, ScribeFrameAction::TranscriptLost, "committed_x");
  };
  poke();  // Idle
  stream->set_meeting_owned();
  poke();
  EXPECT_TRUE(stream->is_active());
  // Dictation cannot take the link from a meeting; it must be released first.
  EXPECT_FALSE(stream->try_install(8, none));  // a meeting owns the link
  stream->release_meeting();
  ASSERT_TRUE(stream->try_install(8, none));
  poke();
  EXPECT_EQ(stream->get_current_transcript_text(), "");
  EXPECT_TRUE(stream->transcript().segments().empty());
  EXPECT_FALSE(stream->dictation_language());
  EXPECT_TRUE(stream->is_active());
  EXPECT_FALSE(stream->stream_dropped());
}

TEST_F(DictationStreamTest, ClosesAndErrorsOfTheCurrentSession) {
  LogCapture logs("fenlo_lib::cloud_websocket");
  stt::ScribeSession none(nullptr);
  ASSERT_TRUE(stream->try_install(8, none));
  // The flag says whether the close was expected. An expected one ends activity without marking a
  // drop, and the status stays Active because a close alone does not free the slot.
  stream->on_dictation_stream_closed(8, true);
  EXPECT_FALSE(stream->is_active());
  EXPECT_FALSE(stream->stream_dropped());
  EXPECT_EQ(stream->status(), StreamStatus::Active);

  ASSERT_TRUE(stream->try_install(8, none));
  // A Fatal error is only logged here; activity ends with the close, not with the error.
  // TranscriptLost marks the stream as dropped at once, because committed text is missing.
  stream->on_dictation_stream_error(8, ScribeFrameAction::Fatal, "auth_error");
  EXPECT_TRUE(logs.contains("warning [dictaphone] scribe error 'auth_error' (Fatal)"));
  EXPECT_TRUE(stream->is_active());
  EXPECT_FALSE(stream->stream_dropped());
  stream->on_dictation_stream_error(8, ScribeFrameAction::TranscriptLost, "committed_transcript_with_timestamps");
  EXPECT_TRUE(stream->stream_dropped());

  // Installing again over the finished session is allowed and clears the dropped mark left by the
  // previous one.
  ASSERT_TRUE(stream->try_install(8, none));
  EXPECT_FALSE(stream->stream_dropped());
  stream->on_dictation_stream_closed(8, false);
  EXPECT_FALSE(stream->is_active());
  EXPECT_TRUE(stream->stream_dropped());
  EXPECT_TRUE(logs.contains("warning [dictaphone] scribe socket closed unexpectedly"));
}

TEST_F(DictationStreamTest, ShutdownAndReset) {
  LogCapture logs("fenlo_lib::cloud_websocket");
  // Serves as a marker: if a shutdown cleared the buffers without a dictation to end, this text
  // would be gone.
  stream->set_partial_transcript("kept");
  stream->shutdown_dictation_stream();  // Idle
  stream->set_meeting_owned();
  stream->shutdown_dictation_stream();  // MeetingOwned
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(stream->get_current_transcript_text(), "kept");
  EXPECT_EQ(stream->status(), StreamStatus::MeetingOwned);

  // Reset differs from shutdown in that it acts in any of these states, taking the stream from
  // MeetingOwned to Idle and emptying the text.
  stream->reset_dictation_stream();
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info [dictaphone] WS state reset"}));
  EXPECT_EQ(stream->status(), StreamStatus::Idle);
  EXPECT_FALSE(stream->is_active());
  EXPECT_EQ(stream->get_current_transcript_text(), "");
}

TEST_F(DictationStreamTest, LiveSessionAudioTranscriptAndBackgroundClose) {
  LogCapture logs("fenlo_lib::cloud_websocket");
  // The fake stays silent until one audio chunk arrives, which makes sure the session is installed
  // before any text comes back.
  stt->script({fakes::SttAwaitAudio{1}, fakes::SttSend{fakes::stt_partial("hi")},
               fakes::SttSend{fakes::stt_committed("hi there", 0.0, 0.8, "en")}});
  install_live(3);
  stream->send_dictation_audio({});  // nothing
  const float samples[] = {0.5f};
  stream->send_dictation_audio(samples);
  ASSERT_TRUE(stt->wait_until([](const auto& cs) { return !cs.empty() && cs[0].audio.size() == 1; }));
  // The text arrives on another thread, so this polls for up to 200 x 10 ms, about two seconds,
  // before the check below decides.
  for (int i = 0; i < 200 && stream->get_current_transcript_text() != "hi there"; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(stream->get_current_transcript_text(), "hi there");
  EXPECT_EQ(stream->dictation_language(), "en");

  stream->stop_accepting_audio();
  stream->send_dictation_audio(samples);  // not accepting: dropped
  // Status and text are cleared by the time this returns, while closing the socket may take
  // longer; hence the wait for finished below.
  stream->shutdown_dictation_stream();
  EXPECT_TRUE(logs.contains("info [dictaphone] WS session shut down"));
  EXPECT_EQ(stream->status(), StreamStatus::Idle);
  EXPECT_EQ(stream->get_current_transcript_text(), "");
  ASSERT_TRUE(stt->wait_until([](const auto& cs) { return cs.size() == 1 && cs[0].finished; }));
  const auto c = stt->connections()[0];
  // One chunk in total proves that both the empty send and the one after stop_accepting_audio
  // never reached the service.
  EXPECT_EQ(c.audio.size(), 1u);
  EXPECT_EQ(c.close_code, 1000);  // closed with the handshake, in the background
}

TEST_F(DictationStreamTest, ServiceDroppingTheSocketMarksTheStreamDropped) {
  // Ends the connection without the stream having asked for it, so the close must count as
  // unexpected.
  stt->script({fakes::SttAwaitAudio{1}, fakes::SttDrop{}});
  install_live(4);
  const float samples[] = {0.1f, 0.2f};
  stream->send_dictation_audio(samples);
  for (int i = 0; i < 500 && !stream->stream_dropped(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(stream->stream_dropped());
  EXPECT_FALSE(stream->is_active());
  // Even after a drop the slot stays taken until a shutdown or reset.
  EXPECT_EQ(stream->status(), StreamStatus::Active);
}

}  // namespace
}  // namespace fenlo::stt
