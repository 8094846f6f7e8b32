// The service's sign-in endpoints as the fake cloud plays them: the token endpoint of the
// authorization-code exchange and a login page that redirects straight back with a code.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct FakeAccount {
  std::int64_t user_id = 42;
  std::int64_t workspace_id = 7;
  std::string tenant_id = "tenant-fake";
  std::string backend_public_url = "https://backend.fake.test";
};

// Unpadded base64url (RFC 4648, "-" and "_") of `bytes`.
std::string base64url_encode(std::string_view bytes);
// A compact JSON Web Token around `payload`: unsigned (the client reads only the payload).
std::string make_fake_token(const nlohmann::json& payload);
// A token whose payload carries `account`'s four ownership claims.
std::string make_account_token(const FakeAccount& account);

// POST /api/auth/oauth2/token: answers {"id_token": <token of `account`>} when the form carries
// grant_type=authorization_code, a code, a code_verifier, the desktop client id and the redirect
// URI; otherwise 400 with an OAuth error body.
// GET /api/auth/oauth2/authorize?redirect_uri=...&state=...: 302 to the redirect URI with
// code=fake-code and the state, as a real login would after the user signed in.
void install_auth(FakeCloud& cloud, FakeAccount account = {});
// What that token route answers `r`.
Response answer_token_request(const Request& r, const FakeAccount& account);

}  // namespace fenlo::fakes
