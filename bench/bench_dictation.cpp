// Dictation overhead from key release to text injected: the program's `Core` built over the
// headless app, a fake microphone and the fake platform, with the
// fake cloud minting the token, transcribing and answering the smart request at once. The time is
// taken from the release to the paste keystroke reaching the platform; "beyond_waits_ms" is that
// time minus the waits the release path prescribes: the 500 ms left for the last transcript, and
// the recorder's stop waiting for its thread, which looks at its stop flag every 50 ms
// ("recorder_stop_wait_ms", measured on the recorder's clock).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "dictation/app.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/fake_stt.hpp"
#include "support/fake_core.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr const char* kSttToken = "bench-stt-token";

// The recorder's clock: counts the time its stop spends waiting for the recording thread (the
// stop's 20 ms steps), which the thread's 50 ms stop-flag poll prescribes.
class StopWaitClock final : public fenlo::Clock {
 public:
  Instant now() override { return inner_.now(); }
  WallTime wall_now() override { return inner_.wall_now(); }
  void sleep_for(Duration d) override {
    const auto start = inner_.now();
    inner_.sleep_for(d);
    if (d == std::chrono::milliseconds(20)) waited_ += (inner_.now() - start).count();
  }
  Duration take_waited() { return Duration(waited_.exchange(0)); }

 private:
  fenlo::SystemClock inner_;
  std::atomic<Duration::rep> waited_{0};
};

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Steady::now() + limit;
  while (!pred()) {
    if (Steady::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The fake cloud, started before the core that is pointed at it.
struct Cloud {
  fenlo::fakes::FakeCloud cloud;
  std::shared_ptr<fenlo::fakes::FakeStt> stt;
  Cloud() {
    (void)cloud.start();
    stt = fenlo::fakes::FakeStt::install(cloud, kSttToken);
    cloud.route("POST", "/api/dictaphone/token", [](const fenlo::fakes::Request&) {
      return fenlo::fakes::Response::json({{"token", kSttToken}});
    });
    cloud.route("POST", "/api/dictaphone/smart", [](const fenlo::fakes::Request& request) {
      auto body = nlohmann::json::parse(request.body, nullptr, false);
      return fenlo::fakes::Response::json(
          {{"intent", "dictate"}, {"result_text", body.is_object() ? body.value("transcribed_text", "") : ""}});
    });
  }
};

struct Bench : Cloud {
  std::shared_ptr<StopWaitClock> recorder_clock = std::make_shared<StopWaitClock>();
  fenlo::test::FakeCore fake{{.clock = std::make_shared<fenlo::SystemClock>(),
                              .audio_clock = recorder_clock,
                              .scribe = *fenlo::stt::ScribeEndpoint::plain(
                                  "127.0.0.1:" + std::to_string(cloud.port()))}};
  fenlo::Core& core = fake.core;
  fenlo::audio::AudioRecorder& recorder = core.recorder();
  fenlo::dictation::Dictation* dictation = core.dictation();
  std::shared_ptr<fenlo::platform::fake::AudioDevice> mic = std::make_shared<fenlo::platform::fake::AudioDevice>("Mic");
  std::mutex paste_mutex;
  std::optional<Steady::time_point> pasted_at;
  std::vector<float> speech = std::vector<float>(48000);  // one second at the device's rate

  Bench() {
    core.api().set_api_base_url(cloud.http_url());
    fenlo::api::set_fenlo_session_token(core.api(), core.history(), fenlo::fakes::make_account_token(fenlo::fakes::FakeAccount{}));
    fake.audio_host->set_input_devices({mic});
    fake.audio_host->set_default_input(mic);
    fake.app->run(nullptr);
    for (std::size_t i = 0; i < speech.size(); ++i) speech[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
    fake.platform.on_send = [this](std::span<const fenlo::platform::KeyEvent> keys) {
      for (const auto& key : keys) {
        if (key.vk == fenlo::platform::vk::kV && !key.up) {
          std::lock_guard lock(paste_mutex);
          pasted_at = Steady::now();
        }
      }
    };
  }

  ~Bench() {
    core.stop();
    cloud.stop();
  }

  struct Timing {
    std::chrono::nanoseconds elapsed;
    std::chrono::nanoseconds recorder_stop_wait;
  };
  // One dictation; the release-to-paste time, or none when it did not paste.
  std::optional<Timing> dictate_once() {
    {
      std::lock_guard lock(paste_mutex);
      pasted_at.reset();
    }
    auto& controller = dictation->controller();
    const auto pressed = Steady::now();
    if (!controller.start_dictation()) return std::nullopt;
    if (!eventually([&] { return dictation->stream().status() == fenlo::stt::StreamStatus::Active; })) {
      return std::nullopt;
    }
    if (!eventually([&] { return mic->is_playing(); })) return std::nullopt;
    mic->deliver(std::span<const float>(speech));
    if (!eventually([&] { return recorder.get_recorded_len_16k() >= 16000; })) {
      return std::nullopt;
    }
    // Held longer than a tap.
    std::this_thread::sleep_until(pressed + 400ms);
    (void)recorder_clock->take_waited();
    const auto released = Steady::now();
    auto done = boost::asio::co_spawn(core.runtime().executor(), controller.stop_dictation(), boost::asio::use_future);
    if (done.wait_for(20s) != std::future_status::ready) return std::nullopt;
    auto result = done.get();
    fake.app->run_pending();
    std::lock_guard lock(paste_mutex);
    if (!result || !result->injected || !pasted_at) return std::nullopt;
    return Timing{*pasted_at - released,
                  std::chrono::duration_cast<std::chrono::nanoseconds>(recorder_clock->take_waited())};
  }
};

void BM_ReleaseToInjected(benchmark::State& state) {
  Bench bench;
  const auto last_transcript_wait = bench.dictation->limits().last_transcript_wait;
  double beyond_ms = 0;
  double stop_wait_ms = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    auto timing = bench.dictate_once();
    if (!timing) {
      state.SkipWithError("the dictation did not type its text");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(timing->elapsed).count());
    beyond_ms += std::chrono::duration<double, std::milli>(timing->elapsed - last_transcript_wait -
                                                          timing->recorder_stop_wait)
                     .count();
    stop_wait_ms += std::chrono::duration<double, std::milli>(timing->recorder_stop_wait).count();
    ++runs;
  }
  if (runs > 0) {
    state.counters["beyond_waits_ms"] = beyond_ms / static_cast<double>(runs);
    state.counters["recorder_stop_wait_ms"] = stop_wait_ms / static_cast<double>(runs);
  }
  state.counters["goal_ms"] = 20;
}
BENCHMARK(BM_ReleaseToInjected)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
