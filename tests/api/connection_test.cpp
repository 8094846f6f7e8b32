// The service connection values, token decoding and the token a long job sends.
#include <gtest/gtest.h>

#include "fakes/fake_auth.hpp"
#include "api/connection.hpp"

namespace fenlo {
namespace {

using fakes::make_fake_token;
using nlohmann::json;

// These claims hold all four fields an owner is read from. The token tests copy the object and
// change or drop one field, so a refusal points at that field. The user id is a parameter so that
// two accounts can differ in nothing else.
json owner_claims(std::int64_t user = 42) {
  return {{"user_id", user}, {"workspace_id", 7}, {"tenant_id", "t1"},
          {"backend_public_url", "https://b.example"}};
}

TEST(ApiConnection, StoresTrimmedBaseUrlVersionAndToken) {
  api::ApiConnection c;
  EXPECT_EQ(c.get_api_base_url(), api::kDefaultServiceOrigin);
  EXPECT_EQ(c.get_api_version(), "8.0.0");
  EXPECT_EQ(c.get_session_token().error(), "Not signed in");

  // The no-break space and the em space lie outside ASCII, so trimming has to know Unicode blanks.
  // The outer blanks must go before the slashes, since one follows them here. The port stays.
  api::set_fenlo_api_base(c, "\u00A0 https://dev.local:8443/// \u2003");
  EXPECT_EQ(c.get_api_base_url(), "https://dev.local:8443");
  // All three values come down to nothing: " \t/// " loses its blanks and then its slashes. A real
  // address is set first in each round, so the default seen afterwards comes from the clearing
  // call and not from the round before.
  for (std::optional<std::string> clearing : {std::optional<std::string>(" \t/// "),
                                              std::optional<std::string>(""), std::optional<std::string>()}) {
    api::set_fenlo_api_base(c, "https://x.test");
    api::set_fenlo_api_base(c, clearing);
    EXPECT_EQ(c.get_api_base_url(), api::kDefaultServiceOrigin);
  }

  api::set_fenlo_api_version(c, "  9.1.0\t");
  EXPECT_EQ(c.get_api_version(), "9.1.0");
  api::set_fenlo_api_version(c, "   ");
  EXPECT_EQ(c.get_api_version(), "8.0.0");
  // A version is stored first so that nullopt has something to replace. Without it the default
  // would already be there and the check would pass even if the call did nothing.
  api::set_fenlo_api_version(c, "9");
  api::set_fenlo_api_version(c, std::nullopt);
  EXPECT_EQ(c.get_api_version(), "8.0.0");

  // Unlike the address and the version, a token is kept exactly as given: one blank is still a
  // token, while the empty string means signed out.
  c.set_session_token(" ");
  EXPECT_EQ(c.get_session_token().value(), " ");
  c.set_session_token("");
  EXPECT_EQ(c.get_session_token().error(), "Not signed in");
}

// Pairs the token each switch is given with the token the connection holds at that moment, which
// is how the test sees the order of the two steps. The connection is held by reference and must
// outlive this object.
struct RecordingHistory : api::HistoryAccountSwitch {
  explicit RecordingHistory(const api::ApiConnection& c) : connection(c) {}
  void switch_history_account(const std::optional<std::string>& token) override {
    seen.push_back({token, connection.get_session_token().value_or("<none>")});
  }
  const api::ApiConnection& connection;
  std::vector<std::pair<std::optional<std::string>, std::string>> seen;
};

TEST(ApiConnection, HistorySwitchesBeforeTheTokenIsStoredEveryTime) {
  api::ApiConnection c;
  RecordingHistory history(c);
  api::set_fenlo_session_token(c, history, "T1");
  api::set_fenlo_session_token(c, history, "T1");
  api::set_fenlo_session_token(c, history, std::nullopt);
  ASSERT_EQ(history.seen.size(), 3u);
  EXPECT_EQ(history.seen[0], (std::pair<std::optional<std::string>, std::string>{"T1", "<none>"}));
  EXPECT_EQ(history.seen[1], (std::pair<std::optional<std::string>, std::string>{"T1", "T1"}));
  // On sign-out the history gets nullopt while "T1" is still stored. The connection drops the
  // token after that, as the last check shows.
  EXPECT_EQ(history.seen[2], (std::pair<std::optional<std::string>, std::string>{std::nullopt, "T1"}));
  EXPECT_FALSE(c.has_session_token());
}

TEST(TokenDecoding, ReadsTheOwnerFromThePayload) {
  struct Case {
    std::string token;
    std::string expected;  // the normalized backend_public_url, or the error text
  };
  auto claims_with_url = [](std::string url) {
    json j = owner_claims();
    j["backend_public_url"] = url;
    return j;
  };
  std::string payload = make_fake_token(owner_claims());
  // Cuts out the part between the two dots: "h.p.s" first becomes "p.s" and then "p". The rows
  // below use it to build tokens with a different number of parts or with padding.
  std::string middle = payload.substr(payload.find('.') + 1);
  middle = middle.substr(0, middle.find('.'));
  json extra = owner_claims();
  extra["exp"] = 1;
  // A user_id of the wrong type inside a nested object must not disturb the one at the top level.
  extra["nested"] = {{"user_id", "x"}};
  json stringly = owner_claims();
  stringly["user_id"] = "42";
  json fraction = owner_claims();
  fraction["workspace_id"] = 7.5;
  json missing = owner_claims();
  missing.erase("tenant_id");

  const Case cases[] = {
      {make_fake_token(owner_claims()), "https://b.example"},
      {"x." + middle, "https://b.example"},  // two parts: the second is the payload
      {"no-dot-at-all", "invalid account token"},
      {"a..b", "account token missing recording ownership"},  // empty payload
      {"a." + middle + "=.b", "invalid account token"},      // padding refused
      {"a.e30xe.b", "invalid account token"},                // impossible length
      {"a.eh.b", "invalid account token"},                   // unused bits set
      {"a.e+.b", "invalid account token"},                   // standard alphabet
      {make_fake_token(extra), "https://b.example"},
      {make_fake_token(stringly), "account token missing recording ownership"},
      {make_fake_token(fraction), "account token missing recording ownership"},
      {make_fake_token(missing), "account token missing recording ownership"},
      {make_fake_token(json::array({42, 7, "t", "u"})), "account token missing recording ownership"},
      {make_fake_token(claims_with_url("https://b.example///")), "https://b.example"},
      {make_fake_token(claims_with_url("b.example")), "https://b.example"},
      {make_fake_token(claims_with_url("http://b.example/")), "http://b.example"},
      {make_fake_token(claims_with_url("HTTP://b.example")), "https://HTTP://b.example"},
      {make_fake_token(claims_with_url("")), "https://"},
  };
  for (const auto& c : cases) {
    auto owner = api::decode_recording_owner_from_token(c.token);
    EXPECT_EQ(owner ? owner->backend_public_url : owner.error(), c.expected) << c.token;
  }
}

// These cases start from JSON text because a json object cannot hold the same key twice, so a
// built token could not carry them. 9223372036854775808 is one more than a signed 64-bit integer
// holds, and 1e3 is refused for being written as a floating-point number although its value is
// whole.
TEST(TokenDecoding, RefusesDuplicateAndOutOfRangeClaims) {
  const char* texts[] = {
      R"({"user_id":1,"user_id":1,"workspace_id":2,"tenant_id":"t","backend_public_url":"u"})",
      R"({"user_id":9223372036854775808,"workspace_id":2,"tenant_id":"t","backend_public_url":"u"})",
      R"({"user_id":1e3,"workspace_id":2,"tenant_id":"t","backend_public_url":"u"})",
  };
  for (const char* text : texts) {
    EXPECT_EQ(api::recording_owner_from_json_text(text).error(), "account token missing recording ownership")
        << text;
  }
  // A repeated key is tolerated when it is not one of the owner's claims, and the lowest 64-bit
  // value is still in range.
  auto ok = api::recording_owner_from_json_text(
      R"({"x":1,"x":2,"user_id":-9223372036854775808,"workspace_id":2,"tenant_id":"t","backend_public_url":"u"})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->user_id, INT64_MIN);
  // The text is compared, so key order counts: user_id comes first, which an object that sorts its
  // keys would not give.
  EXPECT_EQ(to_json(*ok).dump(),
            R"({"user_id":-9223372036854775808,"workspace_id":2,"tenant_id":"t","backend_public_url":"u"})");
}

TEST(TokenChoice, FollowsRenewalsOfTheSameAccountOnly) {
  api::ApiConnection c;
  const std::string t1 = make_fake_token(owner_claims(42));
  json renewed = owner_claims(42);
  // A different exp changes the token's text but none of the owner claims, so t1 and t2 are
  // unequal strings for one owner.
  renewed["exp"] = 2;
  const std::string t2 = make_fake_token(renewed);
  const std::string other = make_fake_token(owner_claims(43));

  // The client is built once, before anything is stored, and asked again after each change to the
  // connection. The choice must therefore be made at the time of the call, by comparing the stored
  // token's owner with the client's.
  auto client = api::build_api_client(c, t1, "8.0.0");
  ASSERT_TRUE(client);
  EXPECT_EQ(api::select_token_for_recording_owner(*client), t1) << "nothing stored";
  c.set_session_token(t1);
  EXPECT_EQ(api::select_token_for_recording_owner(*client), t1);
  c.set_session_token(t2);
  EXPECT_EQ(api::select_token_for_recording_owner(*client), t2) << "renewed token of the same account";
  c.set_session_token(other);
  EXPECT_EQ(api::select_token_for_recording_owner(*client), t1) << "another account signed in";
  c.set_session_token("garbage");
  EXPECT_EQ(api::select_token_for_recording_owner(*client), t1);

  // An undecodable token still makes a client, only without an owner. With nothing to compare,
  // even a valid stored token cannot replace it.
  auto opaque = api::build_api_client(c, "opaque-token", "8.0.0");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->owner);
  c.set_session_token(t2);
  EXPECT_EQ(api::select_token_for_recording_owner(*opaque), "opaque-token");
}

TEST(ApiHeaders, AddsTheFourHeadersInOrderAfterExistingOnes) {
  api::ApiConnection c;
  c.set_api_base_url("https://dev.fenlo.app/");
  auto client = api::build_api_client(c, "tok", "9.0.0");
  ASSERT_TRUE(client);
  EXPECT_EQ(client->base_url, "https://dev.fenlo.app");
  net::Request request;
  request.headers.emplace_back("Accept", "text/plain");
  api::apply_api_headers(request, *client);
  // The whole list is compared, so order matters and an extra or replaced header would fail.
  EXPECT_EQ(request.headers, (net::Headers{{"Accept", "text/plain"},
                                            {"Authorization", "Bearer tok"},
                                            {"Version", "9.0.0"},
                                            {"X-Client-Type", "desktop"},
                                            {"Content-Type", "application/json"}}));
}

TEST(HttpClientBuild, KeepsTheRequestedLimitEvenWhenHuge) {
  // The largest nanosecond count is about 292 years. Rounding it up carelessly would overflow into
  // a negative or tiny limit, so the result only has to stay above a year.
  auto client = api::build_http_client(std::chrono::nanoseconds::max());
  ASSERT_TRUE(client.options().timeout);
  EXPECT_GT(*client.options().timeout, std::chrono::hours(24 * 365));
  // Fractions of a millisecond round up: 5 s and 1 ns become 5001 ms, so the limit is not shorter
  // than the one asked for.
  auto normal = api::build_http_client(std::chrono::seconds(5) + std::chrono::nanoseconds(1));
  EXPECT_EQ(normal.options().timeout, std::chrono::milliseconds(5001));
}

}  // namespace
}  // namespace fenlo
