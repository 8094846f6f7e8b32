/*
 * Plays a speech-to-text WebSocket service and records what each client sends. serve runs once per
 * connection: it appends an entry to connections_, then either answers commits by itself or walks
 * the scripted steps, while record_message files incoming text messages through update. update
 * changes the entry under the mutex and then signals changed_, which wait_until sleeps on. A
 * second server, StallingWebSocketServer, accepts connections and reads nothing beyond the
 * handshake, for clients whose sends must block.
 */
#include "fakes/fake_stt.hpp"

#include "fakes/cut_socket.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/evp.h>

namespace fenlo::fakes {
namespace {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
using json = nlohmann::json;
using tcp = asio::ip::tcp;

constexpr std::string_view kDefaultTranscript = "Hello from the fake cloud.";

std::string decode_base64(std::string_view text) {
  if (text.empty()) return {};
  std::string out(3 * ((text.size() + 3) / 4), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  out.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock counts the padding as zero bytes.
  for (auto it = text.rbegin(); it != text.rend() && *it == '=' && !out.empty(); ++it) out.pop_back();
  return out;
}

}  // namespace

std::string stt_session_started(std::string_view session_id) {
  return json{{"message_type", "session_started"}, {"session_id", session_id}}.dump();
}

std::string stt_partial(std::string_view text) {
  return json{{"message_type", "partial_transcript"}, {"text", text}}.dump();
}

std::string stt_committed(std::string_view text, std::optional<double> start, std::optional<double> end,
                          std::optional<std::string> language) {
  json j{{"message_type", "committed_transcript_with_timestamps"}, {"text", text}};
  if (start) j["start_time"] = *start;
  if (end) j["end_time"] = *end;
  if (language) j["language_code"] = *language;
  return j.dump();
}

std::string stt_error(std::string_view message_type, std::string_view message) {
  return json{{"message_type", message_type}, {"error", message}}.dump();
}

std::shared_ptr<FakeStt> FakeStt::install(FakeCloud& cloud, std::string token) {
  auto stt = std::make_shared<FakeStt>();
  stt->token_ = std::move(token);
  cloud.websocket(kFakeSttPath, [stt](const Request& request, WebSocketSession& session) {
    stt->serve(request, session);
  });
  return stt;
}

std::shared_ptr<FakeStt> install_stt(FakeCloud& cloud) {
  // No token is set here, so serve accepts whatever token value the client sends.
  auto stt = std::make_shared<FakeStt>();
  cloud.websocket(kFakeSttPath, [stt](const Request& request, WebSocketSession& session) {
    stt->serve(request, session);
  });
  // What a separate process (the real app's tests) compares with the sound it played.
  cloud.route("GET", "/fake/stt/connections", [stt](const Request&) {
    json out = json::array();
    for (const auto& c : stt->connections()) {
      json query = json::object();
      for (const auto& [key, value] : c.query) {
        if (key != "token") query[key] = value;
      }
      out.push_back({{"query", query},
                     {"audio_bytes", c.audio_bytes},
                     {"commits", c.commits},
                     {"utterances", c.utterances},
                     {"finished", c.finished}});
    }
    return Response::json(out);
  });
  cloud.route("GET", "/fake/stt/audio", [stt](const Request& request) {
    auto connections = stt->connections();
    // Without a connection field the latest one is served; with none recorded the index is -1 and
    // falls into the 404 below.
    long index = static_cast<long>(connections.size()) - 1;
    for (const auto& [key, value] : Request::form_fields(request.query)) {
      if (key == "connection") index = std::strtol(value.c_str(), nullptr, 10);
    }
    if (index < 0 || index >= static_cast<long>(connections.size())) {
      return Response::json({{"error", "no such connection"}}, 404);
    }
    std::string pcm;
    for (const auto& chunk : connections[static_cast<std::size_t>(index)].audio) pcm += chunk;
    return Response{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = std::move(pcm)};
  });
  return stt;
}

void FakeStt::script(std::vector<SttStep> steps) {
  std::lock_guard lock(mutex_);
  script_ = std::move(steps);
}

std::vector<SttConnection> FakeStt::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

// pred runs with mutex_ held, so it must look only at the vector passed in; calling connections
// from it would deadlock. It is checked before sleeping and after each signal, and the result is
// false only if it still fails at the timeout.
bool FakeStt::wait_until(const std::function<bool(const std::vector<SttConnection>&)>& pred,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(connections_); });
}

// change runs under the lock and must not call methods that lock too. The index stays valid
// because entries are only appended.
void FakeStt::update(std::size_t index, const std::function<void(SttConnection&)>& change) {
  {
    std::lock_guard lock(mutex_);
    change(connections_[index]);
  }
  changed_.notify_all();
}

void FakeStt::answer_utterances_of(std::string token) {
  std::lock_guard lock(mutex_);
  vad_token_ = std::move(token);
}

void FakeStt::keep_audio(bool keep) {
  std::lock_guard lock(mutex_);
  keep_audio_ = keep;
}

namespace {

// The silence threshold the client asked for, when it leaves committing to voice activity.
std::optional<double> vad_threshold(const SttConnection& c) {
  for (const auto& [key, value] : c.query) {
    if (key != "vad_silence_threshold_secs") continue;
    try {
      return std::stod(value);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// 16-bit PCM at 16 kHz: silence is a frame whose loudness (root mean square) stays below about
// 1 % of full scale; a microphone's noise suppression leaves a little noise in its quiet.
bool silent_pcm(const std::string& pcm) {
  double sum = 0;
  std::size_t samples = 0;
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2, ++samples) {
    // Joins two little-endian bytes; the cast restores the sign, so FF FF gives 65535 and then -1.
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint8_t>(pcm[i]) |
                                                  (static_cast<std::uint8_t>(pcm[i + 1]) << 8));
    sum += static_cast<double>(sample) * sample;
  }
  // Input too short for one sample counts as silent. The limit of 300 is about 0.9 % of 32768.
  return samples == 0 || std::sqrt(sum / static_cast<double>(samples)) < 300.0;
}

// A committed transcript as the client asked for it: with timestamps unless it turned them off.
std::string committed_answer(const SttConnection& c) {
  for (const auto& [key, value] : c.query) {
    if (key == "include_timestamps" && value == "false") {
      return json{{"message_type", "committed_transcript"}, {"text", kDefaultTranscript}}.dump();
    }
  }
  return stt_committed(kDefaultTranscript, 0.0, 1.0);
}

// Commits once per stretch of speech: loud audio arms vad_heard and resets the silence count, and
// enough silence after it commits and disarms. At 32000 bytes a second, a threshold of 0.5 needs
// 16000 silent bytes. Silence before any speech never commits.
void track_voice_activity(SttConnection& c, const std::string& pcm) {
  const auto threshold = vad_threshold(c);
  if (!threshold) return;
  if (!silent_pcm(pcm)) {
    c.vad_heard = true;
    c.vad_silent_bytes = 0;
    return;
  }
  c.vad_silent_bytes += pcm.size();
  if (c.vad_heard && static_cast<double>(c.vad_silent_bytes) >= *threshold * 32000.0) {
    ++c.vad_commits;
    c.vad_heard = false;
  }
}

// The service's own voice activity detection ends a segment at half a second of quiet after
// speech: counted on every connection, answered only where `vad_answers` is set.
constexpr std::uint64_t kQuietAfterSpeechBytes = 16000;  // 0.5 s
// Quiet adds up only during speech, as && skips the addition otherwise. With quiet chunks of 3200
// bytes, the fifth reaches 16000 and ends the utterance. Data too short for one sample is skipped,
// since silent_pcm would call it quiet.
void track_voice(SttConnection& c, const std::string& pcm) {
  if (pcm.size() < 2) return;
  if (!silent_pcm(pcm)) {
    c.in_speech = true;
    c.quiet_bytes = 0;
  } else if (c.in_speech && (c.quiet_bytes += pcm.size()) >= kQuietAfterSpeechBytes) {
    c.in_speech = false;
    ++c.utterances;
  }
}

}  // namespace

void FakeStt::record_message(std::size_t index, const WebSocketSession::Message& message) {
  if (message.binary) return;
  json j = json::parse(message.data, nullptr, false);
  bool keep = true;
  {
    std::lock_guard lock(mutex_);
    keep = keep_audio_;
  }
  update(index, [&](SttConnection& c) {
    const bool audio_chunk = j.is_object() && j.value("message_type", "") == "input_audio_chunk";
    if (audio_chunk && !j.value("commit", false)) {
      auto pcm = decode_base64(j.value("audio_base_64", ""));
      c.audio_bytes += pcm.size();
      track_voice_activity(c, pcm);
      track_voice(c, pcm);
      // With keeping off, byte totals and voice tracking still run, but the chunk leaves no trace
      // in audio, frames or order. SttAwaitAudio counts kept chunks, so a script that uses it
      // needs keeping on.
      if (!keep) return;
      c.audio.push_back(std::move(pcm));
    }
    c.frames.push_back(message.data);
    if (audio_chunk) {
      if (j.value("commit", false)) {
        ++c.commits;
        c.order.push_back("commit");
      } else {
        c.audio_arrivals.push_back(std::chrono::steady_clock::now());
        c.order.push_back("audio");
      }
    } else {
      c.order.push_back("other");
    }
  });
}

void FakeStt::serve(const Request& request, WebSocketSession& session) {
  SttConnection fresh;
  fresh.query = Request::form_fields(request.query);
  for (const auto& [key, value] : fresh.query) {
    // An empty token_ accepts any value. A query without a token field leaves the default of
    // SttConnection in place.
    if (key == "token") fresh.token_accepted = token_.empty() || value == token_;
  }
  {
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : fresh.query) {
      if (key == "token" && !vad_token_.empty() && value == vad_token_) fresh.vad_answers = true;
    }
  }
  std::size_t index = 0;
  std::optional<std::vector<SttStep>> steps;
  {
    std::lock_guard lock(mutex_);
    // The connection is known by its index and not by a reference, as another connection's
    // push_back may move the vector's elements.
    index = connections_.size();
    connections_.push_back(fresh);
    // A copy, so calling script later changes nothing for this connection.
    steps = script_;
  }
  changed_.notify_all();

  // Reads one message into the record; false once the client is gone.
  auto read_one = [&](std::chrono::milliseconds timeout) {
    auto message = session.read(timeout);
    if (message) {
      record_message(index, *message);
      return true;
    }
    // A timeout means the client is only quiet; any other error ends the reading.
    return message.error() == "timeout";
  };
  // Checks the condition before each read, so a step already met passes at once. A read waits 100
  // ms at most, which lets the loop notice the 20 second deadline. False means the deadline passed
  // or the client is gone.
  auto read_until = [&](const std::function<bool(const SttConnection&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      {
        std::lock_guard lock(mutex_);
        if (done(connections_[index])) return true;
      }
      if (!read_one(std::chrono::milliseconds(100))) return false;
    }
    return false;
  };
  auto finish = [&] {
    update(index, [&](SttConnection& c) {
      c.close_code = session.peer_close_code();
      c.finished = true;
    });
  };
  auto drain = [&] {
    while (read_one(std::chrono::milliseconds(200))) {
    }
  };

  if (!fresh.token_accepted) {
    (void)session.write_text(stt_error("auth_error", "invalid token"));
    session.close(1008, "invalid token");
    drain();
    finish();
    return;
  }

  if (!steps) {
    (void)session.write_text(stt_session_started("fake-session"));
    std::size_t answered = 0;
    for (;;) {
      if (!read_one(std::chrono::milliseconds(200))) break;
      std::size_t commits = 0;
      {
        std::lock_guard lock(mutex_);
        const auto& c = connections_[index];
        // Sums the commits that call for an answer: explicit ones, those from the silence
        // threshold the client asked for and, where vad_answers is set, the utterances.
        commits = c.commits + c.vad_commits + (c.vad_answers ? c.utterances : 0);
      }
      // answered carries over between rounds, so each commit is answered once. One message can
      // raise the sum by two, when the same silence completes both a threshold commit and an
      // utterance, and then two answers go out.
      for (; answered < commits; ++answered) (void)session.write_text(committed_answer(fresh));
    }
    finish();
    return;
  }

  for (const auto& step : *steps) {
    if (auto* send = std::get_if<SttSend>(&step)) {
      (void)session.write_text(send->text);
    } else if (auto* binary = std::get_if<SttSendBinary>(&step)) {
      (void)session.write_binary(binary->data);
    } else if (auto* raw = std::get_if<SttSendRaw>(&step)) {
      (void)session.write_raw(raw->bytes);
    } else if (auto* audio = std::get_if<SttAwaitAudio>(&step)) {
      // On failure the break skips the remaining steps and goes on to drain and finish.
      if (!read_until([n = audio->chunks](const SttConnection& c) { return c.audio.size() >= n; })) break;
    } else if (auto* commit = std::get_if<SttAwaitCommit>(&step)) {
      if (!read_until([n = commit->commits](const SttConnection& c) { return c.commits >= n; })) break;
    } else if (auto* close = std::get_if<SttClose>(&step)) {
      session.close(close->code, {});
    } else if (std::holds_alternative<SttDrop>(step)) {
      session.drop();
      finish();
      return;
    } else if (auto* pause = std::get_if<SttPause>(&step)) {
      const auto until = std::chrono::steady_clock::now() + pause->duration;
      while (std::chrono::steady_clock::now() < until) {
        // Messages are read during the pause, so they are recorded as they arrive. The cast rounds
        // down, so the extra millisecond keeps the last wait from becoming a zero timeout: 0.4 ms
        // left gives 0 + 1.
        if (!read_one(std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()) +
                      std::chrono::milliseconds(1))) {
          break;
        }
      }
    }
  }
  drain();
  finish();
}

// ---- StallingWebSocketServer ------------------------------------------------------------

struct StallingWebSocketServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  bool answer_handshake = true;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<std::unique_ptr<ws::stream<tcp::socket>>> held;
  std::size_t handshakes = 0;
  bool stopping = false;

  void accept_loop() {
    for (;;) {
      auto stream = std::make_unique<ws::stream<tcp::socket>>(ioc);
      boost::system::error_code ec;
      acceptor.accept(stream->next_layer(), ec);
      if (ec) return;
      {
        std::lock_guard lock(mutex);
        // Set by the destructor before it wakes the blocking accept, so a connection taken after
        // that ends the loop.
        if (stopping) return;
      }
      if (answer_handshake) {
        stream->accept(ec);
        if (!ec) {
          std::lock_guard lock(mutex);
          ++handshakes;
        }
      }
      std::lock_guard lock(mutex);
      // Asked again because the destructor may have made its shutdown pass during the handshake; a
      // stream added later would miss it.
      if (stopping) return;
      // Holding the stream keeps the connection open with nobody reading, so the client's sends
      // fill the buffers and stall.
      held.push_back(std::move(stream));
    }
  }
};

StallingWebSocketServer::StallingWebSocketServer(bool answer_handshake) : impl_(std::make_unique<Impl>()) {
  impl_->answer_handshake = answer_handshake;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  // Accepted sockets inherit it: a small window makes the client's sends stall quickly.
  impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  // Started last, because the thread reads answer_handshake and uses the acceptor without a lock.
  // It holds a plain pointer to Impl, so the destructor must join it before impl_ goes.
  impl_->thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

StallingWebSocketServer::~StallingWebSocketServer() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    for (auto& stream : impl_->held) {
      boost::system::error_code ec;
      stream->next_layer().shutdown(tcp::socket::shutdown_both, ec);
    }
  }
  // Done with the mutex released, as the loop needs it to read stopping; joining while holding it
  // would deadlock.
  wake_accept(impl_->acceptor.native_handle(), port_);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::size_t StallingWebSocketServer::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

}  // namespace fenlo::fakes
