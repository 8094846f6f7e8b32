// The dictation's microphone opens while the web interface's proxied calls wait on a slow
// service: the calls hold every thread they may have, and the press still gets its device.
#include <gtest/gtest.h>

#include <future>

#include "dictation/app.hpp"
#include "fakes/fake_cloud.hpp"
#include "fakes/held_route.hpp"
#include "support/fake_core.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

using fakes::HeldRoute;

TEST(MicrophoneBehindCalls, APressOpensTheMicrophoneWhileProxiedCallsWaitOnTheService) {
  // More calls than any pool of the runtime has threads.
  constexpr int kCalls = 12;
  HeldRoute held;
  fakes::FakeCloud cloud;
  cloud.route("GET", "/api/slow", [&held](const fakes::Request&) { return held.hold(); });
  ASSERT_TRUE(cloud.start());

  std::vector<std::future<Result<desktop::json>>> replies;
  {
    test::FakeCore fake({.clock = std::make_shared<SystemClock>(), .test_service_origin = cloud.http_url()});
    auto mic = std::make_shared<platform::fake::AudioDevice>("Mic");
    fake.audio_host->set_input_devices({mic});
    fake.audio_host->set_default_input(mic);
    fake.app->run(nullptr);

    for (int i = 0; i < kCalls; ++i) {
      auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
      replies.push_back(reply->get_future());
      desktop::InvokeRequest request{
          .command = "proxy_api_request",
          .payload = desktop::json{{"method", "GET"}, {"path", "/slow"}, {"baseUrl", cloud.http_url()}},
          .window_label = "main",
          .reply = desktop::Reply("proxy_api_request",
                                  [reply](Result<desktop::json> r) { reply->set_value(std::move(r)); })};
      ASSERT_TRUE(fake.core.dispatch_command(request));
    }
    // The calls hold their threads at the service.
    ASSERT_TRUE(held.wait_for_waiting(8));

    auto& controller = fake.core.dictation()->controller();
    controller.on_ctrl_win_pressed();
    const bool opened = test::eventually([&] { return mic->streams_built() >= 1; }, 20s);
    held.let_go();
    EXPECT_TRUE(opened) << "the microphone waited for the service's answers";
    for (auto& reply : replies) {
      ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
      auto answered = reply.get();
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(answered->at("status"), 200);
    }
    controller.cancel_dictation();
  }
  cloud.stop();
}

}  // namespace
}  // namespace fenlo::dictation
