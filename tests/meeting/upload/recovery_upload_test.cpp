// The recovery upload of a recording file against the fake cloud over real sockets, and against a
// bare loopback server for what a real service can do to a transfer (stop reading, answer early,
// never answer). The watch's limits run on a fake clock.
#include "meeting/upload/recovery_upload.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

namespace asio = boost::asio;

// Accepts one connection, reads the request head and then does what the test asked.
class BareServer {
 public:
  // The first mode leaves the body unread so that sending blocks, the second takes the body but
  // gives no answer, and the third answers while the body is still on its way.
  enum class Mode { stop_reading, read_all_then_silence, answer_413_early };
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a client may connect before the thread reaches `accept`.
  explicit BareServer(Mode mode) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, mode] {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(io_);
      acceptor_.accept(socket, ec);
      if (ec) return;
      asio::streambuf head;
      // Reading stops once the blank line after the head has arrived. Some of the body may be in
      // `head` by then; the rest stays in the socket.
      asio::read_until(socket, head, "\r\n\r\n", ec);
      if (mode == Mode::answer_413_early) {
        asio::write(socket, asio::buffer(std::string_view(
                                "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\nConnection: close\r\n\r\ntoo big!")),
                    ec);
        // Only the sending side is closed. Closing the whole socket with body bytes unread could
        // reset the connection and lose the answer before the client reads it.
        socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
      } else if (mode == Mode::read_all_then_silence) {
        char buffer[65536];
        // Draining the body lets the client finish sending, so what it then waits for is the
        // answer. The loop also ends when the client closes the connection.
        while (!done_.load() && socket.read_some(asio::buffer(buffer), ec) > 0 && !ec) {
        }
      }
      while (!done_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    });
  }
  // The thread holds its socket open until `done_` is set, so the flag must be set before the join
  // or the join would not return.
  ~BareServer() {
    done_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// `link`, `wav`, `api` and `clock` are the inputs of every upload here. `SetUp` points them at the
// fake cloud; tests that need a misbehaving server call `use_base` again with a BareServer's
// address.
struct RecoveryUpload : ::testing::Test {
  void SetUp() override {
    // The path parameter arrives still encoded, so the handler compares it with "m%2F1". A wrongly
    // encoded id gets the meeting "?" back, which the upload refuses as a different recording.
    // `answer` is looked up on each request, so a test can set it after the server has started.
    cloud.route("POST", "/api/realtime/recordings/{meeting}/recover", [this](const fakes::Request& r) {
      return answer ? answer(r) : fakes::Response::json({{"meeting", {{"id", r.params.at("meeting") == "m%2F1" ? "m/1" : "?"}, {"status", "processing"}}}});
    });
    ASSERT_TRUE(cloud.start());
    use_base(cloud.http_url());
    wav = write_file("mixed.wav", std::string(100'000, 'w'));
  }
  // The client, the connection and the link must all name the same server, because an upload is
  // refused when the recording belongs to another one.
  void use_base(std::string base) {
    auto built = api::build_api_client(connection, fakes::make_account_token(fakes::FakeAccount{}), "8.1.0");
    ASSERT_TRUE(built);
    api = std::make_shared<api::ApiClient>(std::move(*built));
    api->base_url = base;
    connection.set_api_base_url(base);
    api->connection = &connection;
    link = store::RealtimeRecording{.session_id = "rt 1", .meeting_id = "m/1", .api_base = base};
  }
  std::filesystem::path write_file(const std::string& name, const std::string& bytes) {
    auto path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Runs the upload while moving the fake clock on, so a transfer that stopped making progress
  // meets the watch's limits.
  live::RealtimeResult<upload::UploadedMeeting> upload_with_time_passing(std::chrono::seconds step) {
    // The upload blocks, so it runs on its own thread while this one moves the clock. Each 200 ms
    // of real waiting adds `step` of fake time, which lets limits of a minute or more pass
    // quickly.
    auto running = std::async(std::launch::async, [&] { return upload::post_recording_file(link, wav, *api, clock); });
    while (running.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) clock.advance(step);
    return running.get();
  }

  test::TempDir dir;
  FakeClock clock;
  fakes::FakeCloud cloud;
  std::function<fakes::Response(const fakes::Request&)> answer;
  api::ApiConnection connection;
  std::shared_ptr<api::ApiClient> api;
  store::RealtimeRecording link;
  std::filesystem::path wav;
};

TEST_F(RecoveryUpload, StreamsTheFileAsTheOnePartOfAForm) {
  test::LogCapture logs(upload::kUploadTarget);
  auto meeting = upload::post_recording_file(link, wav, *api, clock);
  ASSERT_TRUE(meeting) << meeting.error().message;
  // The middle field is empty because the default answer carries just the id and the status.
  EXPECT_EQ(*meeting, (upload::UploadedMeeting{"m/1", std::nullopt, "processing"}));
  auto requests = cloud.requests_to("/api/realtime/recordings/m%2F1/recover");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.query, "sessionId=rt%201");
  EXPECT_TRUE(r.header("authorization")->starts_with("Bearer "));
  EXPECT_EQ(r.header("version"), "8.1.0");
  EXPECT_EQ(r.header("x-client-type"), "desktop");
  EXPECT_TRUE(r.header("content-type")->starts_with("multipart/form-data; boundary=")) << *r.header("content-type");
  // The match runs from the part's headers through all 100000 bytes to the closing line break, so
  // a cut or altered file would not be found.
  EXPECT_NE(r.body.find("Content-Disposition: form-data; name=\"file\"; filename=\"mixed.wav\"\r\n"
                        "Content-Type: audio/wav\r\n\r\n" + std::string(100'000, 'w') + "\r\n"),
            std::string::npos);
  EXPECT_TRUE(logs.contains("[upload] POST recording (100000 bytes, recovery=true)"));

  // The byte 0xff is not valid UTF-8, so the form carries the fallback name "recording.wav"
  // instead of the file's own.
  wav = write_file("b\xff.wav", "x");
  ASSERT_TRUE(upload::post_recording_file(link, wav, *api, clock));
  EXPECT_NE(cloud.requests().back().body.find("filename=\"recording.wav\""), std::string::npos);
}

TEST_F(RecoveryUpload, AnswersThatAreNotTheMeetingFail) {
  struct Case {
    unsigned status;
    std::string body;
    std::string error;
  };
  // A 200 is not enough for success: an `error` field wins even when the right meeting is beside
  // it, a null meeting counts as missing, and the id must be the one in the link.
  for (const auto& c : std::vector<Case>{
           {403, "no", "upload failed (403 Forbidden): no"},
           {200, R"({"error":"quota","meeting":{"id":"m/1"}})", "backend returned error: quota"},
           {200, R"({"meeting":null})", R"(response missing meeting: {"meeting":null})"},
           {200, R"({"meeting":{"id":"other"}})", "recovery returned a different recording"},
       }) {
    // The lambda refers to `c`, so it must be replaced before it is used again outside this loop,
    // as happens below.
    answer = [&](const fakes::Request&) { return fakes::Response::text(c.body, c.status, "application/json"); };
    auto r = upload::post_recording_file(link, wav, *api, clock);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().message, c.error);
    // The error carries a status only when HTTP itself reported failure; answers rejected for
    // their content leave it empty.
    EXPECT_EQ(r.error().status.has_value(), c.status != 200);
  }
  // An empty object is present but has no id, so it fails as a wrong shape and not as a missing
  // meeting.
  answer = [](const fakes::Request&) { return fakes::Response::text(R"({"meeting":{}})", 200, "application/json"); };
  EXPECT_TRUE(upload::post_recording_file(link, wav, *api, clock).error().message.starts_with("unexpected response shape: "));
}

TEST_F(RecoveryUpload, NothingIsSentToAnotherServerOrFromAMissingFile) {
  // Changing the connection alone makes it disagree with the link, which still names the fake
  // cloud.
  connection.set_api_base_url("https://elsewhere.example");
  EXPECT_EQ(upload::post_recording_file(link, wav, *api, clock).error().message,
            "sign in to the original server to recover this recording");
  EXPECT_TRUE(cloud.requests().empty());
  // The connection still points elsewhere, yet the error is about the file: the WAV is opened
  // before the servers are compared.
  EXPECT_TRUE(upload::post_recording_file(link, dir.path() / "gone.wav", *api, clock)
                  .error()
                  .message.starts_with("failed to open WAV: "));
}

TEST_F(RecoveryUpload, AServiceThatStopsReadingStallsTheUpload) {
  test::LogCapture logs(upload::kUploadTarget);
  BareServer server(BareServer::Mode::stop_reading);
  use_base(server.base());
  // 64 MiB is far more than the socket buffers usually hold, so sending gets stuck once the server
  // stops reading.
  wav = write_file("big.wav", std::string(64 << 20, 'b'));
  auto r = upload_with_time_passing(std::chrono::seconds(61));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upload stalled");
  EXPECT_TRUE(logs.contains("[upload] upload stalled"));
}

TEST_F(RecoveryUpload, AServiceThatNeverAnswersTimesOut) {
  BareServer server(BareServer::Mode::read_all_then_silence);
  use_base(server.base());
  // The small default file is sent in full here, so it is the wait for an answer that runs out.
  // Its message differs from that of a stalled transfer.
  auto r = upload_with_time_passing(std::chrono::seconds(121));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "upload response timed out");
}

TEST_F(RecoveryUpload, AnEarlyAnswerIsTheAnswer) {
  BareServer server(BareServer::Mode::answer_413_early);
  use_base(server.base());
  // The file is large enough to be still on its way when the 413 arrives. The upload must report
  // that answer and its body, not the write error that may follow once the server stops taking
  // data.
  wav = write_file("big.wav", std::string(16 << 20, 'b'));
  auto r = upload::post_recording_file(link, wav, *api, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 413);
  EXPECT_EQ(r.error().message, "upload failed (413 Payload Too Large): too big!");
}

}  // namespace
}  // namespace fenlo::meeting
