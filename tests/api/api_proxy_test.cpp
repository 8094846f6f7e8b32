// The API proxy and the host rules, against the fake cloud over plain HTTP and TLS.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/proxy.hpp"
#include "fakes/fake_cloud.hpp"
#include "net/web_url.hpp"
#include "support/waits.hpp"

namespace fenlo {
namespace {

using fakes::FakeCloud;
using fakes::Request;
using fakes::Response;
using namespace std::chrono_literals;

// Two rules decide here: an https URL on a service domain passes on whatever port, and another URL
// passes only if its origin equals that of the built-in default or of the configured base.
TEST(AllowList, HostSchemeAndOriginRules) {
  api::ApiConnection c;
  c.set_api_base_url("http://localhost:5173/");
  struct Case {
    const char* url;
    bool allowed;
  };
  // Domains are compared by whole labels from the right, so a name merely ending in the same
  // letters fails. Origins compare scheme, host and port: writing out 443 on the https default
  // changes nothing, while http on 443 differs in its scheme, and port 5174 differs from the
  // configured 5173.
  const Case cases[] = {
      {"https://fenlo.app/x", true},
      {"https://deep.api.fenlo.io:8443/x", true},   // any port on a service domain
      {"https://FENLO.APP/", true},
      {"https://evilfenlo.app/", false},            // glued to another label
      {"https://fenlo.app.evil.test/", false},
      {"http://fenlo.app/", false},                 // http only by origin
      {"wss://fenlo.app/", false},
      {"https://api.fenlo.app/", true},             // the built-in default's origin
      {"https://api.fenlo.app:443/", true},
      {"http://api.fenlo.app:443/", false},
      {"http://localhost:5173/api/x", true},        // the configured base's origin
      {"http://localhost:5174/", false},
      {"https://localhost:5173/", false},
      {"https://127.0.0.1/", false},
  };
  for (const auto& t : cases) {
    auto url = net::parse_web_url(t.url);
    ASSERT_TRUE(url) << t.url;
    EXPECT_EQ(api::is_allowed_api_url(c, *url), t.allowed) << t.url;
  }
  // Clearing the base must also withdraw the origin it had added; a URL on this same origin passed
  // in the table above.
  c.set_api_base_url(std::nullopt);
  EXPECT_FALSE(api::is_allowed_api_url(c, *net::parse_web_url("http://localhost:5173/")));
}

TEST(AllowList, TrustsTheLoopbackServiceStandInOfATestRun) {
  // The origin is given at construction and holds for its exact port: 4711 passes and 4712 does
  // not. A connection built without it refuses the very same URL.
  api::ApiConnection c(*api::loopback_service_origin("http://127.0.0.1:4711"));
  EXPECT_TRUE(api::is_allowed_api_url(c, *net::parse_web_url("http://127.0.0.1:4711/api/auth")));
  EXPECT_FALSE(api::is_allowed_api_url(c, *net::parse_web_url("http://127.0.0.1:4712/api/auth")));
  EXPECT_FALSE(api::is_allowed_api_url(api::ApiConnection{}, *net::parse_web_url("http://127.0.0.1:4711/api/auth")))
      << "nothing on loopback is trusted outside a test run";
  // No API base is configured here, so the origin from the constructor must be enough for a
  // request that names it.
  EXPECT_TRUE(api::resolve_api_url(c, "http://127.0.0.1:4711", "/v1/me"));

  // The origin comes back with its port written out and its path dropped, even where the port is
  // the scheme's default, as 443 is for https.
  EXPECT_EQ(*api::loopback_service_origin("http://localhost:80/x"), "http://localhost:80");
  EXPECT_EQ(*api::loopback_service_origin("https://[::1]/"), "https://[::1]:443");
  // In turn: a private network address, an ordinary host name, a scheme other than http or https,
  // and text that is no URL.
  for (auto refused : {"http://10.0.0.1:4711", "http://service.test:4711", "ftp://127.0.0.1/", "not a url"}) {
    EXPECT_FALSE(api::loopback_service_origin(refused)) << refused;
  }
}

TEST(ProxyRules, TimeoutByPath) {
  struct Case {
    const char* path;
    int seconds;
  };
  // The query and the fragment do not count when the path is matched, and "/notes/transform" gets
  // the long limit without an id in between. A trailing slash, a capital "N" or a missing "/notes"
  // falls back to 60 s.
  const Case cases[] = {
      {"/notes/abc/transform", 150}, {"/notes/abc/transform?x=1", 150}, {"/notes/a/transform#f", 150},
      {"/notes/transform", 150},     {"/notes/abc/transform/", 60},     {"/Notes/abc/transform", 60},
      {"/notes/abc", 60},            {"/transform", 60},
  };
  for (const auto& t : cases) EXPECT_EQ(api::select_proxy_timeout(t.path).count(), t.seconds) << t.path;
}

TEST(ProxyRules, ResolvesBaseAndPath) {
  api::ApiConnection c;
  struct Case {
    std::optional<std::string_view> base;
    const char* path;
    const char* expected;  // URL or error
  };
  // The base loses its outer white space and trailing slashes, and if nothing is left the default
  // takes its place. "/api" and the path are then joined as plain text, which is why "x" without a
  // slash gives "/apix". Dots and spaces are resolved on the joined URL: "/a/../b c" becomes
  // "/b%20c".
  const Case cases[] = {
      {" https://fenlo.app/// ", "/x?y=1", "https://fenlo.app/api/x?y=1"},
      {std::nullopt, "/x", "https://api.fenlo.app/api/x"},
      {" \t", "/x", "https://api.fenlo.app/api/x"},
      {"///", "/x", "https://api.fenlo.app/api/x"},
      {"https://fenlo.app", "x", "https://fenlo.app/apix"},
      {"https://fenlo.app", "/a/../b c", "https://fenlo.app/api/b%20c"},
      // An encoded "/" is part of its segment: the path cannot climb out of what the caller named.
      {std::nullopt, "/dictaphone/snippets/..%2F..%2Fadmin",
       "https://api.fenlo.app/api/dictaphone/snippets/..%2F..%2Fadmin"},
      {"https://example.test", "/x", "API host is not allowed"},
      {"notaurl", "/x", "invalid API URL: relative URL without a base"},
  };
  for (const auto& t : cases) {
    auto url = api::resolve_api_url(c, t.base, t.path);
    // URL and error text share one column, so a row meant to fail is also caught when it resolves,
    // and the other way round.
    EXPECT_EQ(url ? std::string(url->buffer()) : url.error(), t.expected) << t.path;
  }
}

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cloud.start());
    // Answers whatever the method, so tests can vary the request and then read what the cloud
    // recorded.
    cloud.route("*", "/api/echo", [](const Request&) { return Response::text("ok"); });
    proxy.emplace(connection, api::HttpTrust{cloud.ca_file()});
  }
  // The proxy's arguments for the cloud reached over `tls` or plain HTTP; the base is also the
  // configured one, as the web interface hands it over, so the origin rule lets it through.
  api::ProxyRequest request(bool tls, std::string method, std::string path) {
    std::string base = tls ? cloud.https_url() : cloud.http_url();
    // This changes the connection shared by the whole fixture: the base of the latest call is the
    // one in force, so a test that mixes plain and TLS requests must send each before building the
    // next.
    connection.set_api_base_url(base);
    api::ProxyRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.base_url = base;
    return r;
  }
  FakeCloud cloud;
  api::ApiConnection connection;
  std::optional<api::ApiProxy> proxy;  // trusts the cloud's CA, which exists once it started
};

TEST_F(ProxyTest, PassesStatusAndFiltersHeadersOverPlainAndTls) {
  cloud.route("GET", "/api/items/{id}", [](const Request& r) {
    // A 404 is an ordinary reply to the proxy, passed on with its body; error results are for
    // requests that got no usable answer.
    Response res = Response::text("no " + r.params.at("id"), 404);
    // These headers probe the filter. A tab inside a value is kept, a value with bytes outside
    // ASCII drops that header but not the reply, and of two headers with one name the later value
    // wins.
    res.headers.emplace_back("X-Good", "a\tb");
    res.headers.emplace_back("X-Bad", "caf\xc3\xa9");
    res.headers.emplace_back("X-Twice", "1");
    res.headers.emplace_back("X-Twice", "2");
    return res;
  });
  for (bool tls : {false, true}) {
    auto reply = proxy->proxy_api_request(request(tls, "get", "/items/7"));
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 404);
    EXPECT_EQ(reply->body, "no 7");
    EXPECT_EQ(reply->headers.at("x-good"), "a\tb");
    EXPECT_FALSE(reply->headers.contains("x-bad"));
    EXPECT_EQ(reply->headers.at("x-twice"), "2");
    EXPECT_EQ(reply->headers.at("content-type"), "text/plain; charset=utf-8");
    // "body" and "headers" would come before "status" in sorted order, so this checks that the
    // fields keep their own order.
    EXPECT_EQ(to_json(*reply).begin().key(), "status");
  }
  // The requests were made with "get", so the method must have been put in upper case on the way,
  // over plain HTTP and TLS alike.
  for (const auto& seen : cloud.requests()) EXPECT_EQ(seen.method, "GET");
}

TEST_F(ProxyTest, SendsMethodBodyAndOnlyTheCallersHeaders) {
  // The three requests are sent in the order of the list below, so `seen` can be read by index: an
  // object body, a string body and a null body.
  auto with_body = request(true, "patch", "/echo");
  with_body.body = nlohmann::json{{"a", 1}};
  with_body.headers = {{"Authorization", "Bearer web"}, {"X-Trace", "t"}};
  auto typed = request(true, "POST", "/echo");
  // A string is still encoded as JSON, so two characters arrive as four with their quotes, even
  // under the caller's text/plain.
  typed.body = "hi";
  // The caller's content type, whatever its letter case, must replace the JSON default and not
  // join it; the header count below checks that.
  typed.headers = {{"content-type", "text/plain"}};
  auto bodiless = request(true, "POST", "/echo");
  // JSON null means no body at all: neither the text "null" nor a content type may be sent.
  bodiless.body = nlohmann::json(nullptr);
  for (const auto& r : {with_body, typed, bodiless}) {
    auto reply = proxy->proxy_api_request(r);
    ASSERT_TRUE(reply) << reply.error();
  }
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "PATCH");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer web");
  // The caller gave neither of these two headers, so the proxy must not add them by itself.
  EXPECT_FALSE(seen[0].header("Version"));
  EXPECT_FALSE(seen[0].header("X-Client-Type"));
  EXPECT_EQ(seen[1].body, "\"hi\"");
  EXPECT_EQ(seen[1].header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[1].header_count("Content-Type"), 1u);
  EXPECT_EQ(seen[2].body, "");
  EXPECT_FALSE(seen[2].header("Content-Type"));
}

TEST_F(ProxyTest, RefusesBadMethodsHeadersAndHosts) {
  // The method is quoted as the caller gave it, so an empty one leaves a lone space before the
  // colon.
  EXPECT_EQ(proxy->proxy_api_request(request(false, "", "/echo")).error(),
            "invalid method : invalid HTTP method");
  EXPECT_EQ(proxy->proxy_api_request(request(false, "GE T", "/echo")).error(),
            "invalid method GE T: invalid HTTP method");
  auto injected = request(false, "GET", "/echo");
  // A line break in a value would start a second header on the wire, so the whole request has to
  // fail.
  injected.headers = {{"X-A", "1\r\nX-Injected: 2"}};
  auto reply = proxy->proxy_api_request(injected);
  ASSERT_FALSE(reply);
  // Only the beginning with the resolved URL is compared; the wording of the cause after it is
  // left open.
  EXPECT_TRUE(reply.error().starts_with("HTTP request failed (" + cloud.http_url() + "/api/echo): "))
      << reply.error();
  // Built while its base was still allowed and sent after the base was cleared: the host rule must
  // look at the connection as it is when the request is sent.
  auto foreign = request(false, "GET", "/echo");
  connection.set_api_base_url(std::nullopt);
  EXPECT_EQ(proxy->proxy_api_request(foreign).error(), "API host is not allowed");
  // All four refusals must happen before anything reaches the cloud.
  EXPECT_TRUE(cloud.requests().empty());
}

TEST_F(ProxyTest, ReportsTransportFailuresWithTheUrl) {
  cloud.inject("*", "/api/drop", fakes::Fault::drop());
  cloud.inject("*", "/api/garbage", fakes::Fault::malformed());
  // Both faults must come back as errors that name the URL, not as a reply with some status.
  for (const char* path : {"/drop", "/garbage"}) {
    auto reply = proxy->proxy_api_request(request(true, "GET", path));
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().starts_with(
        fmt::format("HTTP request failed ({}/api{}): ", cloud.https_url(), path)))
        << reply.error();
  }
}

TEST_F(ProxyTest, PooledClientReusesConnectionsAndFreshDoesNot) {
  // Two pooled requests come first and two fresh ones follow, so that each comparison below can
  // look at neighbours.
  for (bool fresh : {false, false, true, true}) {
    auto r = request(true, "GET", "/echo");
    r.fresh_connection = fresh;
    ASSERT_TRUE(proxy->proxy_api_request(r));
  }
  auto seen = cloud.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].connection, seen[1].connection);
  // A fresh request must not borrow the pooled connection, and the next check shows that it leaves
  // none behind for another fresh one.
  EXPECT_NE(seen[2].connection, seen[1].connection);
  EXPECT_NE(seen[3].connection, seen[2].connection);
}

TEST_F(ProxyTest, FollowsRedirectsWithinTheOriginOnly) {
  FakeCloud elsewhere;
  ASSERT_TRUE(elsewhere.start());
  // Answers every path, so a redirect followed to this server would show both in the reply's body
  // and in its request list.
  elsewhere.route("*", "/*", [](const Request&) { return Response::text("leaked"); });
  cloud.route("GET", "/api/new", [](const Request&) { return Response::text("moved here"); });
  cloud.route("GET", "/api/old", [](const Request&) { return Response::redirect("/api/new", 301); });
  // The relative target is resolved against /api/form and so becomes /api/new.
  cloud.route("POST", "/api/form", [](const Request&) { return Response::redirect("new", 303); });
  cloud.route("GET", "/api/away", [&](const Request&) {
    return Response::redirect(elsewhere.https_url() + "/api/new", 302);
  });
  cloud.route("GET", "/api/loop", [](const Request&) { return Response::redirect("/api/loop"); });

  auto old = request(true, "GET", "/old");
  old.headers = {{"Authorization", "Bearer secret"}};
  auto followed = proxy->proxy_api_request(old);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(followed->body, "moved here");
  // The caller's credentials stay on the request when the redirect remains within the origin.
  EXPECT_EQ(cloud.requests_to("/api/new").at(0).header("Authorization"), "Bearer secret");

  auto form = request(true, "POST", "/form");
  form.body = nlohmann::json{{"x", 1}};
  EXPECT_EQ(proxy->proxy_api_request(form)->body, "moved here");
  // A 303 turns the POST into a GET; /api/new has a route for GET alone.
  EXPECT_EQ(cloud.requests_to("/api/new").back().method, "GET");

  auto away = proxy->proxy_api_request(request(true, "GET", "/away"));
  ASSERT_TRUE(away) << away.error();
  // A redirect to another origin is no error: the 302 is returned with its location and the other
  // server is never contacted.
  EXPECT_EQ(away->status, 302);
  EXPECT_EQ(away->headers.at("location"), elsewhere.https_url() + "/api/new");
  EXPECT_TRUE(elsewhere.requests().empty());

  // Forgets the earlier requests, so that the count below covers the loop alone: 1 request and 10
  // redirects make 11.
  cloud.clear_requests();
  auto loop = proxy->proxy_api_request(request(true, "GET", "/loop"));
  ASSERT_TRUE(loop);
  // When the limit is reached the last redirect is returned as the reply, not an error.
  EXPECT_EQ(loop->status, 302);
  EXPECT_EQ(cloud.requests().size(), 11u) << "the request and at most 10 redirects";
}

TEST_F(ProxyTest, DecodesTheBodyByItsCharset) {
  cloud.route("GET", "/api/latin", [](const Request&) {
    // Byte 0xE9 is "é" in ISO-8859-1 and must come out as the two UTF-8 bytes C3 A9.
    return Response::text("caf\xe9", 200, "text/plain; charset=ISO-8859-1");
  });
  cloud.route("GET", "/api/broken", [](const Request&) {
    // 0xFF cannot occur in UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, while its
    // neighbours stay. The literal is split because "b" would otherwise be read as part of the hex
    // escape.
    return Response::text("a\xff" "b", 200, "application/json");
  });
  EXPECT_EQ(proxy->proxy_api_request(request(false, "GET", "/latin"))->body, "caf\xc3\xa9");
  EXPECT_EQ(proxy->proxy_api_request(request(false, "GET", "/broken"))->body, "a\xef\xbf\xbd" "b");
}

TEST_F(ProxyTest, ClientTimeOutEndsASlowAnswer) {
  // This test talks to the cloud through the client itself, without the proxy, so the path has no
  // "/api" in front.
  cloud.inject("*", "/slow", fakes::Fault::slow(5s));
  net::ClientOptions options;
  options.timeout = 200ms;
  auto client = net::Client::build(options);
  ASSERT_TRUE(client);
  auto start = std::chrono::steady_clock::now();
  auto reply = client->send(net::Request{"GET", cloud.http_url() + "/slow", {}, {}, {}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().stage, net::SendError::Stage::request);
  // The answer takes 5 s and the limit is 200 ms; a bound of 4 s proves the client did not wait
  // for the answer, yet tolerates a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// A limit longer than libcurl holds (24.8 days on Windows, where its long is 32 bits) is kept by
// the client: the option stays as asked, an answer within it arrives, and a stop still ends a
// slow one.
TEST_F(ProxyTest, LimitBeyondLibcurlsIsKeptAndAnswersArrive) {
  cloud.inject("*", "/slow", fakes::Fault::slow(5s));
  net::ClientOptions options;
  // About 292 years. Rounding up gives 9,223,372,036,855 ms, slightly more than 64-bit nanoseconds
  // can hold, so code that converted this limit back to nanoseconds would overflow.
  options.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  auto client = net::Client::build(options);
  ASSERT_TRUE(client) << client.error();
  EXPECT_EQ(client->options().timeout, options.timeout);
  auto reply = client->send(net::Request{"GET", cloud.http_url() + "/api/echo", {}, {}, {}});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "ok");

  std::stop_source stop;
  net::Request slow{"GET", cloud.http_url() + "/slow", {}, {}, {}};
  slow.stop = stop.get_token();
  // Declared after `stop` and joined when it is destroyed, so the objects it refers to outlive it.
  std::jthread stopper([&] {
    // The echo above was the first request, so a second one recorded means the slow request has
    // arrived. Stopping any earlier would test a request not yet sent instead of an answer being
    // awaited.
    EXPECT_TRUE(test::eventually([&] { return cloud.requests().size() >= 2; }));
    stop.request_stop();
  });
  EXPECT_FALSE(client->send(slow)) << "the stop did not end the answer, which came after 5 s";
}

}  // namespace
}  // namespace fenlo
