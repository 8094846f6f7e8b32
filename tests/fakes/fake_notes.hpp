// The service's notes as the fake cloud plays them: one collection per account (accounts are told
// apart by the request's Authorization header), ids chosen by the client, a revision raised by
// every change and checked against the client's expected_revision, and a stand-in for the AI
// rewrite and the automatic title that is deterministic, so tests can name what they get back.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

struct FakeNote {
  std::string id;
  std::string title;
  std::string original_text;
  std::optional<std::string> transformed_text;
  bool transformation_stale = false;
  std::int64_t revision = 1;
  std::string created_at;  // ISO 8601, UTC
};

// The collections the routes serve; tests seed and read them. Thread-safe (routes run per connection).
class FakeNoteService {
 public:
  std::vector<FakeNote> notes(const std::string& account) const;
  std::optional<FakeNote> note(const std::string& account, const std::string& id) const;
  void put(const std::string& account, FakeNote note);

 private:
  friend struct NoteRoutes;
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, FakeNote>> accounts_;
};

// Below /api, for the caller's account:
//   GET    /notes?limit=&cursor=    {data: [{id, title, preview, created_at}], next_cursor}, newest first;
//                                   the cursor is the offset of the next page, empty after the last
//   GET    /notes/{id}              the note; 404 when the account has none with that id
//   POST   /notes                   {id, origin, title, original_text, ...} → 201 with the note at
//                                   revision 1; 409 for an id already taken; 400 without an id
//   PATCH  /notes/{id}              {title?, original_text?, transformed_text?, expected_revision}
//                                   → the note at the next revision; 409 when expected_revision is
//                                   not the note's; a changed original makes a rewrite stale
//   DELETE /notes/{id}              {expected_revision} → 204; 409 on a revision mismatch
//   POST   /notes/{id}/transform    {expected_revision, preset | instruction} → transformed_text
//                                   "Rewritten (<preset or custom>): <original>"
//   POST   /notes/{id}/auto-title   {expected_revision} → title of the original's first five words
//   GET    /search/global?q=&types=note  {results: [{type: "note", id, name, snippets: [{text}],
//                                   created_at}]} for notes whose title or original contains q,
//                                   compared in lower case
std::shared_ptr<FakeNoteService> install_notes(FakeCloud& cloud);

}  // namespace fenlo::fakes
