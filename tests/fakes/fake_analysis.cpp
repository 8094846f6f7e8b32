/*
 * Plays the meeting lookups and the streamed chat answers of the service on a fake cloud. Setters
 * fill in the meetings, the answer and the failure status, and the route handlers read them under
 * the same mutex. A chat request is checked, recorded for later inspection and turned into a
 * complete list of event strings, which are written out only after the handler has returned. An
 * answer is therefore fixed when its request is handled, and later setter calls affect only the
 * requests that follow.
 */
#include "fakes/fake_analysis.hpp"

#include <thread>

#include <fmt/format.h>

namespace fenlo::fakes {

using nlohmann::json;

namespace {

// Returns the first match. An absent key gives an empty string, just like a key with no value.
std::string query_value(const Request& request, std::string_view key) {
  for (const auto& [k, v] : Request::form_fields(request.query)) {
    if (k == key) return v;
  }
  return {};
}

// The last user question's text in the conversation sent.
std::string last_question(const json& body) {
  const auto& messages = body["messages"];
  // Searches from the end, so the newest user message wins and any assistant messages after it are
  // passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->is_object() || it->value("role", "") != "user" || !(*it)["parts"].is_array()) continue;
    std::string text;
    for (const auto& part : (*it)["parts"]) {
      if (part.is_object() && part.value("type", "") == "text" && part["text"].is_string()) text += part["text"].get<std::string>();
    }
    // Returns even when the text is empty: a newest user message without text parts does not fall
    // back to an older question.
    return text;
  }
  return {};
}

}  // namespace

// Builds one string per write, each event closed by the blank line that server-sent events need.
// The opening events share the first string and the closing ones the last, so two pieces give four
// strings. The start, the deltas and the end must carry the same text id, here t0, to belong
// together.
std::vector<std::string> FakeAnalysis::answer_events(const std::string& message_id,
                                                     const std::vector<std::string>& pieces) {
  auto event = [](const json& chunk) { return fmt::format("data: {}\n\n", chunk.dump()); };
  std::vector<std::string> out;
  out.push_back(event({{"type", "start"}, {"messageId", message_id}}) + event({{"type", "start-step"}}) +
                event({{"type", "text-start"}, {"id", "t0"}}));
  for (const auto& piece : pieces) out.push_back(event({{"type", "text-delta"}, {"id", "t0"}, {"delta", piece}}));
  out.push_back(event({{"type", "text-end"}, {"id", "t0"}}) + event({{"type", "finish-step"}}) +
                event({{"type", "finish"}}) + "data: [DONE]\n\n");
  return out;
}

std::shared_ptr<FakeAnalysis> FakeAnalysis::install(FakeCloud& cloud) {
  auto fake = std::make_shared<FakeAnalysis>();
  // The routes share the fake: it holds no reference back to the cloud, so nothing cycles.
  // Before the meeting id route: the first route that matches answers.
  cloud.route("GET", "/api/meeting/by-url", [f = fake](const Request& request) {
    // Held until the response is built, because the iterator points into a map that a setter may
    // be changing.
    std::lock_guard lock(f->mutex_);
    auto it = f->invites_.find(query_value(request, "calendarInviteId"));
    if (it == f->invites_.end()) return Response::json({{"error", "no meeting for this invite"}}, 404);
    return Response::json(it->second);
  });
  cloud.route("GET", "/api/meeting/{id}", [f = fake](const Request& request) {
    std::lock_guard lock(f->mutex_);
    auto it = f->meetings_.find(Request::path_decode(request.params.at("id")));
    if (it == f->meetings_.end()) return Response::json({{"error", "no such meeting"}}, 404);
    // The record is wrapped in a "meeting" field here, while the lookup by invite returns it bare.
    return Response::json({{"meeting", it->second}});
  });
  cloud.route("POST", "/api/agent/ask-meeting", [f = fake](const Request& request) {
    return f->ask(request);
  });
  return fake;
}

// The order of the checks decides what questions() shows. A request without a token or with a bad
// body is not recorded, but one refused through the set status is, because it is stored before
// that status is looked at.
Response FakeAnalysis::ask(const Request& request) {
  auto body = json::parse(request.body, nullptr, false);
  const auto auth = request.header("Authorization");
  // Seven is the length of "Bearer " with its space, so a header with nothing after it counts as
  // having no token.
  if (!auth || !auth->starts_with("Bearer ") || auth->size() == 7) return Response::json({{"error", "no token"}}, 401);
  // The object check must come first, since [] throws on other JSON values such as arrays. On an
  // object, a missing key reads as null and fails its type check.
  if (!body.is_object() || !body["messages"].is_array() || !body["id"].is_string() || !body["trigger"].is_string() ||
      !body["context"].is_string()) {
    return Response::json({{"error", "bad chat request"}}, 400);
  }
  std::lock_guard lock(mutex_);
  questions_.push_back(body);
  // Zero stands for no forced status, so the chat is answered normally.
  if (chat_status_ != 0) return Response::json({{"error", "refused"}}, chat_status_);
  // Without a set answer the reply echoes the question and the size of the context. These six
  // pieces become eight writes.
  auto pieces = answer_.value_or(std::vector<std::string>{
      "You asked: **", last_question(body), "**.\n\n", "- The context had ",
      std::to_string(body["context"].get<std::string>().size()), " characters\n"});
  Response response;
  response.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The writes happen after this handler returned, outside the fake's lock.
  response.stream = [events = answer_events(fmt::format("answer-{}", ++answered_), pieces),
                     gap = gap_](const std::function<bool(std::string_view)>& write) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      // The pause falls between writes and not before the first, so eight writes take seven gaps.
      // The strings and the gap are the closure's own, so sleeping here holds up no setter.
      if (i > 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      // A false result from the write ends the answer early, without the remaining events.
      if (!write(events[i])) return;
    }
  };
  return response;
}

void FakeAnalysis::set_meeting(const std::string& id, json meeting) {
  std::lock_guard lock(mutex_);
  meetings_[id] = std::move(meeting);
}

void FakeAnalysis::set_invite_meeting(const std::string& invite_id, json meeting) {
  std::lock_guard lock(mutex_);
  invites_[invite_id] = std::move(meeting);
}

// An empty list still counts as a set answer: the reply then has its opening and closing events
// but no text.
void FakeAnalysis::set_answer(std::vector<std::string> pieces) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(pieces);
}

void FakeAnalysis::set_chat_status(unsigned status) {
  std::lock_guard lock(mutex_);
  chat_status_ = status;
}

// An answer already streaming keeps the gap it started with.
void FakeAnalysis::set_piece_gap(std::chrono::milliseconds gap) {
  std::lock_guard lock(mutex_);
  gap_ = gap;
}

// Returns a copy made under the lock, so a test can go through it while more requests arrive.
std::vector<json> FakeAnalysis::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

void install_analysis(FakeCloud& cloud) {
  // The local pointer ends with this function, but the routes hold their own shares and keep the
  // fake alive.
  auto fake = FakeAnalysis::install(cloud);
  json segments = json::array({
      {{"id", "s1"}, {"text", "Welcome to the quarterly planning."}, {"start", 0.0}, {"end", 4.0}, {"speaker", "SPEAKER_0"}},
      {{"id", "s2"}, {"text", "We ship the new editor in March."}, {"start", 4.5}, {"end", 9.0}, {"speaker", "SPEAKER_1"}},
  });
  fake->set_meeting("meeting-demo", {{"id", "meeting-demo"},
                                     {"notebookId", "notebook-demo"},
                                     {"name", "Quarterly planning"},
                                     {"status", "ready"},
                                     {"recordingEnded", true},
                                     {"source", "teams"},
                                     {"calendar_id", "invite-demo"},
                                     {"created_at", "2026-12-01T09:00:00Z"},
                                     {"text", segments}});
  // The id has to match the meeting stored above, so that a client coming from the invite can
  // fetch the full record by it.
  fake->set_invite_meeting("invite-demo", {{"id", "meeting-demo"},
                                           {"notebookId", "notebook-demo"},
                                           {"status", "ready"},
                                           {"calendarInviteId", "invite-demo"}});
}

}  // namespace fenlo::fakes
