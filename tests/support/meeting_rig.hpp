// A meeting recording on real parts, for one test: a private PulseAudio (speech into the virtual
// microphone, other sounds into the speakers), the fake cloud in process on 127.0.0.1 (the
// realtime-session calls, speech-to-text, speaker separation, the token and transcript calls) and
// the real `Core` with the Linux sound server, driven through its commands as the pages drive it.
// Without the private PulseAudio the core captures from the fake sound server instead, whose
// microphone the test feeds itself, faster than real time where it likes.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audio/pulse_server.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_diarization.hpp"
#include "fakes/fake_realtime.hpp"
#include "fakes/fake_stt.hpp"
#include "meeting/capture/stats.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"
#include "support/waits.hpp"

namespace fenlo::test {

struct MeetingRigOptions {
  // Makes the core's sound server for the private PulseAudio's address (the Linux backend; the
  // rig leaves linking it to the tests that use it). None: no PulseAudio, the fake sound server,
  // whose microphone the test feeds.
  std::function<std::shared_ptr<platform::Host>(const std::string& server)> pulse_host;
};

class MeetingRig {
 public:
  // The ids the fake service gives the recording's live session.
  static constexpr const char* kRealtimeId = "rt-e2e";
  static constexpr const char* kMeetingId = "mtge2e42";
  static constexpr const char* kNotebookId = "nb-e2e";

  explicit MeetingRig(MeetingRigOptions options = {}) {
    if (options.pulse_host) {
      pulse = std::make_unique<fenlo::testing::PulseServer>();
      if (!pulse->ready()) return;
    }
    cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token", [this](const fakes::Request&) {
      if (refuse_tokens.load()) return fakes::Response::json({{"error", "unavailable"}}, 503);
      ++tokens_minted;
      return fakes::Response::json({{"token", "stt-token"}});
    });
    cloud.route("POST", "/api/realtime/sessions/{id}/transcript", [this](const fakes::Request& r) {
      std::lock_guard lock(mutex_);
      transcript_posts_.push_back(nlohmann::json::parse(r.body, nullptr, false));
      return fakes::Response::json(nlohmann::json::object());
    });
    cloud.route("POST", "/api/realtime/sessions/{id}/heartbeat",
                [](const fakes::Request&) { return fakes::Response::json(nlohmann::json::object()); });
    if (!cloud.start()) return;
    realtime = fakes::FakeRealtime::install(cloud);
    realtime->set_next_session(kRealtimeId, kMeetingId, kNotebookId);
    stt = fakes::FakeStt::install(cloud, "stt-token");
    diarization = std::make_shared<fakes::FakeDiarization>();
    fakes::install_diarization(cloud, diarization);
    me.backend_public_url = cloud.http_url();
    auto scribe = stt::ScribeEndpoint::plain(fmt::format("127.0.0.1:{}", cloud.port()));
    if (!scribe) return;
    core = std::make_unique<FakeCore>(FakeCoreOptions{
        .clock = clock,
        .scribe = *scribe,
        .sound_server = pulse ? options.pulse_host(pulse->server()) : nullptr,
    });
    core->core.api().set_api_base_url(cloud.http_url());
    ready_ = true;
  }

  ~MeetingRig() { core.reset(); }
  MeetingRig(const MeetingRig&) = delete;
  MeetingRig& operator=(const MeetingRig&) = delete;

  bool ready() const { return ready_; }

  // start_meeting_recording as the meeting page sends it; with a folder the recording is live.
  Result<desktop::json> start(std::string title, bool live = true, bool system_audio = true) {
    desktop::json args{{"token", fakes::make_account_token(me)}, {"apiVersion", "2"}, {"title", std::move(title)}};
    if (live) args["folderPrefix"] = "/team";
    if (!system_audio) args["recordSystemAudio"] = false;
    return core->call("start_meeting_recording", args);
  }
  // stop_meeting_recording as the page sends it: the speech-to-text commit, its 2 s pause, the
  // close and the drain of the last batches all come before the answer.
  Result<desktop::json> stop(const std::string& session_id) {
    return core->call("stop_meeting_recording", {{"sessionId", session_id}}, std::chrono::seconds(90));
  }

  // Waits until the running capture hears the microphone (and the speakers when `system`), so
  // that a sound played from then on is recorded whole.
  bool wait_until_capturing(bool system = true) {
    return eventually([&] {
      auto& slot = core->core.recording().active_capture();
      std::lock_guard lock(slot.mutex);
      if (!slot.active || !slot.active->capture) return false;
      auto& stats = *slot.active->capture;
      std::scoped_lock both(stats.mic_mutex, stats.system_mutex);
      return stats.mic_last_data.has_value() && (!system || stats.system_state == meeting::capture::CaptureSourceState::Ready);
    }, std::chrono::seconds(30));
  }

  std::filesystem::path recording_dir(const std::string& session_id) {
    auto dir = core->core.recording().store().recording_session_dir(session_id);
    return dir ? *dir : std::filesystem::path{};
  }

  // A sine sweep, 48 kHz stereo at 0.3 of full scale, for the speakers.
  std::filesystem::path sweep(const char* seconds, const char* range = "300-2500") {
    const auto wav = pulse->dir() / "sweep.wav";
    const auto cmd = fmt::format("sox -n -r 48000 -c 2 -b 16 {} synth {} sine {} vol 0.3", wav.string(), seconds, range);
    return std::system(cmd.c_str()) == 0 ? wav : std::filesystem::path{};
  }

  // The events of one name sent to the windows so far, in order.
  std::vector<desktop::json> events(std::string_view name) const {
    std::vector<desktop::json> out;
    for (const auto& e : core->app->events()) {
      if (e.event == name) out.push_back(e.payload);
    }
    return out;
  }

  // The segments of the last transcript state the pages got.
  desktop::json last_segments() const {
    const auto states = events("meeting-transcript-state");
    return states.empty() ? desktop::json::array() : states.back().at("segments");
  }

  // What the fake service holds for the live session: its chunks in order, or empty when a
  // chunk is missing.
  std::string reassembled_batches() const {
    std::string all;
    std::uint32_t expected = 0;
    for (const auto& [index, pcm] : realtime->chunks(kRealtimeId)) {
      if (index != expected++) return {};
      all += pcm;
    }
    return all;
  }
  // Everything one speech-to-text connection received, as one PCM string.
  std::string stt_audio(std::size_t connection) const {
    std::string all;
    const auto connections = stt->connections();
    if (connection >= connections.size()) return all;
    for (const auto& piece : connections[connection].audio) all += piece;
    return all;
  }

  std::vector<nlohmann::json> transcript_posts() const {
    std::lock_guard lock(mutex_);
    return transcript_posts_;
  }

  std::unique_ptr<fenlo::testing::PulseServer> pulse;
  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeRealtime> realtime;
  std::shared_ptr<fakes::FakeStt> stt;
  std::shared_ptr<fakes::FakeDiarization> diarization;
  std::atomic<int> tokens_minted{0};
  // While set, the speech-to-text token call answers 503: no connection can be made.
  std::atomic<bool> refuse_tokens{false};
  fakes::FakeAccount me;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  std::unique_ptr<FakeCore> core;

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> transcript_posts_;
  bool ready_ = false;
};

// The times of the segments the pages got last, in order: each begins where the one before ended
// or later, and ends after it begins.
inline void expect_continuous(const desktop::json& segments) {
  double end = 0.0;
  for (const auto& s : segments) {
    EXPECT_GE(s.at("start").get<double>(), end) << segments.dump();
    EXPECT_GT(s.at("end").get<double>(), s.at("start").get<double>()) << segments.dump();
    end = s.at("end").get<double>();
  }
}

// The 16-bit samples of a WAV file as written, little-endian bytes as the service receives them;
// empty when the file cannot be read or is not 16 kHz mono.
inline std::string wav_pcm_bytes(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::string bytes;
  if (info.samplerate == 16000 && info.channels == 1) {
    std::vector<std::int16_t> samples(static_cast<std::size_t>(info.frames));
    sf_readf_short(f, samples.data(), info.frames);
    for (std::int16_t s : samples) {
      const auto u = static_cast<std::uint16_t>(s);
      bytes.push_back(static_cast<char>(u & 0xff));
      bytes.push_back(static_cast<char>(u >> 8));
    }
  }
  sf_close(f);
  return bytes;
}

}  // namespace fenlo::test
