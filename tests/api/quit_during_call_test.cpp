// Quit while the web interface's proxied calls wait on a slow service: the stop ends the
// transfers in flight, so nothing a call still uses is freed under it.
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_cloud.hpp"
#include "fakes/held_route.hpp"
#include "support/fake_core.hpp"

namespace fenlo {
namespace {

using namespace std::chrono_literals;

using fakes::HeldRoute;

TEST(QuitDuringCall, StoppingTheCoreEndsProxiedCallsInFlightOnBothConnectionKinds) {
  HeldRoute held;
  fakes::FakeCloud cloud;
  cloud.route("GET", "/api/slow", [&held](const fakes::Request&) { return held.hold(); });
  ASSERT_TRUE(cloud.start());

  std::vector<std::future<Result<desktop::json>>> replies;
  {
    // Real time: the runtime's bound at quit is what a call that is not stopped would outlive.
    test::FakeCore fake({.clock = std::make_shared<SystemClock>(), .test_service_origin = cloud.http_url()});
    fake.app->run(nullptr);
    for (bool fresh : {false, true}) {
      auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
      replies.push_back(reply->get_future());
      desktop::InvokeRequest request{
          .command = "proxy_api_request",
          .payload = desktop::json{{"method", "GET"}, {"path", "/slow"}, {"baseUrl", cloud.http_url()},
                                   {"freshConnection", fresh}},
          .window_label = "main",
          .reply = desktop::Reply("proxy_api_request",
                                  [reply](Result<desktop::json> r) { reply->set_value(std::move(r)); })};
      ASSERT_TRUE(fake.core.dispatch_command(request));
    }
    ASSERT_TRUE(held.wait_for_waiting(2));
    fake.core.stop();
    // The calls ended with the stop, while the service still holds them.
    for (auto& reply : replies) {
      EXPECT_EQ(reply.wait_for(0s), std::future_status::ready) << "a call outlived the stop";
    }
  }
  // The core and its clients are gone: a transfer still running would go on over freed memory.
  held.let_go();
  for (auto& reply : replies) {
    ASSERT_EQ(reply.wait_for(30s), std::future_status::ready);
    auto answered = reply.get();
    EXPECT_FALSE(answered.has_value()) << "a call stopped at quit reported an answer";
  }
  cloud.stop();
}

}  // namespace
}  // namespace fenlo
