/*
 * Serves a notes API from memory, with one collection of notes per Authorization value. Every
 * route is wrapped so that it runs under the service's mutex with the caller's own collection,
 * which makes each request one atomic step. Handlers that change or delete a note find it first,
 * then compare the body's expected_revision with the note's, and only then act; an edit raises the
 * revision, so a client working from an old copy gets a 409. The service's own methods take the
 * same mutex and hand out copies, letting a test seed and inspect notes while the routes are in
 * use.
 */
#include "fakes/fake_notes.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace fenlo::fakes {
namespace {

using nlohmann::json;

// The whole header value is the account key, so a test has to pass the same string to notes, note
// and put. Requests without the header share the account "".
std::string account_of(const Request& r) { return r.header("Authorization").value_or(""); }

// Route parameters arrive as sent: percent-decoded here the way a form field is.
std::string decoded(const std::string& raw) {
  auto fields = Request::form_fields("v=" + raw);
  return fields.empty() ? raw : fields.front().second;
}

std::map<std::string, std::string> query_of(const Request& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : Request::form_fields(r.query)) out.emplace(k, v);
  return out;
}

std::string lower(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string now_iso() {
  // Milliseconds make %S print three decimals. The fixed width lets these strings be compared as
  // text in time order, which the list's sorting depends on.
  auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

json to_json(const FakeNote& n) {
  return {{"id", n.id},
          {"title", n.title},
          {"original_text", n.original_text},
          {"transformed_text", n.transformed_text ? json(*n.transformed_text) : json(nullptr)},
          {"transformation_stale", n.transformation_stale},
          {"revision", n.revision},
          {"created_at", n.created_at}};
}

Response not_found() { return Response::json({{"error", "Note not found"}}, 404); }
Response conflict(const FakeNote& n) {
  return Response::json({{"error", "Revision mismatch"}, {"revision", n.revision}}, 409);
}
Response bad_request(std::string message) { return Response::json({{"error", std::move(message)}}, 400); }

// The body's expected_revision matches the note's, or the answer that says why not.
std::optional<Response> check_revision(const json& body, const FakeNote& note) {
  // A body that failed to parse is no object and ends here too, so past this check callers may
  // look up keys in it. An integer is required: "3" or 3.0 gets a 400.
  if (!body.is_object() || !body.contains("expected_revision") || !body["expected_revision"].is_number_integer()) {
    return bad_request("expected_revision is required");
  }
  // With the note at 4, an expected 3 is answered 409 with revision 4.
  if (body["expected_revision"].get<std::int64_t>() != note.revision) return conflict(note);
  return std::nullopt;
}

std::string first_words(const std::string& text, std::size_t count) {
  std::istringstream in(text);
  std::string word;
  std::string out;
  // Extraction skips runs of white space, so words come out joined by single spaces; a text with
  // fewer words gives them all, a blank one gives "".
  for (std::size_t i = 0; i < count && in >> word; ++i) out += (out.empty() ? "" : " ") + word;
  return out;
}

}  // namespace

struct NoteRoutes {
  static void install(FakeCloud& cloud, const std::shared_ptr<FakeNoteService>& service) {
    // Each handler gets the caller's collection under the service's lock.
    auto with = [service](auto body) {
      // The returned handler owns a share of the service, so the routes keep it alive. The body
      // runs with the mutex held and must not call notes, note or put, which lock it again.
      return [service, body](const Request& r) -> Response {
        std::lock_guard lock(service->mutex_);
        // Indexing creates an empty collection on an account's first request, so a new caller sees
        // no notes instead of an error.
        return body(service->accounts_[account_of(r)], r);
      };
    };
    using Notes = std::map<std::string, FakeNote>;

    cloud.route("GET", "/api/notes", with([](Notes& notes, const Request& r) {
                  auto query = query_of(r);
                  std::vector<const FakeNote*> sorted;
                  for (const auto& [id, n] : notes) sorted.push_back(&n);
                  std::ranges::sort(sorted, [](auto* a, auto* b) { return a->created_at > b->created_at; });
                  std::size_t limit = 50;
                  std::size_t offset = 0;
                  // stoul throws when the text does not start with a number or the number is too
                  // large, and both become a 400. A limit of 0 is raised to 1, so that next_cursor
                  // moves forward.
                  try {
                    if (query.contains("limit")) limit = std::max<std::size_t>(1, std::stoul(query["limit"]));
                    if (query.contains("cursor")) offset = std::stoul(query["cursor"]);
                  } catch (const std::exception&) {
                    return bad_request("limit and cursor are numbers");
                  }
                  json data = json::array();
                  for (std::size_t i = offset; i < sorted.size() && i < offset + limit; ++i) {
                    const FakeNote& n = *sorted[i];
                    data.push_back({{"id", n.id}, {"title", n.title}, {"preview", n.original_text.substr(0, 240)}, {"created_at", n.created_at}});
                  }
                  // The cursor is simply the next offset. With 120 notes and the default limit,
                  // three pages in a row answer "50", "100" and "", the empty one marking the end.
                  std::string next = offset + limit < sorted.size() ? std::to_string(offset + limit) : "";
                  return Response::json({{"data", data}, {"next_cursor", next}});
                }));

    cloud.route("GET", "/api/notes/{id}", with([](Notes& notes, const Request& r) {
                  // The search covers the caller's notes only, so another account's id is a 404 as
                  // well.
                  auto it = notes.find(decoded(r.params.at("id")));
                  return it == notes.end() ? not_found() : Response::json(to_json(it->second));
                }));

    cloud.route("POST", "/api/notes", with([](Notes& notes, const Request& r) {
                  json body = json::parse(r.body, nullptr, false);
                  if (!body.is_object() || !body.contains("id") || !body["id"].is_string() || body["id"].get<std::string>().empty()) {
                    return bad_request("id is required");
                  }
                  FakeNote n;
                  n.id = body["id"].get<std::string>();
                  if (notes.contains(n.id)) return Response::json({{"error", "Note exists"}}, 409);
                  n.title = body.value("title", "");
                  n.original_text = body.value("original_text", "");
                  n.created_at = now_iso();
                  notes[n.id] = n;
                  return Response::json(to_json(n), 201);
                }));

    cloud.route("PATCH", "/api/notes/{id}", with([](Notes& notes, const Request& r) {
                  auto it = notes.find(decoded(r.params.at("id")));
                  if (it == notes.end()) return not_found();
                  json body = json::parse(r.body, nullptr, false);
                  // Done before any field is read, so a refused request leaves the note as it was.
                  if (auto refused = check_revision(body, it->second)) return *refused;
                  FakeNote& n = it->second;
                  if (body.contains("title") && body["title"].is_string()) n.title = body["title"];
                  if (body.contains("original_text") && body["original_text"].is_string()) {
                    std::string text = body["original_text"];
                    // Compared before the text is replaced. Sending the same text again does not
                    // mark the transformation stale, and without a transformation there is nothing
                    // to mark.
                    if (text != n.original_text && n.transformed_text) n.transformation_stale = true;
                    n.original_text = std::move(text);
                  }
                  // An absent key leaves the transformation alone, null removes it and a string
                  // replaces it; other types are ignored.
                  if (body.contains("transformed_text")) {
                    const auto& t = body["transformed_text"];
                    if (t.is_string()) n.transformed_text = t.get<std::string>();
                    else if (t.is_null()) n.transformed_text.reset();
                  }
                  // Rises even when no field changed, so the client must take its next
                  // expected_revision from this answer.
                  ++n.revision;
                  return Response::json(to_json(n));
                }));

    cloud.route("DELETE", "/api/notes/{id}", with([](Notes& notes, const Request& r) {
                  auto it = notes.find(decoded(r.params.at("id")));
                  if (it == notes.end()) return not_found();
                  if (auto refused = check_revision(json::parse(r.body, nullptr, false), it->second)) return *refused;
                  notes.erase(it);
                  return Response{.status = 204};
                }));

    cloud.route("POST", "/api/notes/{id}/transform", with([](Notes& notes, const Request& r) {
                  auto it = notes.find(decoded(r.params.at("id")));
                  if (it == notes.end()) return not_found();
                  json body = json::parse(r.body, nullptr, false);
                  if (auto refused = check_revision(body, it->second)) return *refused;
                  // A preset "short" on the text "hi" gives "Rewritten (short): hi"; without a
                  // string preset the word is "custom".
                  std::string how = body.contains("preset") && body["preset"].is_string() ? body["preset"].get<std::string>() : "custom";
                  FakeNote& n = it->second;
                  n.transformed_text = fmt::format("Rewritten ({}): {}", how, n.original_text);
                  n.transformation_stale = false;
                  ++n.revision;
                  return Response::json(to_json(n));
                }));

    cloud.route("POST", "/api/notes/{id}/auto-title", with([](Notes& notes, const Request& r) {
                  auto it = notes.find(decoded(r.params.at("id")));
                  if (it == notes.end()) return not_found();
                  if (auto refused = check_revision(json::parse(r.body, nullptr, false), it->second)) return *refused;
                  FakeNote& n = it->second;
                  // A title already there is kept, though the revision still rises.
                  if (n.title.empty()) n.title = first_words(n.original_text, 5);
                  ++n.revision;
                  return Response::json(to_json(n));
                }));

    cloud.route("GET", "/api/search/global", with([](Notes& notes, const Request& r) {
                  auto query = query_of(r);
                  std::string q = lower(query["q"]);
                  json results = json::array();
                  for (const auto& [id, n] : notes) {
                    // An empty or missing q matches nothing; otherwise a lower-cased substring in
                    // the title or the text is enough.
                    if (q.empty() || (lower(n.title).find(q) == std::string::npos && lower(n.original_text).find(q) == std::string::npos)) continue;
                    results.push_back({{"type", "note"},
                                       {"id", n.id},
                                       {"name", n.title},
                                       {"snippets", json::array({{{"text", n.original_text.substr(0, 120)}}})},
                                       {"created_at", n.created_at}});
                  }
                  return Response::json({{"results", results}});
                }));
  }
};

std::vector<FakeNote> FakeNoteService::notes(const std::string& account) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeNote> out;
  // Uses find rather than indexing, since this const method cannot create the account; an unknown
  // one gives an empty list.
  if (auto it = accounts_.find(account); it != accounts_.end()) {
    for (const auto& [id, n] : it->second) out.push_back(n);
  }
  return out;
}

std::optional<FakeNote> FakeNoteService::note(const std::string& account, const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return std::nullopt;
  auto n = it->second.find(id);
  return n == it->second.end() ? std::nullopt : std::optional(n->second);
}

void FakeNoteService::put(const std::string& account, FakeNote note) {
  std::lock_guard lock(mutex_);
  // Replaces a note with the same id and stores the given revision as it is. The id is read before
  // the note is moved from, as std::move is only a cast.
  accounts_[account][note.id] = std::move(note);
}

std::shared_ptr<FakeNoteService> install_notes(FakeCloud& cloud) {
  auto service = std::make_shared<FakeNoteService>();
  NoteRoutes::install(cloud, service);
  return service;
}

}  // namespace fenlo::fakes
