// The service's stored meetings and the meeting chat as the fake cloud plays them:
//   GET  /api/meeting/by-url?calendarInviteId=ID  the meeting recorded for an invite, else 404
//   GET  /api/meeting/{id}                         {"meeting": record}, else 404
//   POST /api/agent/ask-meeting                    a streamed answer (server-sent events of
//                                                  message chunks, one write per chunk, then
//                                                  "[DONE]"), or a scripted status
// The chat checks what every request must carry (the bearer token, a JSON body with the
// conversation, its trigger and the context) and answers 400 when something is missing.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

class FakeAnalysis {
 public:
  static std::shared_ptr<FakeAnalysis> install(FakeCloud& cloud);

  void set_meeting(const std::string& id, nlohmann::json meeting);
  // What /meeting/by-url answers for an invite (a meeting record with `notebookId`).
  void set_invite_meeting(const std::string& invite_id, nlohmann::json meeting);
  // The text pieces of the next answers (each one text-delta chunk in its own write); by default
  // an answer that repeats the question in a few pieces with a little markdown.
  void set_answer(std::vector<std::string> pieces);
  // From now on the chat answers this status without a stream (0: stream again).
  void set_chat_status(unsigned status);
  void set_piece_gap(std::chrono::milliseconds gap);
  // The JSON bodies of the chat requests received, in order.
  std::vector<nlohmann::json> questions() const;

  // The server-sent event text of an answer made of these text pieces, one event per write.
  static std::vector<std::string> answer_events(const std::string& message_id, const std::vector<std::string>& pieces);

 private:
  Response ask(const Request& request);

  mutable std::mutex mutex_;
  std::map<std::string, nlohmann::json> meetings_;
  std::map<std::string, nlohmann::json> invites_;
  std::optional<std::vector<std::string>> answer_;
  unsigned chat_status_ = 0;
  std::chrono::milliseconds gap_{30};
  std::vector<nlohmann::json> questions_;
  std::size_t answered_ = 0;
};

// The fake cloud binary's endpoints, with one stored meeting for demos and browser tests:
// meeting "meeting-demo" of notebook "notebook-demo" (whose transcript context the test posts),
// recorded for the invite "invite-demo".
void install_analysis(FakeCloud& cloud);

}  // namespace fenlo::fakes
