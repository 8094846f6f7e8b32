// The app's core pointed at the fake cloud's update channels over HTTPS (the test CA trusted),
// with a verification key made for the test and a fake installer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "fakes/fake_cloud.hpp"
#include "fakes/fake_updates.hpp"
#include "dictation/module.hpp"
#include "meeting/recording/module.hpp"
#include "support/fake_core.hpp"
#include "support/temp_dir.hpp"
#include "updates/module.hpp"
#include "updates/signature.hpp"

namespace fenlo::updates {

inline constexpr const char* kStable = "stable-windows";
inline constexpr const char* kInternal = "internal-windows";

class UpdateFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(cloud.start().has_value());
    feed = fakes::FakeUpdateFeed::install(cloud, cloud.https_url());
    auto made = fakes::ReleaseSigner::create(keys.path());
    ASSERT_TRUE(made.has_value()) << made.error();
    signer.emplace(std::move(*made));
    make_core();
  }
  // A new core (and so an empty update store) on the same channels.
  virtual void make_core() {
    fake.reset();
    fake = std::make_unique<test::FakeCore>(test::FakeCoreOptions{
        .updates = {.endpoint_template = cloud.https_url() + "/channels/{{target}}/{{arch}}.json",
                    .pubkey = signer->configured_pubkey(),
                    .ca_file = cloud.ca_file()}});
  }
  void TearDown() override {
    feed->release_packages();
    cloud.stop();
  }

  // Publishes `version` for `target`, signed for that release.
  void publish(const std::string& target, const std::string& version, const std::string& package,
               bool announce_size = true) {
    auto sig = signer->sign(package, trusted_comment_of({version, target}));
    ASSERT_TRUE(sig.has_value());
    feed->publish(target, {version, package, *sig, announce_size});
  }

  Result<desktop::json> call_from(const std::string& window, const std::string& command, desktop::json payload) {
    auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = window,
                                   .reply = desktop::Reply(command, [reply](Result<desktop::json> r) {
                                     reply->set_value(std::move(r));
                                   })};
    if (!fake->core.dispatch_command(request)) return fail("no such command: " + command);
    // This thread is the headless app's main thread: window queries of the command wait here.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answer.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      fake->app->run_pending();
      if (while_waiting) while_waiting();
      if (std::chrono::steady_clock::now() > deadline) return fail("no answer: " + command);
    }
    return answer.get();
  }
  Result<desktop::json> download(const std::string& target) {
    return call_from("main", "download_app_update", {{"target", target}});
  }
  std::future<Result<desktop::json>> download_async(const std::string& target) {
    return std::async(std::launch::async, [this, target] { return download(target); });
  }
  std::vector<desktop::json> progress_events() const {
    std::vector<desktop::json> out;
    for (const auto& e : fake->app->events()) {
      if (e.event == kAppUpdateProgressEvent) out.push_back(e.payload);
    }
    return out;
  }
  Updates& store() { return fake->core.updates().updates(); }
  std::size_t package_requests() const {
    std::size_t n = 0;
    for (const auto& r : cloud.requests()) n += r.path.starts_with("/packages/") ? 1 : 0;
    return n;
  }

  // Plays the pages while a command runs (on this thread, between main-thread tasks).
  std::function<void()> while_waiting;
  fakes::FakeCloud cloud;
  std::shared_ptr<fakes::FakeUpdateFeed> feed;
  test::TempDir keys;
  std::optional<fakes::ReleaseSigner> signer;
  std::unique_ptr<test::FakeCore> fake;
};

}  // namespace fenlo::updates
