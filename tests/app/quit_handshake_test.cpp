// The quit handshake, driven as the main window's page drives it: the commands go through the
// core's dispatcher with the calling window's label, time through the fake clock.
#include <gtest/gtest.h>

#include <future>

#include "app/quit_module.hpp"
#include "support/fake_core.hpp"
#include "support/log_capture.hpp"
#include "support/waits.hpp"

namespace fenlo::app {
namespace {

using test::eventually;

// Runs handshakes as coroutines on the core's runtime while the test thread plays the page.
// prepare() starts one and returns a future, requested() waits until its request event has been
// sent, and acknowledge() and complete() answer it through the dispatcher. A test waits for
// requested(id) before answering, since the spawned coroutine may not have taken its id yet. Each
// test has its own core, so its ids begin at 1.
class HandshakeTest : public ::testing::Test {
 protected:
  HandshakeTest() { (void)fake.app->create_window({.label = "main", .url = "/"}); }

  // The cast is unchecked: it holds only while the fake core runs on a FakeClock.
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }
  QuitHandshake& handshake() { return fake.core.quit().handshake(); }

  std::future<QuitPreparationResult> prepare(QuitPreparation record = kUserQuit) {
    // Shared with the coroutine, which sets the value after this function has returned.
    auto promise = std::make_shared<std::promise<QuitPreparationResult>>();
    auto future = promise->get_future();
    // The lambda captures nothing and takes all it needs as parameters, which are kept in the
    // coroutine frame. Captures would live in the lambda object, which is gone before the
    // coroutine finishes.
    fake.core.runtime().spawn(
        [](QuitHandshake& h, QuitPreparation r, std::shared_ptr<std::promise<QuitPreparationResult>> p)
            -> boost::asio::awaitable<void> { p->set_value(co_await h.prepare_frontend_for_quit(r)); }(
            handshake(), record, promise));
    return future;
  }

  // A command from the page of window `label`, through the dispatcher.
  Result<desktop::json> call_from(std::string label, std::string command, desktop::json payload) {
    // Shared so that a reply arriving after the wait below has given up still finds a live
    // promise.
    auto reply = std::make_shared<std::promise<Result<desktop::json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = std::move(label),
                                   .reply = desktop::Reply(command, [reply](Result<desktop::json> r) {
                                     reply->set_value(std::move(r));
                                   })};
    EXPECT_TRUE(fake.core.dispatch_command(request));
    // A command left unanswered becomes an error result, so the test fails instead of hanging.
    if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("no answer");
    return answer.get();
  }
  Result<desktop::json> acknowledge(std::uint64_t id, std::string label = "main") {
    return call_from(std::move(label), "acknowledge_app_quit", {{"requestId", id}});
  }
  Result<desktop::json> complete(std::uint64_t id, bool ready, std::string label = "main") {
    return call_from(std::move(label), "complete_app_quit", {{"requestId", id}, {"ready", ready}});
  }

  // Ids in the order they were sent; the payload of these events is the bare number.
  std::vector<std::uint64_t> ids_of(std::string_view event) const {
    std::vector<std::uint64_t> ids;
    for (const auto& e : fake.app->events()) {
      if (e.event == event) {
        EXPECT_EQ(e.target, "*") << "sent to every window";
        ids.push_back(e.payload.get<std::uint64_t>());
      }
    }
    return ids;
  }
  // Exactly one event must carry the id: a request sent twice keeps this false until the wait runs
  // out.
  bool requested(std::uint64_t id) {
    return eventually([&] { return std::ranges::count(ids_of(kQuitRequestedEvent), id) == 1; });
  }
  static bool ready(std::future<QuitPreparationResult>& f) {
    return f.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  // Declared before the core, so it is built first and destroyed last and is there for the core's
  // whole life.
  test::LogCapture log{"fenlo_lib::app_quit"};
  test::FakeCore fake;
};

TEST_F(HandshakeTest, AnswersOfThePageDecideTheOutcome) {
  struct Case {
    const char* name;
    bool acknowledge_first;
    bool ready;
    QuitPreparationOutcome outcome;
  };
  const Case cases[] = {
      {"acknowledged, then ready", true, true, QuitPreparationOutcome::Ready},
      {"completed without acknowledging", false, true, QuitPreparationOutcome::Ready},
      {"acknowledged, then not ready", true, false, QuitPreparationOutcome::NotReady},
  };
  // The cases share one core, so their ids run 1, 2, 3.
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Events pile up over the cases, so each case compares with the count before it: the first two
    // add none, the third adds one.
    auto before_cancelled = ids_of(kQuitCancelledEvent).size();
    auto result = prepare();
    ++id;
    ASSERT_TRUE(requested(id));
    if (c.acknowledge_first) EXPECT_EQ(*acknowledge(id), nullptr);
    EXPECT_EQ(*complete(id, c.ready), nullptr);
    ASSERT_TRUE(ready(result));
    auto answer = result.get();
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.request_id, id) << "ids start at 1 and grow by one";
    EXPECT_EQ(ids_of(kQuitCancelledEvent).size() - before_cancelled, c.ready ? 0u : 1u);
    EXPECT_FALSE(handshake().pending_request());
    EXPECT_EQ(complete(id, true).error(), kQuitRequestExpired) << "a second completion";
  }
  EXPECT_FALSE(log.contains("did not complete")) << "only a missing answer is logged";
}

TEST_F(HandshakeTest, NoAcknowledgementInTimeIsNoAnswer) {
  auto result = prepare();
  ASSERT_TRUE(requested(1));
  // The timer must be sleeping before time moves. An advance made earlier would not count towards
  // its wait, which would then never run out.
  ASSERT_TRUE(clock().wait_for_sleepers(1, std::chrono::seconds(30)));  // the acknowledgement's wait
  clock().advance(std::chrono::seconds(5));
  ASSERT_TRUE(ready(result));
  EXPECT_EQ(result.get().outcome, QuitPreparationOutcome::NoAnswer);
  EXPECT_EQ(ids_of(kQuitCancelledEvent), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(log.contains("warning [quit] frontend did not complete quit preparation (acknowledged=false)"));
  EXPECT_EQ(acknowledge(1).error(), kQuitRequestExpired) << "a late acknowledgement";
}

TEST_F(HandshakeTest, AcknowledgedWithoutCompletionIsNoAnswerAfterTheCompletionTimeout) {
  auto result = prepare();
  ASSERT_TRUE(requested(1));
  EXPECT_EQ(*acknowledge(1), nullptr);
  EXPECT_EQ(*acknowledge(1), nullptr) << "a repeated acknowledgement is accepted";
  // Only the completion's wait is left: time moves a second at a time until it gives up, which
  // it may not do before 120 s from the acknowledgement.
  std::chrono::seconds advanced{0};
  // The ten minutes of fake time only stop the loop if the handshake never gives up.
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready && advanced < std::chrono::minutes(10)) {
    (void)clock().wait_for_sleepers(1, std::chrono::milliseconds(200));
    clock().advance(std::chrono::seconds(1));
    ++advanced;
  }
  ASSERT_TRUE(ready(result));
  // Only a lower bound: seconds advanced before the completion's timer starts are counted too, so
  // the total may exceed 120, but giving up after 119 fails.
  EXPECT_GE(advanced, std::chrono::seconds(120));
  EXPECT_EQ(result.get().outcome, QuitPreparationOutcome::NoAnswer);
  EXPECT_EQ(ids_of(kQuitCancelledEvent), std::vector<std::uint64_t>{1});
  EXPECT_TRUE(log.contains("warning [quit] frontend did not complete quit preparation (acknowledged=true)"));
  EXPECT_EQ(complete(1, true).error(), kQuitRequestExpired);
}

TEST_F(HandshakeTest, WithoutAMainWindowItIsReadyAtOnceAndSendsNothing) {
  fake.app->window("main")->destroy();
  for (std::uint64_t id : {1u, 2u}) {
    auto result = prepare();
    ASSERT_TRUE(ready(result));
    auto answer = result.get();
    EXPECT_EQ(answer.outcome, QuitPreparationOutcome::Ready);
    EXPECT_EQ(answer.request_id, id) << "a handshake without a window still takes an id";
  }
  EXPECT_TRUE(fake.app->events().empty());
  // 2 is the id taken last, so the silence comes from the missing window.
  handshake().cancel_app_quit(2);
  EXPECT_TRUE(fake.app->events().empty()) << "nobody to tell";
}

TEST_F(HandshakeTest, OnlyMainMayAnswerAndOnlyForTheRequestInTheSlot) {
  auto result = prepare();
  ASSERT_TRUE(requested(1));
  // "Main" differs from the accepted label only in case, so the comparison has to be exact.
  for (std::string label : {"tray-popup", "meeting-overlay", "Main"}) {
    SCOPED_TRACE(label);
    // Id 1 is the pending one, so the label alone causes these refusals.
    EXPECT_EQ(acknowledge(1, label).error(), kOnlyMainAcknowledges);
    EXPECT_EQ(complete(1, true, label).error(), kOnlyMainCompletes);
  }
  EXPECT_EQ(acknowledge(2).error(), kQuitRequestExpired) << "never issued";
  // Ids start at 1, so 0 can never match a request.
  EXPECT_EQ(complete(0, true).error(), kQuitRequestExpired);
  EXPECT_EQ(handshake().pending_request(), 1u) << "refusals change nothing";
  EXPECT_EQ(*complete(1, true), nullptr);
  ASSERT_TRUE(ready(result));
  EXPECT_EQ(result.get().outcome, QuitPreparationOutcome::Ready);
}

TEST_F(HandshakeTest, ASecondHandshakeReplacesTheFirstAndStaysAnswerable) {
  auto first = prepare(kUserQuit);
  ASSERT_TRUE(requested(1));
  ASSERT_EQ(*acknowledge(1), nullptr);
  auto second = prepare(kSessionEnd);
  ASSERT_TRUE(requested(2));
  // The clock has not moved, so the first wait cannot have timed out: the second request ended it.
  ASSERT_TRUE(ready(first)) << "the replaced waiter ends at once";
  EXPECT_EQ(first.get().outcome, QuitPreparationOutcome::NoAnswer);
  EXPECT_EQ(ids_of(kQuitCancelledEvent), std::vector<std::uint64_t>{1}) << "with its own id";
  // Checked after the first waiter has finished, when clearing the slot without comparing ids
  // would already have removed request 2.
  EXPECT_EQ(handshake().pending_request(), 2u) << "the first waiter left the second request in the slot";
  EXPECT_EQ(acknowledge(1).error(), kQuitRequestExpired);
  EXPECT_EQ(*acknowledge(2), nullptr);
  EXPECT_EQ(*complete(2, true), nullptr);
  ASSERT_TRUE(ready(second));
  auto answer = second.get();
  EXPECT_EQ(answer.outcome, QuitPreparationOutcome::Ready);
  EXPECT_EQ(answer.request_id, 2u);
}

}  // namespace
}  // namespace fenlo::app
