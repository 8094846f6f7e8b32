// The live-session record: finding it by id, the once-only rejection, the sign-in pause and the
// wake-up signals.
#include "meeting/live/session.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "fakes/fake_auth.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::meeting {
namespace {

constexpr std::string_view kRejectedLine = "[realtime] backend rejected the live recording; it will upload after sign-in";

std::size_t count_lines(const fenlo::test::LogCapture& log, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : log.lines()) n += line.find(text) != std::string::npos;
  return n;
}

// One live session with its account, client and store. Members are built in the order they are
// declared, so clock and writer must stand before the store that is given them, and connection and
// me before the client made from them.
struct LiveFixture {
  explicit LiveFixture(std::optional<std::filesystem::path> data) : store(std::move(data), writer, clock) {
    auto built = api::build_api_client(connection, fakes::make_account_token(me), "v1");
    EXPECT_TRUE(built);
    api = std::make_shared<api::ApiClient>(std::move(*built));
    api->owner = test::owner_of(me);
    live = std::make_shared<live::LiveSession>(
        live::LiveSessionStart{.session_id = make_recording_session_id(clock.wall_now()), .api = api}, clock.now());
  }

  FakeClock clock;
  persist::FileWriter writer;
  store::RecordingStore store;
  api::ApiConnection connection;
  fakes::FakeAccount me;
  std::shared_ptr<api::ApiClient> api;
  std::shared_ptr<live::LiveSession> live;
};

TEST(LiveSession, FoundOnlyByItsExactId) {
  LiveFixture f(std::nullopt);
  live::LiveSessionSlot slot;
  slot.put(f.live);
  std::string other_id = f.live->session_id;
  // Changes just the last character, to 1 if it was 0 and otherwise to 0, so the id keeps its
  // length and is sure to differ.
  other_id.back() = other_id.back() == '0' ? '1' : '0';
  EXPECT_EQ(slot.find_live_session(other_id), nullptr);
  EXPECT_EQ(slot.take(other_id), nullptr);
  EXPECT_EQ(slot.find_live_session(f.live->session_id), f.live) << "the slot is as it was";
  EXPECT_EQ(slot.take(f.live->session_id), f.live);
  EXPECT_EQ(slot.find_live_session(f.live->session_id), nullptr);
}

TEST(LiveSession, RejectedOnceUnderManyThreads) {
  test::TempDir data;
  LiveFixture f(data.path());
  ASSERT_TRUE(f.store.create_recording({.session_id = f.live->session_id, .started_at = f.clock.wall_now()}, std::nullopt));
  fenlo::test::LogCapture log(live::kCommandsTarget);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the threads run. Four threads take
    // each path, and both paths must share one guard, or the line would be logged twice.
    threads.emplace_back([&, i] {
      if (i % 2) {
        live::remember_rejected_token(*f.live, f.store);
      } else {
        live::mark_live_recording_rejected(*f.live, f.store);  // the 404 path
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(count_lines(log, kRejectedLine), 1u);
  EXPECT_TRUE(f.store.has_automatic_upload_marker(f.live->session_id));
  EXPECT_TRUE(live::is_awaiting_sign_in(*f.live));
}

TEST(LiveSession, MarkerFailureIsLoggedAndNotRetried) {
  LiveFixture f(std::nullopt);  // no data folder: the marker cannot be written
  fenlo::test::LogCapture log(live::kCommandsTarget);
  live::mark_live_recording_rejected(*f.live, f.store);
  // rejected is set even though the marker failed, so this second call neither tries nor logs
  // again.
  live::mark_live_recording_rejected(*f.live, f.store);
  EXPECT_EQ(count_lines(log, "[meeting] could not save automatic recovery marker: "), 1u);
  EXPECT_TRUE(f.live->rejected);
}

// A rejected session waits until the connection holds a different token of the same account. The
// same token again, no token or another account leaves it waiting. Being signed out without a
// rejection does not start a wait.
TEST(LiveSession, SignInPauseAndResume) {
  fakes::FakeAccount other;
  other.user_id += 1;
  // Built by hand so that its text differs from the token the client holds while the account stays
  // the same.
  const std::string same_account_new_token =
      fakes::make_fake_token({{"sub", "fake-user"}, {"user_id", 42}, {"workspace_id", 7}, {"tenant_id", "tenant-fake"},
                              {"backend_public_url", "https://backend.fake.test"}, {"iat", 2}});
  struct Case {
    const char* name;
    bool rejected;
    std::optional<std::string> signed_in;  // the connection's token after the 401
    bool awaiting;
    bool resumes;
  };
  const Case cases[] = {
      {"nothing rejected", false, std::nullopt, false, false},
      {"same token handed over again", true, fakes::make_account_token(fakes::FakeAccount{}), true, false},
      {"signed out", true, std::nullopt, true, false},
      {"another account signed in", true, fakes::make_account_token(other), true, false},
      {"same account, new token", true, same_account_new_token, false, true},
  };
  for (const auto& c : cases) {
    LiveFixture f(std::nullopt);
    // The connection holds the client's own token when the rejection is recorded; only then does
    // the case's token replace it.
    f.connection.set_session_token(f.api->token);
    if (c.rejected) live::remember_rejected_token(*f.live, f.store);
    f.connection.set_session_token(c.signed_in);
    EXPECT_EQ(live::is_awaiting_sign_in(*f.live), c.awaiting) << c.name;
    EXPECT_EQ(live::resume_after_sign_in(*f.live), c.resumes) << c.name;
    // Resuming clears the rejection, so only the first caller gets to act on it.
    EXPECT_FALSE(live::resume_after_sign_in(*f.live)) << c.name << ": answers true once";
    if (c.resumes) EXPECT_FALSE(live::is_awaiting_sign_in(*f.live)) << c.name;
  }
}

TEST(LiveSignals, NoWakeUpIsLost) {
  boost::asio::io_context io;
  live::WakeSignal wake;
  wake.raise();
  wake.raise();
  int woken = 0;
  // The coroutines read their captures through this named lambda, so it must outlive them. The
  // lambda further down is passed to co_spawn uncalled, and co_spawn keeps it alive.
  auto waiter = [&]() -> boost::asio::awaitable<void> {
    co_await wake.wait();
    ++woken;
  };
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  boost::asio::co_spawn(io, waiter(), boost::asio::detached);
  // poll runs what is ready and returns without blocking, so the second waiter can stay suspended
  // while the count is checked.
  io.poll();
  EXPECT_EQ(woken, 1) << "two raises with nobody waiting keep one wake-up";
  // poll stops a context that has run out of work, and a stopped one runs nothing until it is
  // restarted.
  io.restart();
  wake.raise();
  io.poll();
  EXPECT_EQ(woken, 2);

  // A raise between reading the generation and waiting still wakes the waiter.
  live::SettleSignal settled;
  bool done = false;
  // Read before the raise, which moves the generation past seen; wait_after therefore ends at
  // once, though nobody was waiting when the signal came.
  const auto seen = settled.generation();
  settled.raise();
  io.restart();
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    co_await settled.wait_after(seen);
    done = true;
  }, boost::asio::detached);
  io.poll();
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace fenlo::meeting
