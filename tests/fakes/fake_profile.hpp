// The user's profile changes as the fake cloud plays them: PUT /api/user with the spoken languages
// the user picked, checked the way the service checks them (one to five of the languages it
// transcribes). Accounts are told apart by the request's Authorization header.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

// What the routes stored; tests read it. Thread-safe (routes run per connection).
class FakeProfiles {
 public:
  std::optional<std::vector<std::string>> spoken_languages(const std::string& account) const;

 private:
  friend struct ProfileRoutes;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> spoken_;
};

// Below /api:
//   PUT /user {spoken_languages: [codes]} → 200 {spoken_languages} once stored; 400 when the list
//       is missing, empty, longer than five, repeats a code or names a language not transcribed;
//       401 without an Authorization header.
std::shared_ptr<FakeProfiles> install_profiles(FakeCloud& cloud);

}  // namespace fenlo::fakes
