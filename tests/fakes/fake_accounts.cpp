/*
 * Plays the web login and account endpoints of the service on a fake cloud. A login issues a code
 * tied to a user, a workspace, a challenge and a base address; the token endpoint redeems it once
 * for a token that carries the user and workspace ids. The account endpoints read those ids back
 * from the bearer token, so no session is stored. The roster is filled before the first route is
 * added and only read afterwards, which leaves the codes and their counter as the state that needs
 * the lock.
 */
#include "fakes/fake_accounts.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "fakes/fake_auth.hpp"
#include "net/web_url.hpp"
#include "api/connection.hpp"

namespace fenlo::fakes {
namespace {

// Far ahead and fixed: the fake's tokens never expire during a test and never depend on the clock.
constexpr std::int64_t kTokenExpiry = 4102444800;  // 2100-01-01T00:00:00Z
// Codes of the login page: spent or unknown ones are refused instead of reaching the plain answers.
constexpr std::string_view kLoginCodePrefix = "login-";

// Computes the S256 challenge of a PKCE verifier. The raw digest bytes are encoded, not their hex
// form, and the result is compared as text with what the client sent to the login page, so both
// encodings must agree to the character.
std::string s256(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), length));
}

// With a repeated name the first value wins, because emplace leaves an existing key alone. The
// handlers read the map with [], which adds an empty value for an absent name, so a missing field
// and an empty one look the same to them.
std::map<std::string, std::string> fields(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : Request::form_fields(text)) out.emplace(k, v);
  return out;
}

// The base the client reached the fake on: what a token must name so the client comes back.
std::string base_of(const Request& r) {
  // Host includes the port when the client gave one, which the tokens need to lead back here.
  // Without the header the fallback is the loopback address with no port.
  return std::string(r.tls ? "https://" : "http://") + r.header("Host").value_or("127.0.0.1");
}

// What a login settled, kept until the exchange. The base is stored too, so the token names the
// address used for the login even if the exchange arrives over another one.
struct IssuedCode {
  std::int64_t user_id = 0;
  std::int64_t workspace_id = 0;
  std::string challenge;
  std::string base;
};

// The mutex guards the codes and the counter. The roster is read without it, and pointers into it
// stay valid, only as long as nobody changes it after the routes are installed.
struct Accounts {
  std::vector<FakeUser> roster;
  std::mutex mutex;
  std::map<std::string, IssuedCode> codes;
  std::uint64_t next_code = 1;

  const FakeUser* user(std::int64_t id) const {
    auto it = std::ranges::find(roster, id, &FakeUser::user_id);
    return it == roster.end() ? nullptr : &*it;
  }
  // The comparison is exact, so an address in different letter case finds nobody.
  const FakeUser* user_by_email(std::string_view email) const {
    auto it = std::ranges::find(roster, email, &FakeUser::email);
    return it == roster.end() ? nullptr : &*it;
  }
};

// Null means the user is not a member, so this lookup also serves as the membership check.
const FakeWorkspace* workspace_of(const FakeUser& user, std::int64_t id) {
  auto it = std::ranges::find(user.workspaces, id, &FakeWorkspace::id);
  return it == user.workspaces.end() ? nullptr : &*it;
}

// The names user_id and workspace_id must match what bearer_of reads, or the fake would refuse its
// own tokens.
std::string token_for(const FakeUser& user, std::int64_t workspace_id, const std::string& base) {
  return make_fake_token({{"sub", user.email},
                          {"user_id", user.user_id},
                          {"workspace_id", workspace_id},
                          {"tenant_id", user.tenant_id},
                          {"backend_public_url", base},
                          {"exp", kTokenExpiry}});
}

// The roster user and workspace a bearer token names, when both exist.
struct Bearer {
  // Points into the shared roster and is set in every Bearer that bearer_of returns.
  const FakeUser* user = nullptr;
  std::int64_t workspace_id = 0;
};
// Decodes the middle of the token's dot-separated parts and looks its ids up in the roster. Any
// step that fails gives nullopt, and the caller chooses the answer: 401 for the user record and
// the switch, analytics off for the tenant settings.
std::optional<Bearer> bearer_of(const Request& r, const Accounts& accounts) {
  std::string header = r.header("Authorization").value_or("");
  constexpr std::string_view kPrefix = "Bearer ";
  if (!header.starts_with(kPrefix)) return std::nullopt;
  std::string_view token = std::string_view(header).substr(kPrefix.size());
  auto first = token.find('.');
  // Without a first dot the search starts at npos and finds nothing, where npos + 1 would wrap
  // round to 0. For "aa.bb.cc" the dots are at 2 and 5, so the payload is the two characters from
  // 3.
  auto second = token.find('.', first == std::string_view::npos ? first : first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return std::nullopt;
  auto payload_text = api::decode_base64url_strict(token.substr(first + 1, second - first - 1));
  if (!payload_text) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the is_object check below turns
  // away.
  auto payload = nlohmann::json::parse(*payload_text, nullptr, false);
  if (!payload.is_object() || !payload.contains("user_id") || !payload["user_id"].is_number_integer() ||
      !payload.contains("workspace_id") || !payload["workspace_id"].is_number_integer()) {
    return std::nullopt;
  }
  const FakeUser* user = accounts.user(payload["user_id"].get<std::int64_t>());
  std::int64_t workspace_id = payload["workspace_id"].get<std::int64_t>();
  // Both ids must exist and belong together: user 202 with workspace 1001 is refused, since that
  // workspace is Ada's.
  if (user == nullptr || workspace_of(*user, workspace_id) == nullptr) return std::nullopt;
  return Bearer{user, workspace_id};
}

Response oauth_error(std::string code, std::string description) {
  return Response::json({{"error", std::move(code)}, {"error_description", std::move(description)}}, 400);
}

}  // namespace

// The order counts: a login without an e-mail takes the first user, and any login lands in that
// user's first workspace. Dana's empty language is there only to reach the two-factor flag after
// it.
std::vector<FakeUser> default_roster() {
  return {
      {101, "ada@example.test", "tenant-fake", {{1001, "Ada's team"}, {1002, "Research"}}},
      {202, "bo@example.test", "tenant-fake", {{2001, "Bo's team"}}},
      {303, "sigrid@example.test", "tenant-fake", {{3001, "Sigrid's team"}}, "sv"},
      {404, "dana@example.test", "tenant-fake", {{4001, "Dana's team"}}, "", true},
      {505, "pia@example.test", "tenant-analytics", {{5001, "Pia's team"}}},
  };
}

void install_accounts(FakeCloud& cloud, std::vector<FakeUser> roster) {
  // The handlers that need the accounts each hold a share, so the data lives as long as the
  // routes.
  auto accounts = std::make_shared<Accounts>();
  accounts->roster = std::move(roster);

  cloud.route("GET", "/login", [accounts](const Request& r) {
    auto query = fields(r.query);
    if (query["login_callback"].empty() || query["code_challenge"].empty() || query["state"].empty()) {
      return Response::text("login_callback, code_challenge and state are required", 400);
    }
    // Only a request without an e-mail falls back to the first user. One that names an unknown
    // address gets null here and a 400 below.
    const FakeUser* user = query.contains("email") ? accounts->user_by_email(query["email"])
                                                   : (accounts->roster.empty() ? nullptr : &accounts->roster.front());
    if (user == nullptr || user->workspaces.empty()) return Response::text("no such account", 400);
    std::string code;
    {
      // Taking the number and storing the code under one lock keeps codes unique when logins
      // overlap: login-1, login-2 and so on.
      std::lock_guard lock(accounts->mutex);
      code = std::string(kLoginCodePrefix) + std::to_string(accounts->next_code++);
      accounts->codes[code] = {user->user_id, user->workspaces.front().id, query["code_challenge"], base_of(r)};
    }
    std::string target = query["login_callback"];
    // The callback may already have a query: "/cb" continues with "?code=", "/cb?a=1" with
    // "&code=".
    target += target.find('?') == std::string::npos ? "?" : "&";
    target += "code=" + net::percent_encode(code) + "&state=" + net::percent_encode(query["state"]);
    return Response::redirect(target);
  });

  cloud.route("POST", "/api/auth/oauth2/token", [accounts](const Request& r) {
    auto form = fields(r.body);
    std::optional<IssuedCode> issued;
    {
      // Finding and erasing under one lock means that of two simultaneous exchanges only one gets
      // the code. The entry is copied out, so the checks below run without the lock, and it stays
      // spent even if one of them fails.
      std::lock_guard lock(accounts->mutex);
      if (auto it = accounts->codes.find(form["code"]); it != accounts->codes.end()) {
        issued = it->second;
        accounts->codes.erase(it);
      }
    }
    // Must come before the fallback below, which would otherwise answer a spent login code as if
    // it were an ordinary one.
    if (!issued && form["code"].starts_with(kLoginCodePrefix)) {
      return oauth_error("invalid_grant", "the code is unknown or was already used");
    }
    // Requests with no code at all, such as other grant types, end up here as well.
    if (!issued) return answer_token_request(r, FakeAccount{});
    if (form["grant_type"] != "authorization_code") {
      return oauth_error("unsupported_grant_type", "grant_type must be authorization_code");
    }
    if (form["client_id"] != "fenlo-desktop") return oauth_error("invalid_client", "unknown client");
    if (form["code_verifier"].empty() || s256(form["code_verifier"]) != issued->challenge) {
      return oauth_error("invalid_grant", "code_verifier does not match the code_challenge");
    }
    // Not null: the id was taken from the roster at login, and the roster has not changed since.
    const FakeUser* user = accounts->user(issued->user_id);
    return Response::json(
        {{"id_token", token_for(*user, issued->workspace_id, issued->base)}, {"token_type", "Bearer"}});
  });

  cloud.route("GET", "/api/user/self", [accounts](const Request& r) {
    auto bearer = bearer_of(r, *accounts);
    if (!bearer) return Response::json({{"error", "unauthorized"}}, 401);
    if (bearer->user->two_factor_required) {
      return Response::json({{"code", "TWO_FACTOR_REQUIRED"}, {"workspaceId", bearer->workspace_id}}, 403);
    }
    // Not null either, since bearer_of has already checked the membership.
    const FakeWorkspace* current = workspace_of(*bearer->user, bearer->workspace_id);
    nlohmann::json organizations = nlohmann::json::array();
    for (const auto& w : bearer->user->workspaces) {
      organizations.push_back({{"id", w.id}, {"org_id", w.id}, {"name", w.name}});
    }
    nlohmann::json self{{"id", bearer->user->user_id},
                        {"email", bearer->user->email},
                        // Every workspace of the fake may dictate (live transcription is on).
                        // ... and has a calendar connected and the meeting assistant allowed.
                        {"workspace",
                         {{"id", current->id},
                          {"name", current->name},
                          {"allow_live_transcription", true},
                          {"allow_meeting_bot", true},
                          {"calendar_types", nlohmann::json::array({{{"type", "google"}}})}}},
                        {"organizations", organizations},
                        // Every account of the fake has notes.
                        {"feature_flags", {{"notes", true}}}};
    if (!bearer->user->language.empty()) self["language"] = bearer->user->language;
    return Response::json(self);
  });

  cloud.route("POST", "/api/organization/{id}/switch", [accounts](const Request& r) {
    auto bearer = bearer_of(r, *accounts);
    if (!bearer) return Response::json({{"error", "unauthorized"}}, 401);
    const auto& id = r.params.at("id");
    // The ids are compared as text, so a path value that is not a number needs no handling of its
    // own. It matches no workspace and gets the same 403 as somebody else's workspace.
    auto member = std::ranges::find_if(bearer->user->workspaces,
                                       [&](const FakeWorkspace& w) { return std::to_string(w.id) == id; });
    if (member == bearer->user->workspaces.end()) return Response::json({{"error", "forbidden"}}, 403);
    // The new token names the base of this request, not the one in the old token.
    return Response::json({{"token", token_for(*bearer->user, member->id, base_of(r))}});
  });

  cloud.route("GET", "/api/tenant-config", [accounts](const Request& r) {
    auto bearer = bearer_of(r, *accounts);
    // A missing or unusable token is no error here; it just leaves analytics off.
    if (bearer && bearer->user->tenant_id == "tenant-analytics") {
      return Response::json({{"usePosthog", true}, {"posthogApiKey", "phc_fake"}});
    }
    return Response::json({{"usePosthog", false}});
  });
  cloud.route("GET", "/api/public-config", [](const Request& r) { return Response::json({{"authUrl", base_of(r)}}); });
  cloud.route("GET", "/api/version", [](const Request&) { return Response::json(nlohmann::json::object()); });
}

}  // namespace fenlo::fakes
