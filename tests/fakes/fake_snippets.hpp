// The service's dictation snippets as the fake cloud plays them: one list per account (accounts are
// told apart by the request's Authorization header; none is an account of its own), numeric ids,
// a duplicate trigger refused with 409, and the merge that uploads a computer's local snippets
// into the account's list once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct FakeSnippet {
  std::int64_t id = 0;
  std::string trigger;
  std::string expansion;
  bool operator==(const FakeSnippet&) const = default;
};

// The lists the routes serve; tests seed and read them. Thread-safe (routes run per connection).
class FakeSnippetService {
 public:
  std::vector<FakeSnippet> list(const std::string& account) const;
  // Replaces an account's list; later ids continue above the highest id seeded.
  void seed(const std::string& account, std::vector<FakeSnippet> list);

 private:
  friend struct SnippetRoutes;
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<FakeSnippet>> lists_;
  std::int64_t next_id_ = 1;
};

// Below /api, for the caller's account:
//   GET    /dictaphone/snippets        → {"snippets": [...]} in insertion order
//   POST   /dictaphone/snippets        {trigger, expansion} → 201 with the snippet; 409 for a trigger
//                                      the account already has
//   POST   /dictaphone/snippets/merge  {"snippets": [{trigger, expansion}...]} → {"snippets": whole
//                                      list}; an uploaded trigger the account already has keeps the
//                                      account's snippet, as does a repeat within the upload
//   PUT    /dictaphone/snippets/{id}   {trigger, expansion} → 200 with the snippet; 409 for another
//                                      snippet's trigger; 404 for an id not in the account
//   DELETE /dictaphone/snippets/{id}   → 204; 404 for an id not in the account
// Triggers compare exactly; a missing or empty trigger or expansion, or a body that is no such
// JSON object, is 400.
std::shared_ptr<FakeSnippetService> install_snippets(FakeCloud& cloud);

}  // namespace fenlo::fakes
