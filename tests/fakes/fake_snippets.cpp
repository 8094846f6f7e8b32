/*
 * Backs the snippet routes with one vector per account and a single id counter shared by all
 * accounts. Each handler runs inside a wrapper that locks the service and looks up the caller's
 * list, so a request reads, checks and changes it as one step. Bodies go through read_snippet and
 * ids from the path through read_id; both give nullopt for bad input, which the handlers turn into
 * an error answer.
 */
#include "fakes/fake_snippets.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace fenlo::fakes {
namespace {

using nlohmann::json;

std::string account_of(const Request& r) { return r.header("Authorization").value_or(""); }

json to_json(const FakeSnippet& s) { return {{"id", s.id}, {"trigger", s.trigger}, {"expansion", s.expansion}}; }

json list_json(const std::vector<FakeSnippet>& list) {
  json out = json::array();
  for (const auto& s : list) out.push_back(to_json(s));
  return {{"snippets", out}};
}

Response bad_request(std::string message) { return Response::json({{"error", std::move(message)}}, 400); }

// {trigger, expansion} with both non-empty strings, or nothing.
std::optional<FakeSnippet> read_snippet(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto t = value.find("trigger");
  auto e = value.find("expansion");
  if (t == value.end() || e == value.end() || !t->is_string() || !e->is_string()) return std::nullopt;
  // The id 0 is a placeholder: the routes that add a snippet assign the real one, and PUT keeps
  // the id already stored.
  FakeSnippet s{0, t->get<std::string>(), e->get<std::string>()};
  if (s.trigger.empty() || s.expansion.empty()) return std::nullopt;
  return s;
}

// The whole text must be a number that fits: "12x" stops before the end, and empty or overflowing
// text sets ec.
std::optional<std::int64_t> read_id(const std::string& text) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// except skips the snippet being edited; the default -1 matches no id the routes hand out, as
// those count up from 1.
bool has_trigger(const std::vector<FakeSnippet>& list, const std::string& trigger, std::int64_t except = -1) {
  return std::ranges::any_of(list, [&](const FakeSnippet& s) { return s.trigger == trigger && s.id != except; });
}

Response duplicate() { return Response::json({{"error", "A snippet with that trigger already exists"}}, 409); }
Response not_found() { return Response::json({{"error", "Snippet not found"}}, 404); }

}  // namespace

struct SnippetRoutes {
  static void install(FakeCloud& cloud, const std::shared_ptr<FakeSnippetService>& service) {
    // Wraps a handler body so that it runs with the mutex held and the caller's list in hand; an
    // account's first request creates its empty list. The bodies must not call list or seed, which
    // lock the same mutex and would deadlock.
    auto with = [service](auto body) {
      return [service, body](const Request& r) -> Response {
        FakeSnippetService* s = service.get();
        std::lock_guard lock(s->mutex_);
        return body(*s, s->lists_[account_of(r)], r);
      };
    };
    cloud.route("GET", "/api/dictaphone/snippets",
                with([](FakeSnippetService&, std::vector<FakeSnippet>& list, const Request&) {
                  return Response::json(list_json(list));
                }));
    cloud.route("POST", "/api/dictaphone/snippets",
                with([](FakeSnippetService& s, std::vector<FakeSnippet>& list, const Request& r) {
                  auto snippet = read_snippet(json::parse(r.body, nullptr, false));
                  if (!snippet) return bad_request("trigger and expansion are required");
                  if (has_trigger(list, snippet->trigger)) return duplicate();
                  // Ids are spent only after the checks pass, so a refused post leaves no gap.
                  snippet->id = s.next_id_++;
                  list.push_back(*snippet);
                  return Response::json(to_json(*snippet), 201);
                }));
    cloud.route("POST", "/api/dictaphone/snippets/merge",
                with([](FakeSnippetService& s, std::vector<FakeSnippet>& list, const Request& r) {
                  json body = json::parse(r.body, nullptr, false);
                  if (!body.is_object() || !body.contains("snippets") || !body["snippets"].is_array()) {
                    return bad_request("snippets must be a list");
                  }
                  // Checked whole before anything is stored, so a bad upload changes nothing.
                  std::vector<FakeSnippet> uploaded;
                  for (const auto& item : body["snippets"]) {
                    auto snippet = read_snippet(item);
                    if (!snippet) return bad_request("every snippet needs a trigger and an expansion");
                    uploaded.push_back(*snippet);
                  }
                  for (auto& snippet : uploaded) {
                    // Looks in the growing list, so repeats within the upload are caught as well:
                    // with brb stored, uploading brb, omw, omw adds a single omw.
                    if (has_trigger(list, snippet.trigger)) continue;
                    snippet.id = s.next_id_++;
                    list.push_back(snippet);
                  }
                  return Response::json(list_json(list));
                }));
    cloud.route("PUT", "/api/dictaphone/snippets/{id}",
                with([](FakeSnippetService&, std::vector<FakeSnippet>& list, const Request& r) {
                  auto id = read_id(r.params.at("id"));
                  // A bad id gives end, so it gets the same 404 as an unknown one, and *id is read
                  // further down only when it holds a value.
                  auto it = id ? std::ranges::find(list, *id, &FakeSnippet::id) : list.end();
                  if (it == list.end()) return not_found();
                  auto snippet = read_snippet(json::parse(r.body, nullptr, false));
                  if (!snippet) return bad_request("trigger and expansion are required");
                  // Passing the snippet's own id lets an edit keep its trigger and change only the
                  // expansion.
                  if (has_trigger(list, snippet->trigger, *id)) return duplicate();
                  it->trigger = snippet->trigger;
                  it->expansion = snippet->expansion;
                  return Response::json(to_json(*it));
                }));
    cloud.route("DELETE", "/api/dictaphone/snippets/{id}",
                with([](FakeSnippetService&, std::vector<FakeSnippet>& list, const Request& r) {
                  auto id = read_id(r.params.at("id"));
                  auto it = id ? std::ranges::find(list, *id, &FakeSnippet::id) : list.end();
                  if (it == list.end()) return not_found();
                  list.erase(it);
                  return Response{.status = 204};
                }));
  }
};

std::vector<FakeSnippet> FakeSnippetService::list(const std::string& account) const {
  std::lock_guard lock(mutex_);
  auto it = lists_.find(account);
  return it == lists_.end() ? std::vector<FakeSnippet>{} : it->second;
}

void FakeSnippetService::seed(const std::string& account, std::vector<FakeSnippet> list) {
  std::lock_guard lock(mutex_);
  // Runs before the list is moved away. Seeding ids 3 and 7 makes the next id at least 8; a lower
  // seed does not bring the counter back down, so ids given to other accounts are not handed out
  // again.
  for (const auto& s : list) next_id_ = std::max(next_id_, s.id + 1);
  lists_[account] = std::move(list);
}

std::shared_ptr<FakeSnippetService> install_snippets(FakeCloud& cloud) {
  auto service = std::make_shared<FakeSnippetService>();
  SnippetRoutes::install(cloud, service);
  return service;
}

}  // namespace fenlo::fakes
