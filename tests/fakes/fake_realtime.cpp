/*
 * Plays live recording sessions for tests: each call goes through answer, which counts audio
 * requests in flight, takes the next queued script and either returns it or falls back to
 * answer_default. That method works on the stored chunks, stops and notebooks. All of this state
 * sits behind one non-recursive mutex, which each step locks for itself and releases before the
 * next. Tests set things up and read copies through the public methods while requests run on other
 * threads.
 */
#include "fakes/fake_realtime.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace fenlo::fakes {

namespace {

using nlohmann::json;

constexpr std::size_t kChunkBytes = 16384 * 2;

struct CallRoute {
  const char* method;
  const char* pattern;
};
// Patterns with a star leave the rest of the path to notebook_id_of, while names in braces fill
// request.params, which is why the handlers get their ids in two ways.
CallRoute route_of(FakeRealtime::Call call) {
  switch (call) {
    case FakeRealtime::Call::create: return {"POST", "/api/realtime/sessions"};
    case FakeRealtime::Call::audio: return {"POST", "/api/realtime/sessions/{id}/audio"};
    case FakeRealtime::Call::stop: return {"POST", "/api/realtime/sessions/{id}/stop"};
    case FakeRealtime::Call::context: return {"POST", "/api/notebooks/{id}/context"};
    case FakeRealtime::Call::context_update: return {"PUT", "/api/notebooks/{id}/context/{identifier}"};
    case FakeRealtime::Call::notebook_read: return {"GET", "/api/notebooks/*"};
    case FakeRealtime::Call::move: return {"PUT", "/api/notebooks/*"};
  }
  return {"*", "/"};
}

// Strict decoder: a length that is no multiple of four, or a character EVP_DecodeBlock refuses,
// gives nullopt and not a partial result.
std::optional<std::string> decode_base64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as output bytes, so each trailing = is taken off again: "TQ=="
  // decodes to 3 bytes, minus 2, leaving 1.
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
  out.resize(static_cast<std::size_t>(n) - padding);
  return out;
}

// The id in a notebook path: the rest of the path after "/api/notebooks/", percent-decoded.
std::string notebook_id_of(const Request& request) {
  return Request::path_decode(std::string_view(request.path).substr(std::string_view("/api/notebooks/").size()));
}

}  // namespace

std::shared_ptr<FakeRealtime> FakeRealtime::install(FakeCloud& cloud) {
  auto fake = std::make_shared<FakeRealtime>();
  fake->cloud_ = &cloud;
  // A note's update is installed before the folder move: the move's pattern takes the rest of the path.
  for (Call call : {Call::create, Call::audio, Call::stop, Call::context, Call::context_update, Call::notebook_read, Call::move}) {
    auto [method, pattern] = route_of(call);
    // Each closure holds the shared_ptr, so the fake lives on for as long as its routes, even if
    // the caller lets go of it.
    cloud.route(method, pattern, [fake, call](const Request& r) { return fake->answer(call, r); });
  }
  return fake;
}

void FakeRealtime::script(Call call, RealtimeScript script) {
  std::lock_guard lock(mutex_);
  scripts_[call].push_back(std::move(script));
}

void FakeRealtime::set_next_session(std::string session_id, std::string meeting_id, std::string notebook_id) {
  std::lock_guard lock(mutex_);
  next_session_ = std::array<std::string, 3>{std::move(session_id), std::move(meeting_id), std::move(notebook_id)};
}

void FakeRealtime::set_notebook(const std::string& notebook_id, RealtimeNotebook notebook) {
  std::lock_guard lock(mutex_);
  notebooks_[notebook_id] = std::move(notebook);
}

RealtimeNotebook FakeRealtime::notebook(const std::string& notebook_id) const {
  std::lock_guard lock(mutex_);
  auto it = notebooks_.find(notebook_id);
  return it == notebooks_.end() ? RealtimeNotebook{} : it->second;
}

std::map<std::uint32_t, std::string> FakeRealtime::chunks(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = chunks_.find(session_id);
  return it == chunks_.end() ? std::map<std::uint32_t, std::string>{} : it->second;
}

std::vector<json> FakeRealtime::stops(const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = stops_.find(session_id);
  return it == stops_.end() ? std::vector<json>{} : it->second;
}

std::size_t FakeRealtime::max_audio_in_flight() const {
  std::lock_guard lock(mutex_);
  return max_audio_in_flight_;
}

void FakeRealtime::hold_audio_until_in_flight(std::size_t count, std::chrono::milliseconds linger,
                                               std::chrono::milliseconds limit) {
  std::lock_guard lock(mutex_);
  hold_audio_until_ = count;
  hold_linger_ = linger;
  hold_limit_ = limit;
}

// Takes the front script, so each is used once; nullopt means the call answers from the stored
// state. It locks the mutex itself, so the caller must not hold it.
std::optional<RealtimeScript> FakeRealtime::next(Call call) {
  std::lock_guard lock(mutex_);
  auto& queue = scripts_[call];
  if (queue.empty()) return std::nullopt;
  auto script = std::move(queue.front());
  queue.pop_front();
  return script;
}

Response FakeRealtime::answer(Call call, const Request& request) {
  if (call == Call::audio) {
    std::unique_lock lock(mutex_);
    max_audio_in_flight_ = std::max(max_audio_in_flight_, ++audio_in_flight_);
    // Only the first request to reach the count gets here; hold_releasing_ sends later ones to the
    // wait below. With a count of 3, requests one and two wait, the third sleeps for the linger
    // time and then frees them all.
    if (hold_audio_until_ > 0 && audio_in_flight_ >= hold_audio_until_ && !hold_releasing_) {
      // The count is reached: the answers stay held a little longer, so one request too many
      // would be counted too, then all go on.
      hold_releasing_ = true;
      // The sleep runs unlocked, or further requests could not enter and be counted.
      lock.unlock();
      std::this_thread::sleep_for(hold_linger_);
      lock.lock();
      hold_audio_until_ = 0;
      hold_releasing_ = false;
      hold_released_.notify_all();
    } else if (hold_audio_until_ > 0) {
      const bool released = hold_released_.wait_for(lock, hold_limit_, [this] { return hold_audio_until_ == 0; });
      // On timeout this request ends the hold for everyone, unless another is already in its
      // linger period and will do so itself.
      if (!released && !hold_releasing_) {
        hold_audio_until_ = 0;
        hold_released_.notify_all();
      }
    }
  }
  // Lowers the in-flight count on every return path, including the 401 and scripted answers. It is
  // built after the block above has released its lock, because its destructor takes the lock
  // again.
  struct Leave {
    FakeRealtime* fake;
    bool audio;
    ~Leave() {
      if (!audio) return;
      std::lock_guard lock(fake->mutex_);
      --fake->audio_in_flight_;
    }
  } leave{this, call == Call::audio};

  // The script is used up and its delay served before the Authorization check, so a request
  // without the header still costs one script.
  auto script = next(call);
  if (script && script->delay.count() > 0) std::this_thread::sleep_for(script->delay);
  if (!request.header("Authorization")) return Response::json({{"error", "unauthorized"}}, 401);
  // A plain success script changes only the status: 202 on create still makes the session and
  // returns its ids, sent with 202.
  if (!script || (script->status >= 200 && script->status <= 299 && !script->body && !script->flag)) {
    auto answer = answer_default(call, request);
    if (script) answer.status = script->status;
    return answer;
  }
  if (script->status >= 200 && script->status <= 299 && !script->body) {
    // A scripted flag still lets the call do its work (audio is stored, a stop is recorded).
    answer_default(call, request);
  }
  // A scripted body skips the default work altogether, so an audio batch answered this way is not
  // stored.
  if (script->body) return Response::text(*script->body, script->status, "application/json");
  if (script->flag) {
    return Response::json({{call == Call::stop ? "audioComplete" : "ignored", *script->flag}}, script->status);
  }
  return Response::text("", script->status);
}

Response FakeRealtime::answer_default(Call call, const Request& request) {
  // With exceptions off, bad JSON becomes a discarded value that fails is_object. The value is
  // non-const, so reading a missing key through [] adds a null, which then fails the type checks.
  auto body = json::parse(request.body, nullptr, false);
  switch (call) {
    case Call::create: {
      std::lock_guard lock(mutex_);
      const auto n = ++created_;
      auto ids = next_session_.value_or(std::array<std::string, 3>{
          "rt-" + std::to_string(n), "meeting-" + std::to_string(n), "notebook-" + std::to_string(n)});
      next_session_.reset();
      // A notebook the test stored beforehand under this id keeps its name and date and is not
      // listed as created.
      if (keep_created_ && !notebooks_.contains(ids[2])) {
        auto& kept = notebooks_[ids[2]];
        kept.name = body.is_object() && body["title"].is_string() ? body["title"].get<std::string>() : "Recording";
        kept.created_at = fmt::format("{:%FT%TZ}", std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
        created_order_.push_back(ids[2]);
      }
      // The service files the new recording's notebook in the folder it was asked for, and reads it
      // back with that folder; a folder set beforehand (or moved to) is kept.
      if (body.is_object() && body["folderId"].is_string() && !body["folderId"].get<std::string>().empty()) {
        // Makes the entry if keeping is off, so a folder alone is enough for the notebook to be
        // readable.
        auto& filed = notebooks_[ids[2]];
        if (!filed.folder_prefix) filed.folder_prefix = body["folderId"].get<std::string>();
      }
      return Response::json({{"sessionId", ids[0]}, {"meetingId", ids[1]}, {"notebookId", ids[2]}});
    }
    case Call::audio: {
      if (!body.is_object() || !body["audio"].is_string() || !body["chunkIndex"].is_number_unsigned() ||
          !body["chunkCount"].is_number_unsigned()) {
        return Response::json({{"error", "bad audio batch"}}, 400);
      }
      auto pcm = decode_base64(body["audio"].get<std::string>());
      const auto index = body["chunkIndex"].get<std::uint32_t>();
      const auto count = body["chunkCount"].get<std::uint32_t>();
      // The count must match the decoded length exactly: chunkCount 2 needs 65536 bytes, which
      // keeps the substr calls below within range.
      if (!pcm || pcm->size() != count * kChunkBytes) return Response::json({{"error", "bad audio length"}}, 400);
      std::lock_guard lock(mutex_);
      auto& chunks = chunks_[request.params.at("id")];
      // Chunks are keyed by their index in the session, so a batch sent twice overwrites the same
      // entries instead of adding more. A chunkIndex of 4 with a count of 2 fills 4 and 5.
      for (std::uint32_t k = 0; k < count; ++k) chunks[index + k] = pcm->substr(k * kChunkBytes, kChunkBytes);
      return Response::json(json::object());
    }
    case Call::stop: {
      std::lock_guard lock(mutex_);
      const auto& id = request.params.at("id");
      stops_[id].push_back(body);
      // Complete when the client says so and the chunks it sent have no gap.
      const auto& chunks = chunks_[id];
      // Keys are unique and start no lower than 0, so the highest plus one equals the size only
      // without gaps: 0, 1, 3 gives 4 against 3.
      bool contiguous = chunks.empty() || chunks.rbegin()->first + 1 == chunks.size();
      bool complete = body.is_object() && body.value("audioComplete", false) && contiguous;
      return Response::json({{"audioComplete", complete}});
    }
    case Call::notebook_read: {
      std::lock_guard lock(mutex_);
      auto it = notebooks_.find(notebook_id_of(request));
      if (it == notebooks_.end()) return Response::json({{"error", "no such notebook"}}, 404);
      json answer{{"id", it->first}, {"context", it->second.context}};
      if (it->second.name) {
        answer["name"] = *it->second.name;
        answer["created_at"] = it->second.created_at.value_or("");
        answer["status"] = "ready";
      }
      // A named notebook without a folder reports null, while one that has neither leaves the key
      // out.
      if (it->second.name || it->second.folder_prefix) {
        answer["folder_prefix"] = it->second.folder_prefix ? json(*it->second.folder_prefix) : json(nullptr);
      }
      return Response::json(answer);
    }
    case Call::context: {
      std::lock_guard lock(mutex_);
      notebooks_[request.params.at("id")].context.push_back(body);
      return Response::json({{"ok", true}});
    }
    case Call::context_update: {
      std::lock_guard lock(mutex_);
      auto& context = notebooks_[request.params.at("id")].context;
      const auto& identifier = request.params.at("identifier");
      auto item = std::find_if(context.begin(), context.end(), [&](const nlohmann::json& entry) {
        return entry.is_object() && entry.value("identifier", std::string()) == identifier;
      });
      if (item == context.end()) return Response::json({{"error", "no such context item"}}, 404);
      // Keys in the body replace the item's and the others stay; the identifier is then written
      // back from the path, so a body cannot rename the item.
      if (body.is_object()) item->update(body);
      (*item)["identifier"] = identifier;
      return Response::json(*item);
    }
    case Call::move: {
      std::lock_guard lock(mutex_);
      auto& notebook = notebooks_[notebook_id_of(request)];
      if (body.is_object() && body["folder_prefix"].is_string()) notebook.folder_prefix = body["folder_prefix"];
      return Response::json({{"ok", true}});
    }
  }
  return Response::json({{"error", "unknown call"}}, 500);
}

std::shared_ptr<FakeRealtime> install_realtime(FakeCloud& cloud) { return FakeRealtime::install(cloud); }

void FakeRealtime::keep_created_notebooks(bool keep) {
  std::lock_guard lock(mutex_);
  keep_created_ = keep;
}

nlohmann::json FakeRealtime::created_notebooks() const {
  std::lock_guard lock(mutex_);
  json list = json::array();
  for (auto id = created_order_.rbegin(); id != created_order_.rend(); ++id) {
    // at finds every id: one enters created_order_ together with its notebook, and notebooks are
    // not removed.
    const auto& nb = notebooks_.at(*id);
    list.push_back({{"id", *id},
                    {"name", nb.name.value_or("")},
                    {"created_at", nb.created_at.value_or("")},
                    {"viewed_at", nullptr},
                    {"status", "ready"},
                    {"context", json::array({{{"type", "transcript"}, {"source", "recording"}, {"status", "ready"}}})}});
  }
  return list;
}

}  // namespace fenlo::fakes
