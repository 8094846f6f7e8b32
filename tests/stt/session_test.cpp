/*
 * Drives a live transcription session over real sockets, against a scripted fake service or a
 * server that stalls, and checks both ends. The fixture's runtime runs the connect, commit and
 * close coroutines on its pool threads, while audio chunks are queued by a plain call from the
 * test thread. Callbacks write to a shared event log, so a test first waits for the event that
 * marks the end of a step and then compares the log or the connections the fake recorded. Where
 * the fake takes part, its script must be set before connecting. The cases run from an orderly
 * session through refused connects, drops and hangs to a session destroyed while in use.
 */
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <gtest/gtest.h>

#include "stt/codec.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "support/log_capture.hpp"
#include "stt/scribe_harness.hpp"

namespace fenlo::stt {
namespace {

using namespace std::chrono_literals;
using fakes::FakeStt;
using fakes::SttConnection;
using testing::CallbackLog;
using test::LogCapture;
using testing::record_into;
using Events = std::vector<std::string>;

// The characters +, / and = have a meaning of their own in a URL query, so the token arrives
// unchanged at the fake only if the client escapes it.
constexpr const char* kToken = "tok+en/1=";

class ScribeSessionTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against a cloud that did
  // not start.
  void SetUp() override {
    auto started = cloud.start();
    ASSERT_TRUE(started) << started.error();
    stt = FakeStt::install(cloud, kToken);
  }

  ScribeEndpoint plain_endpoint(std::uint16_t port) {
    auto ep = ScribeEndpoint::plain("127.0.0.1:" + std::to_string(port));
    EXPECT_TRUE(ep);
    return *ep;
  }
  // With false, `tls_context` keeps its default and the fake's CA is not loaded, which makes the
  // handshake fail on the certificate.
  ScribeEndpoint tls_endpoint(bool trust_test_ca) {
    ScribeEndpoint ep;
    ep.host = "127.0.0.1";
    ep.port = std::to_string(cloud.port());
    ep.tls = true;
    if (trust_test_ca) {
      ep.tls_context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
      ep.tls_context->load_verify_file(cloud.ca_file());
    }
    return ep;
  }
  // Blocks the test thread until the connect coroutine ends on the pool. The languages given here
  // come back in the query as language_code "sv" and secondary_languages "en".
  Result<ScribeSession> connect(ScribeEndpoint ep, const std::shared_ptr<CallbackLog>& log,
                                std::string token = kToken) {
    return rt.run(connect_scribe(std::move(ep), std::move(token), "sv", {"en"}, record_into(log), true));
  }
  // Waits until at least `count` connections exist and each of them has finished, so what the fake
  // recorded about them is complete when it is read.
  std::vector<SttConnection> finished_connections(std::size_t count) {
    EXPECT_TRUE(stt->wait_until([&](const auto& cs) {
      return cs.size() >= count && std::all_of(cs.begin(), cs.end(), [](auto& c) { return c.finished; });
    }));
    return stt->connections();
  }

  // Declared first and so destroyed last: the pool threads are stopped and joined after the fake
  // and the cloud are gone.
  testing::Runtime rt;
  fakes::FakeCloud cloud;
  std::shared_ptr<FakeStt> stt;
};

TEST_F(ScribeSessionTest, WholeSessionOverPlainAndTlsSockets) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The await steps tie the replies to the client's progress: no partial goes out before two
    // chunks have arrived, and no transcript before the commit.
    stt->script({fakes::SttSend{fakes::stt_session_started("s1")}, fakes::SttAwaitAudio{2},
                 fakes::SttSend{fakes::stt_partial("hel")}, fakes::SttSend{fakes::stt_partial("hello wor")},
                 fakes::SttAwaitCommit{1}, fakes::SttSend{fakes::stt_committed(" hello world ", 0.0, 1.5, "en")}});
    auto log = CallbackLog::make();
    auto session = connect(tls ? tls_endpoint(true) : plain_endpoint(cloud.port()), log);
    ASSERT_TRUE(session) << session.error();

    const float first[] = {0.5f, -0.5f};
    const float second[] = {1.0f};
    EXPECT_TRUE(send_scribe_audio_chunk(*session, convert_f32_to_pcm16(first)));
    EXPECT_TRUE(send_scribe_audio_chunk(*session, convert_f32_to_pcm16(second)));
    // The second partial follows the wait for two chunks, so seeing it proves that both reached
    // the server before the commit is sent.
    ASSERT_TRUE(log->wait_for_event("partial:hello wor"));
    auto committed = rt.run(commit_scribe(*session));
    EXPECT_TRUE(committed) << committed.error();
    // The spaces around the text must survive: the client hands the transcript on untrimmed.
    ASSERT_TRUE(log->wait_for_event("committed: hello world "));
    EXPECT_TRUE(rt.run(close_scribe(*session)));
    ASSERT_TRUE(log->wait_for_event("close:true"));
    EXPECT_EQ(log->snapshot(), (Events{"partial:hel", "partial:hello wor", "committed: hello world ", "close:true"}));
    {
      // Callbacks run on pool threads, hence the lock. The transcript is stored before its event
      // is added, so after the wait above it is already there.
      std::lock_guard lock(log->mutex);
      ASSERT_EQ(log->committed.size(), 1u);
      EXPECT_EQ(log->committed[0].start_time, 0.0);
      EXPECT_EQ(log->committed[0].end_time, 1.5);
      EXPECT_EQ(log->committed[0].language_code, "en");
    }

    // The fake keeps the plain round's connection, so the TLS round waits for two and looks at the
    // last.
    auto connections = finished_connections(tls ? 2 : 1);
    const auto& c = connections.back();
    // Compared as an ordered list of pairs, so a changed order of parameters fails as well as a
    // missing or extra one.
    const std::vector<std::pair<std::string, std::string>> query = {
        {"model_id", "scribe_v2_realtime"}, {"token", kToken},          {"commit_strategy", "vad"},
        {"audio_format", "pcm_16000"},      {"include_timestamps", "true"}, {"language_code", "sv"},
        {"secondary_languages", "en"},      {"include_language_detection", "true"}};
    EXPECT_EQ(c.query, query);
    // Little-endian 16-bit samples, scaled by 32767 and cut toward zero: 0.5 gives 16383 (ff 3f),
    // -0.5 gives -16383 (01 c0) and 1.0 gives 32767 (ff 7f). Each call arrives as its own chunk.
    EXPECT_EQ(c.audio, (std::vector<std::string>{"\xff\x3f\x01\xc0", "\xff\x7f"}));
    EXPECT_EQ(c.order, (std::vector<std::string>{"audio", "audio", "commit"}));
    EXPECT_EQ(c.close_code, 1000);

    const auto requests = cloud.requests_to(fakes::kFakeSttPath);
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().tls, tls);
    EXPECT_FALSE(requests.back().header("User-Agent"));
  }
}

TEST_F(ScribeSessionTest, TlsVerifiesTheCertificate) {
  auto log = CallbackLog::make();
  auto session = connect(tls_endpoint(false), log);
  ASSERT_FALSE(session);
  EXPECT_TRUE(session.error().starts_with("scribe ws connect: ")) << session.error();
  EXPECT_NE(session.error().find("certificate verify failed"), std::string::npos) << session.error();
}

TEST_F(ScribeSessionTest, ConnectFailures) {
  {
    // This server leaves the WebSocket handshake unanswered, so the connect limit is what ends the
    // attempt, with a fixed message instead of the "connect: " prefix and a cause.
    fakes::StallingWebSocketServer silent(/*answer_handshake=*/false);
    auto ep = plain_endpoint(silent.port());
    ep.limits.connect = 300ms;
    auto session = connect(ep, CallbackLog::make());
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), "scribe ws connect timed out");
  }
  {
    // The fault applies to one request. The status must show in the error, but no part of the
    // token, which travels in the URL.
    cloud.inject("GET", fakes::kFakeSttPath, fakes::Fault::with_status(403, "no"), 1);
    auto session = connect(plain_endpoint(cloud.port()), CallbackLog::make());
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("scribe ws connect: ")) << session.error();
    EXPECT_NE(session.error().find("403"), std::string::npos) << session.error();
    EXPECT_EQ(session.error().find("tok"), std::string::npos) << session.error();
  }
  {
    // Nothing listens on a port that was just released.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port; its number has to be read before the acceptor is
    // closed.
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto session = connect(plain_endpoint(port), CallbackLog::make());
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().starts_with("scribe ws connect: ")) << session.error();
  }
}

// A wrong token does not fail the connect: the handshake succeeds and the refusal comes afterwards
// as an error frame, followed by the server's close.
TEST_F(ScribeSessionTest, WrongTokenGetsAuthErrorAndClose) {
  auto log = CallbackLog::make();
  auto session = connect(plain_endpoint(cloud.port()), log, "wrong");
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(log->wait_for_event("close:false"));
  EXPECT_EQ(log->snapshot(), (Events{"error:Fatal:auth_error", "close:false"}));
  EXPECT_TRUE(session->server_closed());
}

TEST_F(ScribeSessionTest, ServerClosingFirst) {
  stt->script({fakes::SttClose{1000}});
  auto log = CallbackLog::make();
  auto session = connect(plain_endpoint(cloud.port()), log);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(log->wait_for_event("close:false"));

  const auto started = std::chrono::steady_clock::now();
  // Closing after the server has closed counts as success and returns promptly, without waiting
  // out a close handshake.
  EXPECT_TRUE(rt.run(close_scribe(*session)));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(rt.run(commit_scribe(*session)).error(), "scribe connection closed before commit");
  // A chunk is refused at once by the closed outbox, whereas the commit above reports the closed
  // connection in its own words.
  EXPECT_EQ(send_scribe_audio_chunk(*session, {1, 2}).error(), "scribe outbox: channel closed");
  EXPECT_EQ(log->snapshot(), (Events{"close:false"}));
}

// When the server does not answer the close within the limit, close reports failure and the
// receive loop is cut off: no callback, no log line, and `ended` stays false.
TEST_F(ScribeSessionTest, SilentServerAtCloseIsAbortedWithoutOnClose) {
  LogCapture logs("fenlo_lib::elevenlabs");
  fakes::StallingWebSocketServer silent;
  auto ep = plain_endpoint(silent.port());
  ep.limits.close = 300ms;
  auto log = CallbackLog::make();
  auto session = connect(ep, log);
  ASSERT_TRUE(session) << session.error();
  EXPECT_FALSE(rt.run(close_scribe(*session)));
  // Gives a late callback time to show up before its absence is checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(log->snapshot().empty());
  EXPECT_FALSE(logs.contains("[scribe] receive loop ended"));
  EXPECT_FALSE(session->ended());
}

TEST_F(ScribeSessionTest, HungSendFillsTheOutboxThenEndsThePump) {
  LogCapture logs("fenlo_lib::elevenlabs");
  fakes::StallingWebSocketServer silent;
  auto ep = plain_endpoint(silent.port());
  // Long enough that the outbox can be filled after the 200 ms pause while the first write still
  // hangs.
  ep.limits.send = 1500ms;
  auto log = CallbackLog::make();
  auto session = connect(ep, log);
  ASSERT_TRUE(session) << session.error();

  // Far more than the socket buffers hold: the write of this chunk hangs.
  ASSERT_TRUE(send_scribe_audio_chunk(*session, std::vector<std::uint8_t>(8 << 20, 0x11)));
  // Lets the pump take the large chunk out of the outbox; if it were still queued it would use a
  // slot, and one chunk fewer would be accepted.
  std::this_thread::sleep_for(200ms);
  // Counts the chunks taken before the first refusal, whose error stays in `sent`. The bound of
  // 1000 ends the loop should no refusal come.
  std::size_t accepted = 0;
  Result<void> sent;
  while ((sent = send_scribe_audio_chunk(*session, {1, 2})) && accepted < 1000) ++accepted;
  EXPECT_EQ(accepted, kOutboxCapacity);
  EXPECT_EQ(sent.error(), "scribe outbox: no available capacity");

  // A commit waits for room; the hung send ends the pump first.
  auto commit = rt.spawn(commit_scribe(*session));
  ASSERT_TRUE(log->wait_for_event("close:false"));
  EXPECT_EQ(commit.get().error(), "scribe connection closed before commit");
  EXPECT_TRUE(logs.contains("warning [scribe] scribe ws send timed out"));
  EXPECT_TRUE(logs.contains("info [scribe] receive loop ended"));
  // `ended` is set just after on_close returns.
  for (int i = 0; i < 200 && !session->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(session->ended());
  // The send timeout ended the session on the client's side, so it counts as ended but not as
  // closed by the server.
  EXPECT_FALSE(session->server_closed());
}

TEST_F(ScribeSessionTest, DroppedSocketMidStream) {
  LogCapture logs("fenlo_lib::elevenlabs");
  stt->script({fakes::SttAwaitAudio{2}, fakes::SttDrop{}});
  auto log = CallbackLog::make();
  auto session = connect(plain_endpoint(cloud.port()), log);
  ASSERT_TRUE(session) << session.error();
  EXPECT_TRUE(send_scribe_audio_chunk(*session, {1, 2}));
  EXPECT_TRUE(send_scribe_audio_chunk(*session, {3, 4}));
  ASSERT_TRUE(log->wait_for_event("close:false"));
  EXPECT_TRUE(logs.contains("warning [scribe] ws read error: "));
  EXPECT_EQ(rt.run(commit_scribe(*session)).error(), "scribe connection closed before commit");
  // Unlike after an orderly close by the server, closing a session whose socket was dropped
  // reports failure.
  EXPECT_FALSE(rt.run(close_scribe(*session)));
}

TEST_F(ScribeSessionTest, MalformedAndUnknownFrames) {
  // No frame before the last one ends the session, not even the fatal auth_error: later frames are
  // still delivered. The raw frame's length is given because its second byte is zero, which would
  // otherwise end the string.
  stt->script({fakes::SttSend{"not json"}, fakes::SttSend{fakes::stt_error("auth_error")},
               fakes::SttSendBinary{"\x01\x02"}, fakes::SttSend{fakes::stt_error("brand_new_thing")},
               fakes::SttSend{R"({"message_type":"committed_transcript_with_timestamps","text":"x","words":[{}]})"},
               fakes::SttSend{fakes::stt_partial("after")},
               // FIN with the reserved opcode 3: a protocol error that ends the connection.
               fakes::SttSendRaw{std::string("\x83\x00", 2)}});
  auto log = CallbackLog::make();
  auto session = connect(plain_endpoint(cloud.port()), log);
  ASSERT_TRUE(session) << session.error();
  ASSERT_TRUE(log->wait_for_event("close:false"));
  // Text that is not JSON is reported with an empty type, and the binary frame leaves no event. A
  // transcript with an unusable word entry is reported as lost, under its message type.
  EXPECT_EQ(log->snapshot(), (Events{"error:Ignore:", "error:Fatal:auth_error", "error:Ignore:brand_new_thing",
                                     "error:TranscriptLost:committed_transcript_with_timestamps", "partial:after",
                                     "close:false"}));
}

TEST_F(ScribeSessionTest, DroppingASessionCutsItWithoutClosing) {
  // Waits for far more chunks than are sent, so the fake neither replies nor closes, and the end
  // of the connection comes from the client.
  stt->script({fakes::SttAwaitAudio{1000}});
  auto log = CallbackLog::make();
  {
    auto session = connect(plain_endpoint(cloud.port()), log);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(send_scribe_audio_chunk(*session, {1, 2}));
    // Makes sure the chunk has arrived before the scope ends and destroys the session.
    ASSERT_TRUE(stt->wait_until([](const auto& cs) { return !cs.empty() && cs[0].audio.size() == 1; }));
  }
  auto connections = finished_connections(1);
  // No close code means that the fake received no close frame: the socket was simply cut.
  EXPECT_FALSE(connections[0].close_code);
  EXPECT_EQ(connections[0].commits, 0u);

  // A commit queued behind a hung send learns it was never sent.
  fakes::StallingWebSocketServer silent;
  // Lives outside the scope below, so the result can be read after the session is gone.
  std::future<Result<void>> commit;
  {
    auto session = connect(plain_endpoint(silent.port()), log);
    ASSERT_TRUE(session) << session.error();
    ASSERT_TRUE(send_scribe_audio_chunk(*session, std::vector<std::uint8_t>(8 << 20, 0x11)));
    commit = rt.spawn(commit_scribe(*session));
    // Gives the commit time to queue behind the hanging 8 MiB write before the session is
    // destroyed.
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(commit.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(commit.get().error(), "scribe commit was not sent");
  std::this_thread::sleep_for(100ms);
  // Both sessions share this log, so its being empty shows that neither drop called on_close or
  // another callback.
  EXPECT_TRUE(log->snapshot().empty());
}

}  // namespace
}  // namespace fenlo::stt
