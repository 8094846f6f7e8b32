// The fake cloud's stored meetings and streamed chat over a real socket: the answer arrives as
// one chunk per event write (read chunk by chunk, so timing cannot merge them), and the chat refuses requests without a token or a conversation.
#include <gtest/gtest.h>

#include <functional>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "fakes/fake_analysis.hpp"
#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// Chunked answers end up in chunks and answers with a plain length in body, so a test reads the
// one that fits the route it called.
struct Streamed {
  unsigned status = 0;
  std::vector<std::string> chunks;
  std::string body;
};

// One plain-HTTP request whose chunked body is taken chunk by chunk, as it was written.
Streamed request(const FakeCloud& cloud, http::verb method, const std::string& target, const std::string& body,
                 const std::string& auth = "Bearer tok") {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), cloud.port()});
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  // An empty value leaves the header out altogether, which is how the tests send a request with no
  // token.
  if (!auth.empty()) req.set(http::field::authorization, auth);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it has to follow the assignment above.
  req.prepare_payload();
  http::write(socket, req);
  Streamed out;
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A chunk's body may come in several calls: each header starts the next chunk.
  std::function<void(std::uint64_t, std::string_view, boost::system::error_code&)> on_header =
      [&](std::uint64_t, std::string_view, boost::system::error_code&) { out.chunks.emplace_back(); };
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> on_body =
      [&](std::uint64_t, std::string_view piece, boost::system::error_code&) {
        // Relies on the header callback having added an entry for this chunk. The returned size
        // tells the parser that the whole piece was consumed.
        out.chunks.back().append(piece);
        return piece.size();
      };
  // Beast keeps references to these callbacks, so both are named variables that outlive the read.
  // With a chunk body callback set, the data goes there instead of into the message body.
  parser.on_chunk_header(on_header);
  parser.on_chunk_body(on_body);
  http::read(socket, buffer, parser);
  out.status = parser.get().result_int();
  out.body = parser.get().body();
  // The closing zero-length chunk has a header but no data and leaves an empty entry. Dropping it
  // makes the count equal the number of writes.
  std::erase(out.chunks, std::string{});
  return out;
}

const json kQuestion = {{"id", "conv1"},
                        {"trigger", "submit-message"},
                        {"context", "TRANSCRIPT:\nhi\n\nUSER NOTES:\n(no notes yet)"},
                        {"language", "en"},
                        {"messages", json::array({{{"id", "m1"}, {"role", "user"}, {"parts", json::array({{{"type", "text"}, {"text", "What next?"}}})}}})}};

TEST(FakeAnalysis, ChatAnswerStreamsOneChunkPerWriteEndedByDone) {
  FakeCloud cloud;
  auto fake = FakeAnalysis::install(cloud);
  fake->set_piece_gap(std::chrono::milliseconds(0));
  fake->set_answer({"Ship ", "in ", "March."});
  ASSERT_TRUE(cloud.start());
  auto reply = request(cloud, http::verb::post, "/api/agent/ask-meeting", kQuestion.dump());
  EXPECT_EQ(reply.status, 200u);
  // Five chunks are an opening one, the three pieces and a closing one. The pieces sit at 1 to 3,
  // so "in " is chunk 2.
  ASSERT_EQ(reply.chunks.size(), 5u);
  EXPECT_NE(reply.chunks[0].find("\"messageId\":\"answer-1\""), std::string::npos);
  EXPECT_EQ(reply.chunks[2], "data: {\"delta\":\"in \",\"id\":\"t0\",\"type\":\"text-delta\"}\n\n");
  EXPECT_TRUE(reply.chunks.back().ends_with("data: [DONE]\n\n"));
  ASSERT_EQ(fake->questions().size(), 1u);
  EXPECT_EQ(fake->questions()[0]["trigger"], "submit-message");
}

TEST(FakeAnalysis, RefusesWhatTheServiceWouldAndServesStoredMeetings) {
  FakeCloud cloud;
  auto fake = FakeAnalysis::install(cloud);
  // The id contains a space and is requested as "m%201", so the lookup works only if the path is
  // decoded first.
  fake->set_meeting("m 1", {{"id", "m 1"}, {"status", "ready"}});
  fake->set_invite_meeting("inv-1", {{"notebookId", "nb-1"}, {"calendarInviteId", "inv-1"}});
  ASSERT_TRUE(cloud.start());
  EXPECT_EQ(request(cloud, http::verb::post, "/api/agent/ask-meeting", kQuestion.dump(), "").status, 401u);
  // Here the token is present and the body is valid JSON, but it names no conversation and has no
  // messages, which gives 400 rather than 401.
  EXPECT_EQ(request(cloud, http::verb::post, "/api/agent/ask-meeting", R"({"messages":[]})").status, 400u);
  // The question is the accepted one, so the 503 can come only from this switch. The meeting
  // lookups that follow still answer normally.
  fake->set_chat_status(503);
  EXPECT_EQ(request(cloud, http::verb::post, "/api/agent/ask-meeting", kQuestion.dump()).status, 503u);

  auto meeting = request(cloud, http::verb::get, "/api/meeting/m%201", "");
  EXPECT_EQ(json::parse(meeting.body)["meeting"]["status"], "ready");
  EXPECT_EQ(request(cloud, http::verb::get, "/api/meeting/other", "").status, 404u);
  // This path has the same shape as a meeting id, yet it must reach the invite lookup. Its answer
  // is the stored object itself, not wrapped in "meeting" as above.
  auto found = request(cloud, http::verb::get, "/api/meeting/by-url?calendarInviteId=inv-1", "");
  EXPECT_EQ(json::parse(found.body)["notebookId"], "nb-1");
  EXPECT_EQ(request(cloud, http::verb::get, "/api/meeting/by-url?calendarInviteId=inv-2", "").status, 404u);
}

}  // namespace
}  // namespace fenlo::fakes
