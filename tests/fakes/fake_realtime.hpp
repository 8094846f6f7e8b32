// The service's realtime-session calls as the fake cloud plays them: create a live session, take
// audio batches (reassembled per chunk into the PCM the session holds), stop, and the recording's
// notebook (read, context, move). Each call answers from a per-call script the test queues
// (status, `ignored` or `audioComplete`, body, delay), else from the session's state. A dropped
// connection is FakeCloud::inject's (libcurl resends once on a reused connection the server
// closed, so a one-shot drop may never reach the caller).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

// What one call answers instead of the default.
struct RealtimeScript {
  unsigned status = 200;
  // Audio: the answer {"ignored": value}; stop: {"audioComplete": value}.
  std::optional<nlohmann::json> flag;
  // Any other body, written as given (wins over `flag`).
  std::optional<std::string> body;
  std::chrono::milliseconds delay{0};
};

struct RealtimeNotebook {
  nlohmann::json context = nlohmann::json::array();
  std::optional<std::string> folder_prefix;
  // Set for the notebooks a session created while `keep_created_notebooks` is on.
  std::optional<std::string> name;
  std::optional<std::string> created_at;
};

class FakeRealtime {
 public:
  enum class Call { create, audio, stop, notebook_read, context, context_update, move };

  static std::shared_ptr<FakeRealtime> install(FakeCloud& cloud);

  // The next answer of `call` (queued in order; each used once).
  void script(Call call, RealtimeScript script);
  // The ids the next created session gets (defaults "rt-<n>", "meeting-<n>", "notebook-<n>").
  void set_next_session(std::string session_id, std::string meeting_id, std::string notebook_id);
  void set_notebook(const std::string& notebook_id, RealtimeNotebook notebook);
  RealtimeNotebook notebook(const std::string& notebook_id) const;
  // On: each created session's notebook is kept, named by the session's title, and read back
  // whole (as the workspace holds a recorded meeting); off (the default), a notebook exists once
  // a context item was added to it.
  void keep_created_notebooks(bool keep);
  // The kept notebooks as a workspace lists them, newest first.
  nlohmann::json created_notebooks() const;

  // Chunks received per session: chunk index -> that chunk's 16-bit PCM (32,768 bytes).
  std::map<std::uint32_t, std::string> chunks(const std::string& session_id) const;
  std::vector<nlohmann::json> stops(const std::string& session_id) const;
  // The most audio requests that were being answered at the same time.
  std::size_t max_audio_in_flight() const;
  // Audio answers wait until `count` audio requests are being answered at once, stay held for
  // `linger` more (a request beyond the count would be counted then), then all go on and the hold
  // ends: a test of how many sends overlap sees them overlap without a race against a delay. A
  // client that never reaches `count` is let go after `limit` (and the hold ends), so the test
  // fails on its count instead of hanging.
  void hold_audio_until_in_flight(std::size_t count, std::chrono::milliseconds linger,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

 private:
  std::optional<RealtimeScript> next(Call call);
  Response answer(Call call, const Request& request);
  Response answer_default(Call call, const Request& request);

  FakeCloud* cloud_ = nullptr;
  mutable std::mutex mutex_;
  std::map<Call, std::deque<RealtimeScript>> scripts_;
  std::uint64_t created_ = 0;
  std::optional<std::array<std::string, 3>> next_session_;
  std::map<std::string, std::map<std::uint32_t, std::string>> chunks_;
  std::map<std::string, std::vector<nlohmann::json>> stops_;
  std::map<std::string, RealtimeNotebook> notebooks_;
  bool keep_created_ = false;
  std::vector<std::string> created_order_;
  std::size_t audio_in_flight_ = 0;
  std::size_t max_audio_in_flight_ = 0;
  std::size_t hold_audio_until_ = 0;
  std::chrono::milliseconds hold_linger_{0};
  std::chrono::milliseconds hold_limit_{0};
  bool hold_releasing_ = false;
  std::condition_variable hold_released_;
};

// The fake cloud binary's endpoints.
std::shared_ptr<FakeRealtime> install_realtime(FakeCloud& cloud);

}  // namespace fenlo::fakes
