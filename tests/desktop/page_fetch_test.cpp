// The pages' fetch against the fake cloud on 127.0.0.1: a streamed answer reaches the page piece
// by piece while the server is still writing, a cancel ends the transfer, an error status keeps
// its body, and ids stay with the window that opened them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/page_fetch.hpp"
#include "fakes/fake_cloud.hpp"
#include "support/waits.hpp"

namespace fenlo {
namespace {

using desktop::json;
using namespace std::chrono_literals;

// One answer slot per call; filled from whatever thread answers.
struct Answer {
  // Guards the slot, because the reply may be written on one thread while the test polls from
  // another.
  std::mutex mutex;
  // Stays empty until the reply comes, so a call that is still open can be told from one that was
  // answered with an error.
  std::optional<Result<json>> value;

  bool arrived() {
    std::lock_guard lock(mutex);
    return value.has_value();
  }
  // Polls for up to 20 s. A timeout is recorded as a test failure and returned as an error result,
  // so the caller goes on instead of hanging. The value is copied out, so the slot can be read
  // again.
  Result<json> get() {
    EXPECT_TRUE(test::eventually([this] { return arrived(); }, 20s)) << "no answer";
    std::lock_guard lock(mutex);
    return value.value_or(fail("no answer"));
  }
};

// Runs every test against its own fake server and its own PageFetches. The usual path is open,
// which yields an id, then fetch_send for the head, then fetch_read_body until the end marker.
// Each task PageFetches hands out gets a thread of its own, so a blocked read does not hold up a
// cancel sent from the test.
struct PageFetch : ::testing::Test {
  fakes::FakeCloud cloud;
  // Tasks can be handed over from different threads, and growing the vector from two of them at
  // once would be a data race.
  std::mutex threads_mutex;
  std::vector<std::jthread> threads;
  // Optional so that SetUp can build it after the server has started and TearDown can destroy it
  // before the other members.
  std::optional<desktop::PageFetches> fetches;

  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    fetches.emplace([this](std::function<void()> task) {
      std::lock_guard lock(threads_mutex);
      threads.emplace_back(std::move(task));
    });
  }
  // The order matters: the fetches go first, then the server, and only then are the threads
  // joined, which clearing the jthreads does. Joining while a transfer still had a live server to
  // wait for could stall the teardown.
  void TearDown() override {
    fetches.reset();
    // One test has already stopped the server by itself, so a second stop must be harmless.
    cloud.stop();
    std::lock_guard lock(threads_mutex);
    threads.clear();
  }

  // Dispatches without waiting, which lets a test act while the call is still open. The reply
  // shares ownership of the slot, so an answer that arrives after the test gave up still has
  // somewhere to go.
  std::shared_ptr<Answer> start(std::string command, json payload, std::string window = "main") {
    auto answer = std::make_shared<Answer>();
    desktop::InvokeRequest request{command, std::move(payload), std::move(window), true,
                                   desktop::Reply(command, [answer](Result<json> r) {
                                     std::lock_guard lock(answer->mutex);
                                     answer->value = std::move(r);
                                   })};
    // Even a malformed payload has to be accepted here; its error is expected through the reply,
    // not from dispatch.
    EXPECT_TRUE(fetches->dispatch(request));
    return answer;
  }
  Result<json> call(std::string command, json payload, std::string window = "main") {
    return start(std::move(command), std::move(payload), std::move(window))->get();
  }

  // Only registers the request; the tests follow it with fetch_send. On failure it records the
  // error and returns 0, so the calls that follow report failures too.
  std::uint64_t open(const std::string& path, json config = json::object(), std::string window = "main") {
    config["url"] = cloud.http_url() + path;
    auto rid = call("plugin:http|fetch", {{"clientConfig", config}}, std::move(window));
    EXPECT_TRUE(rid) << rid.error();
    return rid ? rid->get<std::uint64_t>() : 0;
  }

  // Reads until the end marker; the bytes, or the error that ended the reading.
  Result<std::string> read_all(std::uint64_t rid) {
    std::string body;
    // The bound turns an end marker that never comes into an error instead of an endless loop.
    for (int reads = 0; reads < 1000; ++reads) {
      auto piece = call("plugin:http|fetch_read_body", {{"rid", rid}});
      if (!piece) return fail(piece.error());
      // A piece is an array of byte values followed by one flag, so the last element is left out
      // of the text: [104, 105, 0] adds "hi" and reads on, while a final 1 ends the body.
      for (std::size_t i = 0; i + 1 < piece->size(); ++i) body.push_back(static_cast<char>((*piece)[i].get<int>()));
      if (piece->back() == 1) return body;
    }
    return fail("no end marker");
  }
};

// Drops the trailing flag, so a caller that cares whether more follows must look at the last
// element itself.
std::string text_of(const json& piece) {
  std::string out;
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) out.push_back(static_cast<char>(piece[i].get<int>()));
  return out;
}

TEST_F(PageFetch, StreamedEventsReachThePageBeforeTheAnswerEnds) {
  // The gate that holds back the server's second write. It is a shared future because the handler
  // and the stream callback each keep a copy, which a plain future does not allow.
  std::promise<void> go_on;
  auto released = go_on.get_future().share();
  cloud.route("POST", "/agent", [released](const fakes::Request& request) {
    fakes::Response response;
    response.headers = {{"Content-Type", "text/event-stream"}};
    // Copied because the stream callback runs after this handler has returned its response.
    std::string echoed = request.body;
    response.stream = [released, echoed](const auto& write) {
      write("data: {\"chunk\":\"Hel\"}\n\n");
      // The rest only once the test has seen the first piece arrive.
      if (released.wait_for(20s) != std::future_status::ready) return;
      write("data: {\"chunk\":\"lo " + echoed + "\"}\n\n");
      write("data: [DONE]\n\n");
    };
    return response;
  });

  // The method is given in lower case and must arrive as POST. The body is given as byte values,
  // 'h' and 'i' being stored as 104 and 105, and comes back in the echoed "lo hi".
  const std::uint64_t rid = open("/agent", {{"method", "post"},
                                            {"headers", json::array({json::array({"Content-Type", "application/json"}),
                                                                     json::array({"X-Trace", "t1"})})},
                                            {"data", json::array({'h', 'i'})}});
  auto head = call("plugin:http|fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ((*head)["status"], 200);
  EXPECT_EQ((*head)["statusText"], "OK");
  EXPECT_EQ((*head)["url"], cloud.http_url() + "/agent");
  EXPECT_EQ((*head)["rid"], rid);
  EXPECT_NE((*head)["headers"].dump().find("[\"Content-Type\",\"text/event-stream\"]"), std::string::npos);

  auto first = call("plugin:http|fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(text_of(*first), "data: {\"chunk\":\"Hel\"}\n\n");
  // The flag is 0 because the server still has the gate in front of it.
  EXPECT_EQ(first->back(), 0);
  // A read while the server is silent waits for the next piece rather than answering empty.
  auto waiting = start("plugin:http|fetch_read_body", {{"rid", rid}});
  // The gate is closed, so no answer can be due however long this waits. A slow machine therefore
  // cannot make the check fail; the pause only gives a premature answer time to show.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting->arrived());
  go_on.set_value();
  auto second = waiting->get();
  ASSERT_TRUE(second) << second.error();
  auto rest = read_all(rid);
  ASSERT_TRUE(rest) << rest.error();
  // How the last two events are split between reads depends on timing, so only the joined text is
  // compared.
  EXPECT_EQ(text_of(*second) + *rest, "data: {\"chunk\":\"lo hi\"}\n\ndata: [DONE]\n\n");

  auto sent = cloud.requests_to("/agent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].header("X-Trace"), "t1");
  // Once the end was read the id is gone.
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", rid}}).error(), fmt::format("fetch request {} not found", rid));
  EXPECT_EQ(fetches->open_requests(), 0u);
}

TEST_F(PageFetch, CancelEndsTheTransferMidStream) {
  // Set on the server's side and polled by the test, hence atomic.
  std::atomic<bool> client_gone = false;
  cloud.route("GET", "/feed", [&client_gone](const fakes::Request&) {
    fakes::Response response;
    response.stream = [&client_gone](const auto& write) {
      // Keeps writing until the client has gone (bounded, so a fault fails the test, not the run).
      for (int i = 0; i < 2000; ++i) {
        // A failed write is how the server learns that the connection was closed.
        if (!write(fmt::format("data: {}\n\n", i))) {
          client_gone = true;
          return;
        }
        // 2000 rounds of 10 ms keep the stream going for about 20 s, as long as the test waits
        // below.
        std::this_thread::sleep_for(10ms);
      }
    };
    return response;
  });
  const std::uint64_t rid = open("/feed");
  ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", rid}}));
  auto first = call("plugin:http|fetch_read_body", {{"rid", rid}});
  ASSERT_TRUE(first) << first.error();
  // Only the start is compared, since one piece may already hold several events.
  EXPECT_TRUE(text_of(*first).starts_with("data: 0\n\n"));

  EXPECT_EQ(call("plugin:http|fetch_cancel_body", {{"rid", rid}}).value(), nullptr);
  // Shows that the cancel closed the connection and did not merely forget the id.
  EXPECT_TRUE(test::eventually([&] { return client_gone.load(); }, 20s)) << "the server is still writing";
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", rid}}).error(), fmt::format("fetch request {} not found", rid));

  // A cancel before the head arrives answers the waiting send.
  cloud.inject("GET", "/slow", fakes::Fault::slow(5s));
  cloud.route("GET", "/slow", [](const fakes::Request&) { return fakes::Response::text("late"); });
  const std::uint64_t slow = open("/slow");
  auto send = start("plugin:http|fetch_send", {{"rid", slow}});
  // The count includes the earlier /feed request. Waiting for the second one makes sure the cancel
  // meets a send in flight, not one that has yet to reach the server.
  ASSERT_TRUE(cloud.wait_for_requests(2, 20s));
  EXPECT_EQ(call("plugin:http|fetch_cancel", {{"rid", slow}}).value(), nullptr);
  EXPECT_EQ(send->get().error(), "the request was cancelled");
  EXPECT_EQ(fetches->open_requests(), 0u);
}

TEST_F(PageFetch, ErrorStatusKeepsItsBodyAndRedirectsStayInTheOrigin) {
  cloud.route("POST", "/chat", [](const fakes::Request&) {
    return fakes::Response::json({{"detail", "quota exceeded"}}, 429);
  });
  // Here the body is a plain string, the other accepted form besides an array of bytes.
  const std::uint64_t rid = open("/chat", {{"method", "POST"}, {"data", "{}"}});
  auto head = call("plugin:http|fetch_send", {{"rid", rid}});
  ASSERT_TRUE(head) << head.error();
  // A 429 is still a successful send: the page gets a head and can read the body that explains the
  // refusal.
  EXPECT_EQ((*head)["status"], 429);
  EXPECT_EQ((*head)["statusText"], "Too Many Requests");
  EXPECT_EQ(read_all(rid).value(), R"({"detail":"quota exceeded"})");

  // A redirect to another origin is answered as it is, never followed out of the scope checked.
  cloud.route("GET", "/away", [](const fakes::Request&) { return fakes::Response::redirect("http://192.0.2.1/x"); });
  cloud.route("GET", "/here", [](const fakes::Request&) { return fakes::Response::redirect("/landed"); });
  cloud.route("GET", "/landed", [](const fakes::Request&) { return fakes::Response::text("arrived"); });
  const std::uint64_t away = open("/away");
  auto away_head = call("plugin:http|fetch_send", {{"rid", away}});
  ASSERT_TRUE(away_head) << away_head.error();
  EXPECT_EQ((*away_head)["status"], 302);
  EXPECT_NE((*away_head)["headers"].dump().find("http://192.0.2.1/x"), std::string::npos);
  const std::uint64_t here = open("/here");
  auto here_head = call("plugin:http|fetch_send", {{"rid", here}});
  ASSERT_TRUE(here_head) << here_head.error();
  // The head names the address finally reached, not the one the page asked for.
  EXPECT_EQ((*here_head)["url"], cloud.http_url() + "/landed");
  EXPECT_EQ(read_all(here).value(), "arrived");
}

TEST_F(PageFetch, RefusesWhatNoPageMaySendAndIdsOfOtherWindows) {
  cloud.route("GET", "/ok", [](const fakes::Request&) { return fakes::Response::text("fine"); });
  const std::uint64_t rid = open("/ok");
  // Another window gets the same error as for an id that does not exist. The refused calls must
  // also leave the request untouched, because its own window sends it below.
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}, "dictation-overlay").error(),
            fmt::format("fetch request {} not found", rid));
  EXPECT_EQ(call("plugin:http|fetch_cancel", {{"rid", rid}}, "dictation-overlay").error(),
            fmt::format("fetch request {} not found", rid));
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", 4242}}).error(), "fetch request 4242 not found");
  // Reading before the send is refused at once instead of waiting, and the id stays usable.
  EXPECT_EQ(call("plugin:http|fetch_read_body", {{"rid", rid}}).error(),
            fmt::format("fetch request {} has no answer yet", rid));
  ASSERT_TRUE(call("plugin:http|fetch_send", {{"rid", rid}}));
  // The refused second send must not disturb the answer already open, whose body is read next.
  EXPECT_EQ(call("plugin:http|fetch_send", {{"rid", rid}}).error(), fmt::format("fetch request {} was already sent", rid));
  EXPECT_EQ(read_all(rid).value(), "fine");

  const std::string url = cloud.http_url() + "/ok";
  // Pairs of payload and exact error. The header case carries a line break that would start a
  // second header, and 300 does not fit in a byte. None of them may leave an open id behind, which
  // the count at the end of the test covers as well.
  const std::pair<json, std::string> refused[] = {
      {json::object(), "invalid args `clientConfig` for command plugin:http|fetch: expected an object"},
      {{{"clientConfig", {{"method", "GET"}}}}, "The fetch request has no URL"},
      {{{"clientConfig", {{"url", "file:///etc/passwd"}}}}, "invalid URL for a fetch: file:///etc/passwd"},
      {{{"clientConfig", {{"url", url}, {"method", "GET /x"}}}}, "invalid args `method`: expected an HTTP method"},
      {{{"clientConfig", {{"url", url}, {"headers", json::array({json::array({"X-A", "a\r\nX-B: b"})})}}}},
       "invalid HTTP header value for X-A"},
      {{{"clientConfig", {{"url", url}, {"headers", json::array({"X-A"})}}}},
       "invalid args `headers`: expected [name, value] pairs of strings"},
      {{{"clientConfig", {{"url", url}, {"data", json::array({1, 300})}}}},
       "invalid args `data`: expected bytes or a string"},
  };
  for (const auto& [payload, error] : refused) {
    EXPECT_EQ(call("plugin:http|fetch", payload).error(), error) << payload.dump();
  }
  // The id must be a JSON number; a string holding digits is not converted.
  EXPECT_EQ(call("plugin:http|fetch_cancel", {{"rid", "1"}}).error(),
            "invalid args `rid` for command plugin:http|fetch_cancel: expected a request id");

  // Nothing listens: the send fails with the connection's error and the id is dropped.
  cloud.stop();
  // Opening succeeds with the server down because no connection is made before the send.
  auto opened = call("plugin:http|fetch", {{"clientConfig", {{"url", url}}}});
  ASSERT_TRUE(opened) << opened.error();
  const std::uint64_t dead = opened->get<std::uint64_t>();
  auto failed = call("plugin:http|fetch_send", {{"rid", dead}});
  ASSERT_FALSE(failed);
  // The wording comes from the connection attempt, so the test only asks that there is some.
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(fetches->open_requests(), 0u);
}

}  // namespace
}  // namespace fenlo
