// Quitting while a dictation's context capture still reads the focused application. A tap or a
// cancel stops waiting for that thread, and a hung application can keep it inside the reading for
// as long as it likes: the core's teardown must neither wait for it nor leave it anything freed to
// touch when it comes back.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "dictation/app.hpp"
#include "platform/fake/fake_focused_text.hpp"
#include "support/fake_core.hpp"
#include "support/waits.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

// A reading of the scripted element that counts itself closed when it goes: the last thing the
// capture thread does with the accessibility layer.
class CountedSession final : public platform::FocusedTextSession {
 public:
  CountedSession(std::unique_ptr<platform::FocusedTextSession> inner, std::atomic<int>& closed)
      : inner_(std::move(inner)), closed_(closed) {}
  ~CountedSession() override {
    inner_.reset();
    closed_.fetch_add(1, std::memory_order_release);
  }
  bool focus_element() override { return inner_->focus_element(); }
  std::optional<bool> is_password() override { return inner_->is_password(); }
  bool open_text() override { return inner_->open_text(); }
  bool take_selection_range() override { return inner_->take_selection_range(); }
  std::optional<std::string> range_text() override { return inner_->range_text(); }
  std::optional<std::string> text_before_range(std::size_t max_chars) override {
    return inner_->text_before_range(max_chars);
  }

 private:
  std::unique_ptr<platform::FocusedTextSession> inner_;
  std::atomic<int>& closed_;
};

// An accessibility layer that answers once the test lets it (each reading waits for its own
// release), then reads the scripted element.
struct HeldAutomation final : platform::FocusedTextAutomation {
  platform::fake::FakeFocusedText element;
  std::atomic<int> opened{0};
  std::atomic<int> answered{0};
  std::atomic<int> closed{0};
  std::atomic<bool> held{true};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();

  std::unique_ptr<platform::FocusedTextSession> open() override {
    ++opened;
    if (held) released.wait();
    auto session = element.open();
    ++answered;
    if (!session) {
      closed.fetch_add(1, std::memory_order_release);
      return nullptr;
    }
    return std::make_unique<CountedSession>(std::move(session), closed);
  }
};

// The capture threads of this process still running (the kernel keeps 15 characters of a name).
int capture_threads_running() {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == std::string("selection-capture").substr(0, 15)) ++count;
  }
  return count;
}

// A service that takes connections and never answers: a dictation signed in against it stays in
// Listening while its stream start waits.
class SilentService {
 public:
  SilentService() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  // Closing refuses the waiting connection, so the stream start fails at once.
  ~SilentService() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  bool ok() const { return port_ != 0; }

 private:
  int fd_;
  int port_ = 0;
};

struct App {
  explicit App(platform::FocusedTextAutomation& automation)
      : fake(std::make_unique<test::FakeCore>(
            test::FakeCoreOptions{.clock = std::make_shared<SystemClock>(), .focused_text = &automation})) {
    auto mic = std::make_shared<platform::fake::AudioDevice>("Mic");
    fake->audio_host->set_input_devices({mic});
    fake->audio_host->set_default_input(mic);
    fake->app->run(nullptr);
  }
  Dictation& dictation() { return *fake->core.dictation(); }
  // A press too short to be a dictation: the release ends it at once.
  void tap() {
    auto released = boost::asio::co_spawn(fake->core.runtime().executor(), dictation().controller().stop_dictation(),
                                          boost::asio::use_future);
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
    (void)released.get();
  }
  std::unique_ptr<test::FakeCore> fake;
};

TEST(QuitDuringCapture, ACaptureLeftInsideAReadingIsDetachedAndTouchesNothingFreed) {
  for (const bool tap : {true, false}) {
    SCOPED_TRACE(tap ? "tap" : "cancel");
    HeldAutomation automation;  // outlives the app, as the system's accessibility layer does
    automation.element.selection = "chosen";
    {
      App app(automation);
      ASSERT_TRUE(app.dictation().controller().start_dictation());
      ASSERT_TRUE(test::eventually([&] { return automation.opened.load() == 1; }));
      if (tap) {
        app.tap();
      } else {
        app.dictation().controller().cancel_dictation();
      }
      app.fake->core.stop();
      app.fake.reset();
    }
    // The teardown did not wait for the reading, which has not answered yet.
    EXPECT_EQ(automation.answered.load(), 0);
    EXPECT_EQ(capture_threads_running(), 1);

    // It answers now, with everything it was lent freed: the thread ends without touching any of
    // it (a sanitizer build reports the use otherwise).
    automation.release.set_value();
    ASSERT_TRUE(test::eventually([] { return capture_threads_running() == 0; }));
    // The reading is over before the element goes (the thread's last use of it).
    ASSERT_TRUE(test::eventually([&] { return automation.closed.load(std::memory_order_acquire) == 1; }));
    EXPECT_EQ(automation.answered.load(), 1);
    EXPECT_EQ(automation.opened.load(), 1) << "no second reading once the app had gone";
  }
}

// The state of the last status the dictation sent to the windows ("" before any).
std::string last_status(App& app) {
  std::string state;
  for (const auto& e : app.fake->app->events()) {
    if (e.event == kStateChangedEvent) state = e.payload.value("state", "");
  }
  return state;
}

TEST(QuitDuringCapture, ALateCaptureOfADroppedDictationLeavesNothingAndTheNextGetsItsContext) {
  HeldAutomation automation;
  automation.element.selection = "chosen";
  SilentService service;
  ASSERT_TRUE(service.ok());
  App app(automation);
  app.fake->core.api().set_api_base_url(service.origin());
  app.fake->core.api().set_session_token("token");
  auto& dictation = app.dictation();
  auto& controller = dictation.controller();

  ASSERT_TRUE(controller.start_dictation());
  ASSERT_TRUE(test::eventually([&] { return automation.opened.load() == 1; }));
  controller.cancel_dictation();
  // The cancel is posted to the dictation's sequence, and its device stop (the recorder, the
  // stream, the capture thread's handle) runs after it on the device thread, ending with the idle
  // status. Both are waited for: a reading released before the cancel ran still counts for a live
  // dictation, and a device stop running after the next start's microphone (opened on this
  // thread, not on the device thread) would stop that dictation's recorder and stream.
  ASSERT_TRUE(test::eventually([&] {
    return dictation.records().manager.dictation_state() == DictationState::Idle && last_status(app) == "idle";
  }));
  automation.held = false;  // later readings answer at once
  automation.release.set_value();
  ASSERT_TRUE(test::eventually([] { return capture_threads_running() == 0; }));
  EXPECT_TRUE(dictation.context_records().captured_context.empty());
  EXPECT_EQ(dictation.records().manager.dictation_context_snapshot().second, "none");

  ASSERT_TRUE(test::eventually([&] { return controller.start_dictation().has_value(); }));
  const auto session = dictation.records().manager.session_id();
  ASSERT_TRUE(test::eventually([&] { return !dictation.context_records().captured_context.empty(); }));
  EXPECT_EQ(dictation.records().manager.dictation_context_snapshot(),
            (std::pair<std::string, std::string>{"chosen", "selected_text"}));
  EXPECT_EQ(dictation.context_records().captured_context.take_for(session).session_id, session);
  EXPECT_EQ(dictation.records().manager.state_of(session), DictationState::Listening);
  controller.cancel_dictation();
  service.close();
}

}  // namespace
}  // namespace fenlo::dictation
