// The realtime speech-to-text service as the fake cloud plays it: the WebSocket at
// "/v1/speech-to-text/realtime" checks the query and the token, records every frame the client
// sends and answers from a script the test gives (transcripts, unknown or malformed frames, a
// close, a cut connection). A second, separate fake is a server that completes the WebSocket
// handshake and then never reads: what a stalled service looks like to the client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

inline constexpr const char* kFakeSttPath = "/v1/speech-to-text/realtime";

// One step of what the fake does on a connection, in order.
struct SttSend {  // a text frame
  std::string text;
};
struct SttSendBinary {
  std::string data;
};
struct SttSendRaw {  // bytes straight onto the socket: a broken frame
  std::string bytes;
};
struct SttAwaitAudio {  // until this many audio chunks arrived on the connection
  std::size_t chunks = 1;
};
struct SttAwaitCommit {  // until this many commits arrived on the connection
  std::size_t commits = 1;
};
struct SttClose {  // a close frame with this code
  std::uint16_t code = 1000;
};
struct SttDrop {};   // cut the connection without a close frame
struct SttPause {    // do nothing for a while (frames still arrive and are recorded)
  std::chrono::milliseconds duration{0};
};
using SttStep = std::variant<SttSend, SttSendBinary, SttSendRaw, SttAwaitAudio, SttAwaitCommit, SttClose,
                             SttDrop, SttPause>;

// Message texts as the service sends them.
std::string stt_session_started(std::string_view session_id);
std::string stt_partial(std::string_view text);
std::string stt_committed(std::string_view text, std::optional<double> start = std::nullopt,
                          std::optional<double> end = std::nullopt,
                          std::optional<std::string> language = std::nullopt);
std::string stt_error(std::string_view message_type, std::string_view message = "fake error");

// What the fake saw on one connection.
struct SttConnection {
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  bool token_accepted = false;
  std::vector<std::string> frames;       // every text frame as received
  std::vector<std::string> audio;        // decoded PCM of each audio chunk, in order
  // When each audio chunk arrived: shows a client that stops streaming for a while.
  std::vector<std::chrono::steady_clock::time_point> audio_arrivals;
  std::size_t commits = 0;
  // A client that leaves the committing to the service's voice-activity detection (it names the
  // silence threshold in its query, as the page's in-note dictation does): the fake commits once
  // per stretch of that much silence after heard audio.
  std::size_t vad_commits = 0;
  bool vad_heard = false;
  std::uint64_t vad_silent_bytes = 0;
  // Speech followed by half a second of quiet, as the service's voice activity detection ends a
  // segment (counted on every connection; answered only where `vad_answers` is set).
  std::size_t utterances = 0;
  bool in_speech = false;
  std::uint64_t quiet_bytes = 0;
  bool vad_answers = false;
  std::uint64_t audio_bytes = 0;         // decoded PCM of all audio chunks, also when not kept
  std::vector<std::string> order;        // "audio" / "commit" / "other", as received
  std::optional<std::uint16_t> close_code;  // the client's close code, once it closed
  bool finished = false;                 // the handler returned
};

class FakeStt {
 public:
  // Installs the endpoint on `cloud`. Only `token` is accepted: any other gets an auth_error
  // frame and a close, as the service does.
  static std::shared_ptr<FakeStt> install(FakeCloud& cloud, std::string token);

  // The steps for connections opened from now on. After the last step the fake keeps reading
  // until the client closes. Without a script: a session_started, then one committed transcript
  // ("Hello from the fake cloud.") per commit, per voice-activity commit (SttConnection), and on
  // connections with the token `vad_token` (when set) one per utterance as well.
  void script(std::vector<SttStep> steps);
  // Off: audio chunks are only counted (`audio_bytes`), not kept, so that a recording of hours
  // does not grow the test's own memory.
  void keep_audio(bool keep);
  // Connections with this token (a meeting's live transcript, which never commits by itself) are
  // answered at the end of each utterance, as the service's voice activity detection answers.
  void answer_utterances_of(std::string token);

  std::vector<SttConnection> connections() const;
  // Waits until `pred(connections())` holds; false when `timeout` passed first.
  bool wait_until(const std::function<bool(const std::vector<SttConnection>&)>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Internal: the connection handler.
  void serve(const Request& request, WebSocketSession& session);

 private:
  void update(std::size_t index, const std::function<void(SttConnection&)>& change);
  void record_message(std::size_t index, const WebSocketSession::Message& message);

  std::string token_;
  std::string vad_token_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::vector<SttStep>> script_;
  bool keep_audio_ = true;
  std::vector<SttConnection> connections_;
};

// The fake cloud binary's endpoint: accepts any token and answers with the default behaviour. What
// it received is read through
//   GET /fake/stt/connections          [{query (without the token), audio_bytes, commits, utterances,
//                                        finished}]
//   GET /fake/stt/audio?connection=N   the PCM of connection N's audio chunks, joined (the last
//                                      connection's without N); 404 for no such connection
std::shared_ptr<FakeStt> install_stt(FakeCloud& cloud);

// A WebSocket server on 127.0.0.1 that completes the handshake (or, when told, never answers it)
// and then neither reads nor writes until stopped: sends to it hang once the socket buffers are
// full and a close frame gets no answer. Its receive buffer is small so that happens soon.
class StallingWebSocketServer {
 public:
  explicit StallingWebSocketServer(bool answer_handshake = true);
  ~StallingWebSocketServer();
  StallingWebSocketServer(const StallingWebSocketServer&) = delete;
  StallingWebSocketServer& operator=(const StallingWebSocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

}  // namespace fenlo::fakes
