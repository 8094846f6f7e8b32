/*
 * Serves the PUT route by parsing the body, checking its language list and storing the result
 * under the caller's Authorization value. The handler and the test share one FakeProfiles object
 * through a shared_ptr, and its mutex guards the map both touch. Nothing is stored until the whole
 * list has passed.
 */
#include "fakes/fake_profile.hpp"

#include <algorithm>
#include <array>
#include <set>

namespace fenlo::fakes {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> kSpokenCodes = {"swe", "eng", "nob", "dan", "fin", "deu", "fra", "spa",
                                                           "nld", "ita", "por", "ell", "rus", "ukr", "tur", "jpn"};
constexpr std::size_t kMaxSpoken = 5;

Response bad_request(std::string_view why) { return Response::json({{"error", why}}, 400); }

// Gives nullopt at the first rule broken, so the caller gets a whole list or none; codes keep the
// order sent. A parse failure arrives as a discarded value, which is_object turns down.
std::optional<std::vector<std::string>> read_languages(const json& body) {
  if (!body.is_object() || !body.contains("spoken_languages") || !body["spoken_languages"].is_array()) return std::nullopt;
  const auto& list = body["spoken_languages"];
  if (list.empty() || list.size() > kMaxSpoken) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    if (!item.is_string()) return std::nullopt;
    auto code = item.get<std::string>();
    // insert reports false for a code already seen, so a list of "swe", "swe" fails on its second
    // item.
    if (std::ranges::find(kSpokenCodes, code) == kSpokenCodes.end() || !seen.insert(code).second) return std::nullopt;
    out.push_back(std::move(code));
  }
  return out;
}

}  // namespace

struct ProfileRoutes {
  static void install(FakeCloud& cloud, const std::shared_ptr<FakeProfiles>& profiles) {
    cloud.route("PUT", "/api/user", [profiles](const Request& r) {
      auto account = r.header("Authorization");
      if (!account || account->empty()) return Response::json({{"error", "Unauthorized"}}, 401);
      auto languages = read_languages(json::parse(r.body, nullptr, false));
      if (!languages) return bad_request("spoken_languages must list one to five supported languages");
      // Taken after the checks, so a refused body never holds up a reader.
      std::lock_guard lock(profiles->mutex_);
      profiles->spoken_[*account] = *languages;
      return Response::json({{"spoken_languages", *languages}});
    });
  }
};

std::optional<std::vector<std::string>> FakeProfiles::spoken_languages(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = spoken_.find(account);
  if (it == spoken_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<FakeProfiles> install_profiles(FakeCloud& cloud) {
  auto profiles = std::make_shared<FakeProfiles>();
  ProfileRoutes::install(cloud, profiles);
  return profiles;
}

}  // namespace fenlo::fakes
