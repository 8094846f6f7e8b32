/*
 * Plays a diarization service in two steps: a POST answers with a WebSocket address, and each
 * connection made there follows one script. A connection first reserves its record and copies its
 * script, then records frames until the script, the peer or a silent spell ends it. Handler
 * threads and the waiting test share the records and the ended count under one mutex.
 */
#include "fakes/fake_diarization.hpp"

#include <thread>

namespace fenlo::fakes {

std::vector<FakeDiarizationConnection> FakeDiarization::connections() const {
  std::lock_guard lock(mutex_);
  return connections_;
}

bool FakeDiarization::wait_for_ended(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ended_ >= n; });
}

void install_diarization(FakeCloud& cloud, const std::shared_ptr<FakeDiarization>& fake) {
  // Weak, so the routes do not keep the fake alive: once its owners let go, the POST answers 410
  // and a new connection's handler returns at once.
  std::weak_ptr<FakeDiarization> weak = fake;
  cloud.route("POST", "/api/realtime/sessions/{id}/diarization-session", [weak](const Request& request) {
    auto f = weak.lock();
    if (!f) return Response::text("gone", 410);
    nlohmann::json answer = {{"available", f->available}};
    if (f->include_url) {
      auto host = request.header("host").value_or("127.0.0.1");
      answer["url"] = std::string(request.tls ? "wss://" : "ws://") + host + "/diarization/" + request.params.at("id");
    }
    return Response::json(answer);
  });
  cloud.websocket("/diarization/{id}", [weak](const Request&, WebSocketSession& ws) {
    auto f = weak.lock();
    if (!f) return;
    std::size_t index = 0;
    DiarizationConnectionScript script;
    {
      std::lock_guard lock(f->mutex_);
      index = f->connections_.size();
      f->connections_.emplace_back();
      // With two scripts, the fourth connection has index 3 and takes script min(3, 1) = 1.
      script = f->scripts.empty() ? DiarizationConnectionScript{}
                                  : f->scripts[std::min(index, f->scripts.size() - 1)];
    }
    auto record = [&](const WebSocketSession::Message& m) {
      std::lock_guard lock(f->mutex_);
      // Looked up by index for every frame, since another connection's emplace_back may move the
      // vector's elements.
      auto& c = f->connections_[index];
      (m.binary ? c.binary_frames : c.text_frames).push_back(m.data);
      return std::pair{c.binary_frames.size(), m.binary ? std::string() : m.data};
    };
    auto finish = [&] {
      {
        std::lock_guard lock(f->mutex_);
        ++f->ended_;
      }
      f->changed_.notify_all();
    };
    bool sent_events = script.events.empty() && script.after_frames == 0;
    // Returns true when the script has ended the connection, so the caller must finish without
    // reading again.
    auto send_events = [&] {
      for (const auto& e : script.events) (void)ws.write_text(e);
      sent_events = true;
      switch (script.end) {
        case DiarizationConnectionScript::End::close_early:
          ws.close(1000);
          return true;
        case DiarizationConnectionScript::End::drop:
          ws.drop();
          return true;
        case DiarizationConnectionScript::End::stall:
          std::this_thread::sleep_for(std::chrono::seconds(20));
          ws.drop();
          return true;
        default:
          return false;
      }
    };
    // Only a script with no events and after_frames 0 acts here, so its early close or cut needs
    // no frame from the client.
    if (sent_events && send_events()) return finish();
    for (;;) {
      auto message = ws.read(std::chrono::seconds(30));
      if (!message) break;
      auto [frames, text] = record(*message);
      if (!sent_events && frames >= script.after_frames && send_events()) return finish();
      // Compared as exact text, so the same JSON with other spacing is recorded but does not close
      // the connection.
      if (text == R"({"type":"end_of_stream"})" && script.end == DiarizationConnectionScript::End::close_after_end_of_stream) {
        ws.close(1000);
        break;
      }
    }
    finish();
  });
}

}  // namespace fenlo::fakes
