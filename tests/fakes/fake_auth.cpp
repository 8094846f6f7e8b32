/*
 * Answers the two halves of a sign-in without keeping any state. The authorize route hands back a
 * fixed code by redirect, and the token route checks the posted form and wraps the account's
 * claims in a token that make_fake_token assembles from three base64url parts.
 */
#include "fakes/fake_auth.hpp"

#include <openssl/evp.h>

#include "net/web_url.hpp"

namespace fenlo::fakes {

std::string base64url_encode(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL, which its result does not count. Four bytes reserve 9 characters, n is 8, and dropping
  // the two "=" leaves 6.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

namespace {

}  // namespace

std::string make_fake_token(const nlohmann::json& payload) {
  return base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(payload.dump()) + "." +
         base64url_encode("fake-signature");
}

std::string make_account_token(const FakeAccount& account) {
  return make_fake_token({{"sub", "fake-user"},
                          {"user_id", account.user_id},
                          {"workspace_id", account.workspace_id},
                          {"tenant_id", account.tenant_id},
                          {"backend_public_url", account.backend_public_url}});
}

Response answer_token_request(const Request& r, const FakeAccount& account) {
  std::map<std::string, std::string> form;
  // A repeated field keeps its last value. Reading an absent one below yields an empty string, so
  // missing and empty fields get the same error.
  for (auto& [k, v] : Request::form_fields(r.body)) form[k] = v;
  auto bad = [](std::string code, std::string description) {
    return Response::json({{"error", code}, {"error_description", description}}, 400);
  };
  if (form["grant_type"] != "authorization_code") {
    return bad("unsupported_grant_type", "grant_type must be authorization_code");
  }
  if (form["code"].empty() || form["code_verifier"].empty()) {
    return bad("invalid_grant", "code and code_verifier are required");
  }
  if (form["client_id"] != "fenlo-desktop") return bad("invalid_client", "unknown client");
  return Response::json({{"id_token", make_account_token(account)}, {"token_type", "Bearer"}});
}

void install_auth(FakeCloud& cloud, FakeAccount account) {
  // The account is captured by value because the route outlives this call.
  cloud.route("POST", "/api/auth/oauth2/token",
              [account](const Request& r) { return answer_token_request(r, account); });
  cloud.route("GET", "/api/auth/oauth2/authorize", [](const Request& r) {
    std::map<std::string, std::string> query;
    for (auto& [k, v] : Request::form_fields(r.query)) query[k] = v;
    std::string target = query.contains("redirect_uri") ? query["redirect_uri"]
                                                        : std::string("zidodad-ozarozi://start");
    // The redirect URI may already carry a query, in which case the code is appended with "&".
    target += (target.find('?') == std::string::npos ? "?" : "&");
    // form_fields decoded the state, so it is encoded again to survive the trip unchanged.
    target += "code=fake-code&state=" + net::percent_encode(query["state"]);
    return Response::redirect(target);
  });
}

}  // namespace fenlo::fakes
