// The fake cloud over real sockets: what it records, its failure switches, TLS with the test CA
// and a WebSocket route.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "fakes/fake_accounts.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_folders.hpp"
#include "fakes/fake_home.hpp"
#include "fakes/fake_profile.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_snippets.hpp"

namespace fenlo::fakes {
namespace {

using namespace std::chrono_literals;

// The code tells whether the transfer worked at all and the status what the server said. When no
// answer arrives the status stays 0, so tests of broken connections look at the code.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string location;  // of a 3xx answer
};

// libcurl may deliver a body in several calls, so each piece is appended. Returning anything but
// the full size would make it abort the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One transfer with plain libcurl; `handle` may be reused to show connection reuse.
Reply fetch(CURL* handle, const std::string& url, const std::string& ca_file,
            const std::string& method = "GET", const std::string& body = {},
            std::vector<std::string> headers = {}, long timeout_ms = 5000) {
  Reply reply;
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect);
  // The handle keeps this pointer after the function returns. A reused handle must come through
  // here again, where the pointer is replaced, before its next transfer.
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply.body);
  // Keeps libcurl from using signals for timeouts, which matters because one test runs a transfer
  // on a second thread.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  if (!body.empty()) {
    // libcurl does not copy this data; the body parameter stays alive until the transfer is over.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  } else {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, nullptr);
    // Setting POSTFIELDS, even to null, switches libcurl to POST. For a GET this line switches it
    // back, which also clears what an earlier call with a body left on a reused handle.
    curl_easy_setopt(handle, CURLOPT_HTTPGET, method == "GET" ? 1L : 0L);
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
  reply.code = curl_easy_perform(handle);
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &reply.status);
  char* location = nullptr;
  // Redirects are not followed, so libcurl reports where one would have led. The string belongs to
  // the handle and is copied before the handle can be reused or cleaned up.
  if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
    reply.location = location;
  }
  // The handle has to let go of the list before it is freed, or a reused handle would keep a
  // dangling pointer.
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(list);
  return reply;
}

// A fresh handle for each call means a fresh connection as well. The reply owns its strings, so it
// outlives the cleanup.
Reply fetch(const std::string& url, const std::string& ca_file, const std::string& method = "GET",
            const std::string& body = {}, std::vector<std::string> headers = {},
            long timeout_ms = 5000) {
  CURL* handle = curl_easy_init();
  Reply r = fetch(handle, url, ca_file, method, body, std::move(headers), timeout_ms);
  curl_easy_cleanup(handle);
  return r;
}

// Each test gets its own cloud, already listening before its body runs, so routes and faults are
// added to a running server. If the start fails, the fatal assertion in SetUp keeps the test body
// from running.
class FakeCloudTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud.start()); }
  FakeCloud cloud;
};

TEST_F(FakeCloudTest, RoutesAndRecordsOverPlainAndTls) {
  cloud.route("POST", "/api/things/{id}", [](const Request& r) {
    return Response::json({{"id", r.params.at("id")}, {"got", r.body}}, 201);
  });
  for (const auto& base : {cloud.http_url(), cloud.https_url()}) {
    // The record is emptied in each round, so the single request found below belongs to the
    // address under test and not to the plain round before it.
    cloud.clear_requests();
    Reply reply = fetch(base + "/api/things/abc?x=1&y=two", cloud.ca_file(), "POST", "hello",
                        {"X-Test: one", "Content-Type: text/plain"});
    ASSERT_EQ(reply.code, CURLE_OK) << base << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              (nlohmann::json{{"id", "abc"}, {"got", "hello"}}));
    auto seen = cloud.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/api/things/abc");
    EXPECT_EQ(seen[0].query, "x=1&y=two");
    // Sent as "X-Test" and looked up in lower case, so header names must match without regard to
    // case.
    EXPECT_EQ(seen[0].header("x-test"), "one");
    EXPECT_EQ(seen[0].body, "hello");
    // Expected false in the first round and true in the second, which shows that the flag follows
    // the listener the request came in on.
    EXPECT_EQ(seen[0].tls, base == cloud.https_url());
  }
  EXPECT_EQ(fetch(cloud.http_url() + "/nothing", cloud.ca_file()).status, 404);
}

TEST_F(FakeCloudTest, TlsIsRefusedWithoutTheTestCa) {
  CURL* handle = curl_easy_init();
  curl_easy_setopt(handle, CURLOPT_URL, (cloud.https_url() + "/").c_str());
  // An empty CA file leaves nothing for the server's certificate to chain to, so the handshake
  // must fail. This gives the successful TLS transfers their meaning: they work because the test
  // CA is supplied.
  curl_easy_setopt(handle, CURLOPT_CAINFO, "/dev/null");
  curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, 5000L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  EXPECT_NE(curl_easy_perform(handle), CURLE_OK);
  curl_easy_cleanup(handle);
}

TEST_F(FakeCloudTest, KeepAliveReusesTheConnection) {
  cloud.route("GET", "/ping", [](const Request&) { return Response::text("pong"); });
  CURL* handle = curl_easy_init();
  // The first two calls share a handle, and libcurl keeps its connection open between them. The
  // third uses a handle of its own, so the connection ids follow the pattern a, a, b.
  fetch(handle, cloud.http_url() + "/ping", cloud.ca_file());
  fetch(handle, cloud.http_url() + "/ping", cloud.ca_file());
  curl_easy_cleanup(handle);
  fetch(cloud.http_url() + "/ping", cloud.ca_file());
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  EXPECT_NE(seen[1].connection, seen[2].connection);
}

TEST_F(FakeCloudTest, FailureSwitches) {
  // Every path below would answer "fine" by itself, so a fault that is not applied shows up as an
  // ordinary answer.
  cloud.route("GET", "/api/*", [](const Request&) { return Response::text("fine"); });
  // The count of 1 limits the fault to one request: the first gets 503 and "busy", the second
  // reaches the route again.
  cloud.inject("GET", "/api/status", Fault::with_status(503, "busy"), 1);
  cloud.inject("GET", "/api/drop", Fault::drop());
  cloud.inject("GET", "/api/slow", Fault::slow(2s));
  cloud.inject("*", "/api/garbage", Fault::malformed());

  Reply status = fetch(cloud.http_url() + "/api/status", cloud.ca_file());
  EXPECT_EQ(status.status, 503);
  EXPECT_EQ(status.body, "busy");
  EXPECT_EQ(fetch(cloud.http_url() + "/api/status", cloud.ca_file()).body, "fine")
      << "a fault with a count wears off";
  // The connection closes before a byte of the answer is sent, which libcurl reports as an empty
  // reply rather than an HTTP status.
  EXPECT_EQ(fetch(cloud.http_url() + "/api/drop", cloud.ca_file()).code, CURLE_GOT_NOTHING);
  // The client gives up after 200 ms while the answer is held back for 2 s, so the timeout is the
  // client's own.
  EXPECT_EQ(fetch(cloud.http_url() + "/api/slow", cloud.ca_file(), "GET", {}, {}, 200).code,
            CURLE_OPERATION_TIMEDOUT);
  // Asks only for some failure, since which error libcurl reports for a malformed answer is not
  // the point here.
  EXPECT_NE(fetch(cloud.https_url() + "/api/garbage", cloud.ca_file()).code, CURLE_OK);
  // Two requests for the status path and one each for drop, slow and garbage make five.
  EXPECT_EQ(cloud.requests().size(), 5u) << "faulted requests are recorded too";
}

TEST_F(FakeCloudTest, StopEndsASlowAnswerPromptly) {
  // The times are spread so that nothing but stop() can satisfy the test: the answer would take 60
  // s and the client waits up to 30 s, while the limit checked below is 10 s.
  cloud.inject("*", "/*", Fault::slow(60s));
  std::thread client([&] { fetch(cloud.http_url() + "/x", cloud.ca_file(), "GET", {}, {}, 30000); });
  // Waits until the request has arrived, so the stop hits an answer in progress and not an idle
  // server.
  ASSERT_TRUE(cloud.wait_for_requests(1, 5s));
  auto before = std::chrono::steady_clock::now();
  cloud.stop();
  // Joining before the clock is read counts the client's release in the measured time, not just
  // the return of stop().
  client.join();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
}

// The spoken languages the settings page saves: one to five known codes per account; anything
// else is refused and keeps what was stored.
TEST_F(FakeCloudTest, SpokenLanguagesAreCheckedAndKeptPerAccount) {
  auto profiles = install_profiles(cloud);
  // Accounts are told apart by the whole Authorization value, so "Bearer a" is a key as it stands.
  // An empty one sends no header at all, for the 401 case.
  auto put = [&](std::string body, std::string account = "Bearer a") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!account.empty()) headers.push_back("Authorization: " + account);
    return fetch(cloud.http_url() + "/api/user", cloud.ca_file(), "PUT", body, headers).status;
  };
  EXPECT_EQ(put(R"({"spoken_languages":["swe","eng"]})"), 200);
  // In order: too few, too many with six, a repeated code, an unknown code, a string where a list
  // belongs, and a body that is not JSON. The valid save before them gives these refusals
  // something to leave untouched.
  for (const char* bad : {R"({"spoken_languages":[]})", R"({"spoken_languages":["swe","eng","deu","fra","spa","jpn"]})",
                          R"({"spoken_languages":["swe","swe"]})", R"({"spoken_languages":["xxx"]})",
                          R"({"spoken_languages":"swe"})", "not json"}) {
    EXPECT_EQ(put(bad), 400) << bad;
  }
  EXPECT_EQ(put(R"({"spoken_languages":["jpn"]})", ""), 401);
  // The first list survives every refusal, in its order. An account that has not saved anything
  // reads as nullopt, not as an empty list.
  EXPECT_EQ(profiles->spoken_languages("Bearer a"), (std::vector<std::string>{"swe", "eng"}));
  EXPECT_EQ(profiles->spoken_languages("Bearer b"), std::nullopt);
}

// The snippet endpoints the web interface syncs against: one list per account, the merge of local
// snippets that keeps the account's own, and duplicates refused with 409.
TEST_F(FakeCloudTest, SnippetsPerAccountWithMergeAndDuplicateTriggers) {
  auto service = install_snippets(cloud);
  // Seeding id 5 fixes the ids that follow, since new snippets continue from there and all
  // accounts share the numbering: the merge makes 6, the first create 7, and the other account's
  // snippet becomes 8. Adding or moving a successful create shifts the ids used further down.
  service->seed("Bearer a", {{5, "sig", "Regards"}});
  const std::string base = cloud.http_url() + "/api/dictaphone/snippets";
  auto call = [&](std::string method, std::string path, std::string body = {}, std::string account = "Bearer a") {
    return fetch(base + path, cloud.ca_file(), method, body,
                 {"Authorization: " + account, "Content-Type: application/json"});
  };
  auto body_of = [](const Reply& r) { return nlohmann::json::parse(r.body); };

  // The upload's "sig" loses to the account's, and a repeat within the upload is dropped.
  Reply merged = call("POST", "/merge",
                      R"({"snippets":[{"trigger":"sig","expansion":"Local"},{"trigger":"addr","expansion":"Street 1"},)"
                      R"({"trigger":"addr","expansion":"Other"}]})");
  EXPECT_EQ(merged.status, 200);
  // Of the three uploaded snippets one is added. "sig" keeps the account's text and id, and the
  // first "addr" wins over its repeat. The answer is the full list after the merge, not just what
  // was new.
  EXPECT_EQ(body_of(merged), nlohmann::json::parse(R"({"snippets":[{"id":5,"trigger":"sig","expansion":"Regards"},)"
                                                    R"({"id":6,"trigger":"addr","expansion":"Street 1"}]})"));
  // Neither the seed nor the merge may show up for a second account.
  EXPECT_EQ(body_of(call("GET", "", {}, "Bearer b")), nlohmann::json::parse(R"({"snippets":[]})"));

  Reply created = call("POST", "", R"({"trigger":"thanks","expansion":"Thanks!"})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(body_of(created)["id"], 7);
  EXPECT_EQ(call("POST", "", R"({"trigger":"sig","expansion":"Again"})").status, 409);
  EXPECT_EQ(call("POST", "", R"({"trigger":"sig","expansion":"Again"})", "Bearer b").status, 201)
      << "another account may use the same trigger";
  // Snippet 6 would take the trigger of snippet 5. Updates are checked against the account's other
  // snippets, which is why 6 may keep its own trigger further down.
  EXPECT_EQ(call("PUT", "/6", R"({"trigger":"sig","expansion":"Street 1"})").status, 409);
  EXPECT_EQ(call("PUT", "/6", R"({"trigger":"address","expansion":"Street 2"})").status, 200);
  EXPECT_EQ(call("PUT", "/6", R"({"trigger":"address","expansion":"Street 3"})").status, 200)
      << "keeping its own trigger is no duplicate";
  EXPECT_EQ(call("PUT", "/8", R"({"trigger":"x","expansion":"y"})").status, 404) << "another account's snippet";
  EXPECT_EQ(call("DELETE", "/7").status, 204);
  // Deleting twice tells a removed snippet from one that is merely reported as deleted: the second
  // call no longer finds it.
  EXPECT_EQ(call("DELETE", "/7").status, 404);

  // Bad requests change nothing.
  struct Bad {
    std::string method, path, body;
  };
  // The merge with a valid "new" before a broken entry matters most: the upload is refused as a
  // whole, and "new" must not be left behind. The final list check would show it.
  const Bad bad[] = {
      {"POST", "", "not json"},
      {"POST", "", R"({"trigger":"","expansion":"y"})"},
      {"POST", "", R"({"trigger":"x"})"},
      {"POST", "", R"({"trigger":1,"expansion":"y"})"},
      {"POST", "/merge", R"({"snippets":{}})"},
      {"POST", "/merge", R"({"snippets":[{"trigger":"new","expansion":"ok"},{"trigger":"x"}]})"},
      {"PUT", "/6", R"([])"},
  };
  for (const auto& b : bad) EXPECT_EQ(call(b.method, b.path, b.body).status, 400) << b.method << b.path << b.body;
  // The body is fine here, so an id that is not a number counts as a snippet not found, not as a
  // bad request.
  EXPECT_EQ(call("PUT", "/abc", R"({"trigger":"x","expansion":"y"})").status, 404);
  // One look at the stored state covers all the steps: 7 is gone, 6 carries its new trigger and
  // the text of the last accepted update, and nothing from the refused calls remains.
  EXPECT_EQ(service->list("Bearer a"), (std::vector<FakeSnippet>{{5, "sig", "Regards"}, {6, "address", "Street 3"}}));
}

TEST(FakeCloudPaths, MatchesPatterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},      {"/a/b", "/a/b/", false},   {"/a/{id}", "/a/7", true},
      {"/a/{id}", "/a/", false},   {"/a/{id}", "/a/7/x", false}, {"/a/*", "/a/x/y", true},
      {"/a/*", "/a", false},       {"/*", "/", true},
  };
  for (const auto& c : cases) {
    // The null argument means the test wants the verdict alone, without the captured parameters.
    EXPECT_EQ(match_path(c.pattern, c.path, nullptr), c.matches) << c.pattern << " " << c.path;
  }
}

TEST_F(FakeCloudTest, WebSocketRouteEchoesAndClosesWithCode) {
  cloud.websocket("/ws/{name}", [](const Request& r, WebSocketSession& s) {
    // The wait is bounded, so a client that sends nothing cannot hold the session open for good.
    // In that case the handler returns without a reply.
    auto m = s.read(5s);
    if (!m) return;
    (void)s.write_text(r.params.at("name") + ":" + m->data);
    s.close(4001, "done");
  });
  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  beast::websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  // Upgrades arrive on the same plain port as ordinary requests, so no separate listener is
  // involved.
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), cloud.port()});
  ws.handshake("127.0.0.1", "/ws/echo");
  ws.write(boost::asio::buffer(std::string("hi")));
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo:hi");
  beast::error_code ec;
  // Beast appends to the buffer, so the first message has to be cleared away before the next read.
  buffer.clear();
  ws.read(buffer, ec);
  // The close frame surfaces as an error from the read. Only then is the close reason filled in,
  // so the code is checked afterwards.
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 4001);
  // The upgrade counts as one recorded request; the messages exchanged after it add none.
  ASSERT_EQ(cloud.requests().size(), 1u);
  EXPECT_TRUE(cloud.requests()[0].websocket);
}

TEST_F(FakeCloudTest, TokenEndpointAnswersAValidForm) {
  install_auth(cloud);
  const std::string url = cloud.https_url() + "/api/auth/oauth2/token";
  // The code "c" was not handed out by a login, and the endpoint still accepts it. What this test
  // covers is the shape of the form: the same URL refuses another grant type with 400.
  Reply ok = fetch(url, cloud.ca_file(), "POST",
                   "grant_type=authorization_code&code=c&code_verifier=v&client_id=fenlo-desktop"
                   "&redirect_uri=zidodad-ozarozi%3A%2F%2Fstart");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(nlohmann::json::parse(ok.body).at("id_token").is_string());
  EXPECT_EQ(fetch(url, cloud.ca_file(), "POST", "grant_type=password").status, 400);
}

// The web login hands out a code bound to its challenge; only the matching verifier redeems it,
// once, and the token it gives opens the account endpoints for that user and workspace.
TEST_F(FakeCloudTest, LoginCodeNeedsItsVerifierAndTheTokenOpensTheAccount) {
  // Both parts are installed on one cloud because the test crosses between them: a token issued by
  // the first must be understood by the account endpoints of the second.
  install_auth(cloud);
  install_accounts(cloud);
  const std::string base = cloud.http_url();
  // RFC 7636, appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  const std::string challenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
  // Plays the browser's part: it opens the login page with the challenge and takes the code from
  // the redirect. The verifier is not sent until the exchange, so the server has to remember the
  // challenge along with the code.
  auto login = [&](const std::string& email) {
    Reply r = fetch(base + "/login?login_callback=https%3A%2F%2Fcb.test%2Fstart&code_challenge=" + challenge +
                        "&state=st%2B1&email=" + email,
                    cloud.ca_file());
    EXPECT_EQ(r.status, 302);
    auto at = r.location.find("code=");
    EXPECT_EQ(r.location.rfind("https://cb.test/start?code=", 0), 0u) << r.location;
    // The state "st+1" must come back percent-encoded, since a bare plus in a query can be read as
    // a space.
    EXPECT_NE(r.location.find("&state=st%2B1"), std::string::npos) << r.location;
    // The code lies between "code=" and the next "&". With "?code=abc&state=", at points to the
    // "c" of "code=", adding 5 skips the name, and the length left is 3.
    return r.location.substr(at + 5, r.location.find('&', at) - at - 5);
  };
  auto exchange = [&](const std::string& code, const std::string& v) {
    return fetch(base + "/api/auth/oauth2/token", cloud.ca_file(), "POST",
                 "grant_type=authorization_code&code=" + code + "&code_verifier=" + v +
                     "&client_id=fenlo-desktop&redirect_uri=zidodad-ozarozi%3A%2F%2Fstart");
  };

  std::string wrong = login("ada%40example.test");
  // The order matters: the wrong verifier comes first, and then the right one fails too. A refused
  // attempt spends the code, so a verifier cannot be guessed by trying again.
  EXPECT_EQ(exchange(wrong, "not-the-verifier").status, 400);
  EXPECT_EQ(exchange(wrong, verifier).status, 400) << "a failed exchange uses the code up";

  // A new login is needed because the first code has been spent.
  std::string code = login("ada%40example.test");
  Reply ok = exchange(code, verifier);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(exchange(code, verifier).status, 400) << "a code is redeemed once";
  std::string token = nlohmann::json::parse(ok.body).at("id_token");
  const std::string auth = "Authorization: Bearer " + token;

  Reply self = fetch(base + "/api/user/self", cloud.ca_file(), "GET", {}, {auth});
  ASSERT_EQ(self.status, 200);
  auto user = nlohmann::json::parse(self.body);
  EXPECT_EQ(user.at("email"), "ada@example.test");
  // The login starts in workspace 1001. This fixes the starting point for the switch to 1002
  // below.
  EXPECT_EQ(user.at("workspace").at("id"), 1001);
  EXPECT_EQ(user.at("organizations").size(), 2u);

  // An organization the user may not enter gives 403, not 401: the token itself is accepted.
  EXPECT_EQ(fetch(base + "/api/organization/2001/switch", cloud.ca_file(), "POST", {}, {auth}).status, 403);
  Reply switched = fetch(base + "/api/organization/1002/switch", cloud.ca_file(), "POST", {}, {auth});
  ASSERT_EQ(switched.status, 200);
  // The switch answers with a new token that carries the chosen workspace. The next request has to
  // send that one to see "Research".
  std::string next = nlohmann::json::parse(switched.body).at("token");
  Reply after = fetch(base + "/api/user/self", cloud.ca_file(), "GET", {}, {"Authorization: Bearer " + next});
  EXPECT_EQ(nlohmann::json::parse(after.body).at("workspace").at("name"), "Research");

  EXPECT_EQ(fetch(base + "/api/user/self", cloud.ca_file(), "GET", {}, {"Authorization: Bearer x.y.z"}).status, 401);
  // The login page itself refuses an email it cannot accept, so no redirect and no code result.
  EXPECT_EQ(fetch(base + "/login?login_callback=x&code_challenge=c&state=s&email=nobody", cloud.ca_file()).status,
            400);
  // Codes the login page did not issue keep the plain token endpoint's answers.
  EXPECT_EQ(exchange("fake-code", "v").status, 200);
}


// The demo's workspace: the folder dialog's two calls answer as the service's do, and the folders
// created land in the tree the picker reads.
TEST_F(FakeCloudTest, DemoWorkspaceServesItsRootAndCreatesFolders) {
  auto folders = FakeFolders::install(cloud);
  folders->serve_workspace(cloud, "ada@example.test");
  const std::string base = cloud.http_url();
  const std::string ca = cloud.ca_file();
  const std::vector<std::string> auth = {"Authorization: Bearer t", "Content-Type: application/json"};
  // Reads the tree from the server on every call, so the checks after a create see the current
  // state and not a copy taken earlier.
  auto tree = [&] { return nlohmann::json::parse(fetch(base + "/api/asset-tree?foldersOnly=1", ca).body)["folders"]; };

  // A copy of the three folders present at the start. They are checked by position, so their order
  // is part of what the fake promises.
  auto start = tree();
  ASSERT_EQ(start.size(), 3u);
  EXPECT_EQ(start[0]["name"], "My meetings");
  EXPECT_EQ(start[0]["folder_prefix"], "/root/");
  EXPECT_TRUE(start[0]["user_fallback"]);
  EXPECT_EQ(start[0]["users"], nlohmann::json::parse(R"([{"email":"ada@example.test"}])"));
  EXPECT_TRUE(start[1]["org_full_access"]);
  EXPECT_EQ(start[2]["folder_prefix"], "/root/f-shared/");

  auto org = fetch(base + "/api/organization/1001", ca, "GET", {}, auth);
  ASSERT_EQ(org.status, 200);
  // The workspace root sits at "/", and folders directly below it carry "/root/". A folder's
  // prefix is thus the path of its parent and does not include the folder itself.
  EXPECT_EQ(nlohmann::json::parse(org.body)["rootFolder"]["folder_prefix"], "/");
  EXPECT_EQ(fetch(base + "/api/organization/1001", ca).status, 401);

  struct Case {
    std::string body;
    long status;
    std::string prefix;  // of the created folder
  };
  // Two names are accepted, one under the root and one under a shared folder, with the parent's
  // path as the expected prefix. The refusals are a character that is not allowed, a blank name,
  // an unknown parent and a body lacking its other fields.
  const std::vector<Case> cases = {
      {R"({"name":"Q3 plans","parent_id":"root","organization_id":1001,"org_full_access":false})", 200, "/root/"},
      {R"({"name":"Kunder","parent_id":"f-shared","organization_id":1001,"org_full_access":false})", 200,
       "/root/f-shared/"},
      {R"({"name":"a@b","parent_id":"root","organization_id":1001,"org_full_access":false})", 400, ""},
      {R"({"name":"   ","parent_id":"root","organization_id":1001,"org_full_access":false})", 400, ""},
      {R"({"name":"x","parent_id":"nowhere","organization_id":1001,"org_full_access":false})", 400, ""},
      {R"({"name":"x"})", 400, ""},
  };
  for (const auto& c : cases) {
    auto created = fetch(base + "/api/folders", ca, "POST", c.body, auth);
    EXPECT_EQ(created.status, c.status) << c.body;
    // A refused request has no folder to inspect. The count after the loop makes sure it did not
    // create one either.
    if (c.status != 200) continue;
    auto folder = nlohmann::json::parse(created.body)["folder"];
    EXPECT_EQ(folder["folder_prefix"], c.prefix);
    EXPECT_TRUE(folder["has_edit_access"]);
    // New folders go to the end of the tree, and the entry there must equal the one in the answer,
    // field for field.
    EXPECT_EQ(tree().back(), folder) << "the tree holds the new folder";
  }
  // Three at the start and two accepted make five.
  EXPECT_EQ(tree().size(), 5u);
  // Repeats the body that was accepted first, so the missing token is the one reason left for
  // refusing it.
  EXPECT_EQ(fetch(base + "/api/folders", ca, "POST", cases[0].body).status, 401);
}

// A recording's notebook is read back in the folder its session was created in, until it is moved;
// a session created with no folder leaves its notebook unfiled.
TEST_F(FakeCloudTest, CreatedNotebookCarriesItsFolderUntilMoved) {
  auto realtime = FakeRealtime::install(cloud);
  const std::string base = cloud.http_url();
  const std::string ca = cloud.ca_file();
  const std::vector<std::string> auth = {"Authorization: Bearer t", "Content-Type: application/json"};
  // Creating a session also creates a notebook id, which is all the later steps need. The id is
  // copied out as a string because the parsed answer is gone when the lambda returns.
  auto create = [&](const std::string& body) {
    auto created = fetch(base + "/api/realtime/sessions", ca, "POST", body, auth);
    EXPECT_EQ(created.status, 200);
    return nlohmann::json::parse(created.body)["notebookId"].get<std::string>();
  };
  auto read = [&](const std::string& id) { return fetch(base + "/api/notebooks/" + id, ca, "GET", {}, auth); };

  const auto filed = create(R"({"clientRecordingId":"s1","live":true,"language":"en","title":null,"folderId":"/root/f-mine"})");
  auto first = read(filed);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(nlohmann::json::parse(first.body)["folder_prefix"], "/root/f-mine");
  // The move must replace the folder given at creation. The read that follows fetches the notebook
  // afresh instead of trusting the answer to the PUT.
  ASSERT_EQ(fetch(base + "/api/notebooks/" + filed, ca, "PUT", R"({"folder_prefix":"/root/f-shared"})", auth).status, 200);
  EXPECT_EQ(nlohmann::json::parse(read(filed).body)["folder_prefix"], "/root/f-shared");

  const auto unfiled = create(R"({"clientRecordingId":"s2","live":true,"language":"en","title":null,"folderId":""})");
  // The session was created with 200 and has a notebook id, yet reading that notebook gives 404,
  // because the empty folder id filed it nowhere.
  EXPECT_EQ(read(unfiled).status, 404);
}

// A fixed calendar keeps its times however late it is asked, and leaves out what has ended: the
// prompt for the first meeting comes when its time comes.
TEST_F(FakeCloudTest, FixedCalendarKeepsItsTimes) {
  auto home = FakeHome::install(cloud);
  auto now = std::chrono::system_clock::now();
  // One meeting lies on each side of now: the first starts in 3 minutes, the second ended 15
  // minutes ago and has to be left out. Both are computed from the same now, which the expected
  // text below uses again.
  home->set_calendar({{"soon", "Design review", "https://zoom.us/j/1", now + 3min, now + 33min, ""},
                      {"over", "Stand-up", "https://meet.google.com/a", now - 30min, now - 15min, "daily"}});
  auto ask = [&] {
    return nlohmann::json::parse(
        fetch(cloud.http_url() + "/api/user/calendar-sync/upcoming-meetings", cloud.ca_file()).body)["upcomingMeetings"];
  };
  auto first = ask();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["id"], "soon");
  // The start is the one set, not "in 3 min" from whenever it is asked.
  std::time_t start = std::chrono::system_clock::to_time_t(now + 3min);
  std::tm tm{};
  // The expected start is written in UTC to match its "Z" ending, so the machine's time zone plays
  // no part. It has whole seconds and comes from the time that was set, so a slow request does not
  // change it.
  gmtime_r(&start, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  EXPECT_EQ(first[0]["start"], text);
}

}  // namespace
}  // namespace fenlo::fakes
