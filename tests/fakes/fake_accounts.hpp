// The service's web login and the account endpoints the web interface reads, as the fake cloud
// plays them for the browser tests and the demo: a roster of users, each a member of one or more
// workspaces, signing in with a proof key (PKCE) that the token endpoint really checks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct FakeWorkspace {
  std::int64_t id = 0;
  std::string name;
};

struct FakeUser {
  std::int64_t user_id = 0;
  std::string email;
  std::string tenant_id = "tenant-fake";
  std::vector<FakeWorkspace> workspaces;  // the first is where a sign-in lands
  std::string language;                   // the profile's language; empty: none in the record
  bool two_factor_required = false;       // the workspace demands two-factor sign-in first
};

// ada@example.test (workspaces "Ada's team" and "Research"), bo@example.test (one workspace),
// sigrid@example.test (profile language "sv"), dana@example.test (her workspace requires two-factor
// sign-in) and pia@example.test (tenant "tenant-analytics", which turns product analytics on).
std::vector<FakeUser> default_roster();

// Routes, below any base the client reaches the fake on; tokens name that base (scheme and Host
// of the request) as their backend_public_url, so a client that follows the token comes back here.
//   GET  /login?login_callback=..&code_challenge=..&state=..[&email=..]: the web login as if the
//        user signed in as `email` (the roster's first user without it): 302 to login_callback
//        with a single-use code and the state. An unknown e-mail or a missing field answers 400.
//   POST /api/auth/oauth2/token: a code from /login is exchanged only with the verifier whose S256
//        challenge it was issued for, once (a wrong verifier uses it up too); other codes get the
//        answers of install_auth, so this replaces that route without changing its behaviour.
//   GET  /api/user/self: the bearer's record {id, email, workspace {id, name}, organizations
//        [{id, org_id, name}], language when the user has one}; every workspace allows live
//        transcription and the meeting assistant and has a Google calendar connected; 403 {code: "TWO_FACTOR_REQUIRED", workspaceId} for a user whose
//        workspace requires two-factor sign-in; 401 for a token that names no roster user or workspace.
//   POST /api/organization/{id}/switch: {token} for the bearer in workspace id; 403 when the
//        bearer is not a member, 401 without a roster bearer.
//   GET  /api/tenant-config: analytics on for a bearer of "tenant-analytics", off otherwise.
//   GET  /api/public-config: {authUrl} naming the fake itself. GET /api/version: {}.
void install_accounts(FakeCloud& cloud, std::vector<FakeUser> roster = default_roster());

}  // namespace fenlo::fakes
