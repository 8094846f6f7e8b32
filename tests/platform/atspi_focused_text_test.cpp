// The AT-SPI reader against a real GTK program on a private X display and a private accessibility
// bus: a selection in a text view, a caret alone, a password entry, and a program stopped with
// SIGSTOP, which must not hold a reading past its deadline.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dictation/context/automation.hpp"
#include "dictation/context/providers.hpp"
#include "platform/fake/fake_platform.hpp"
#include "platform/linux/atspi_focused_text.hpp"
#include "support/clocks.hpp"
#include "support/private_session_bus.hpp"

namespace fenlo::platform {
namespace {

using namespace std::chrono_literals;
using linux::AtspiFocusedText;

// The GTK program; ended (and continued first, if stopped) when the object goes.
class TextApp {
 public:
  explicit TextApp(std::vector<std::string> args) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      close(fds[1]);
      std::vector<char*> argv;
      static_cast<void>(argv.emplace_back(const_cast<char*>(FENLO_ATSPI_TEXT_APP)));
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(fds[1]);
    out_ = fds[0];
  }
  ~TextApp() {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // True once the program says its widget has the focus.
  bool wait_ready() {
    std::string seen;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buffer[64];
      auto n = read(out_, buffer, sizeof buffer);
      if (n <= 0) return false;
      seen.append(buffer, static_cast<std::size_t>(n));
      if (seen.find("ready") != std::string::npos) return true;
    }
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

class AtspiFocusedTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = std::make_unique<test::PrivateSessionBus>(); }
  static void TearDownTestSuite() { bus_.reset(); }
  void SetUp() override { ASSERT_TRUE(bus_->ok()) << "could not start a private session bus"; }

  // The accessibility bus comes up with the first program that asks for it; until the reader
  // has connected once, it may find it still starting.
  FocusedTextReading read(AtspiFocusedText& reader) {
    auto reading = read_selected_text_via_automation(reader);
    for (int i = 0; i < 20 && !reading && reading.error() != FocusedTextUnavailable::kPasswordField; ++i) {
      std::this_thread::sleep_for(100ms);
      reading = read_selected_text_via_automation(reader);
    }
    return reading;
  }

  static std::unique_ptr<test::PrivateSessionBus> bus_;
};
std::unique_ptr<test::PrivateSessionBus> AtspiFocusedTextTest::bus_;

TEST_F(AtspiFocusedTextTest, ReadsTheSelectionAndTheTextBeforeIt) {
  TextApp app({"text", "Hello brave new world", "6", "11"});
  ASSERT_TRUE(app.wait_ready());
  AtspiFocusedText reader;
  auto reading = read(reader);
  ASSERT_TRUE(reading.has_value()) << to_string(reading.error());
  EXPECT_EQ(reading->selected_text, "brave");
  EXPECT_EQ(reading->text_before_cursor, "Hello ");
}

TEST_F(AtspiFocusedTextTest, CaretWithoutSelectionGivesTheTextBeforeIt) {
  TextApp app({"text", "Dear Sam, see you soon", "10", "10"});
  ASSERT_TRUE(app.wait_ready());
  AtspiFocusedText reader;
  auto reading = read(reader);
  ASSERT_TRUE(reading.has_value()) << to_string(reading.error());
  EXPECT_EQ(reading->selected_text, std::nullopt);
  EXPECT_EQ(reading->text_before_cursor, "Dear Sam, ");
}

TEST_F(AtspiFocusedTextTest, PasswordEntryIsUnavailable) {
  TextApp app({"password", "hunter2"});
  ASSERT_TRUE(app.wait_ready());
  AtspiFocusedText reader;
  auto reading = read(reader);
  ASSERT_FALSE(reading.has_value());
  EXPECT_EQ(reading.error(), FocusedTextUnavailable::kPasswordField);
}

TEST_F(AtspiFocusedTextTest, StoppedApplicationDoesNotHoldTheReadingPastItsDeadline) {
  TextApp app({"text", "Hello brave new world", "6", "11"});
  ASSERT_TRUE(app.wait_ready());
  AtspiFocusedText reader;
  ASSERT_TRUE(read(reader).has_value());

  ASSERT_EQ(kill(app.pid(), SIGSTOP), 0);
  // A generous margin over the deadline: what matters is that ten calls of up to a second each
  // are not waited out one after the other.
  const auto bound = AtspiFocusedText::kReadingDeadline + 500ms;
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto started = std::chrono::steady_clock::now();
    auto reading = read_selected_text_via_automation(reader);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(reading.has_value()) << "attempt " << attempt;
    EXPECT_LT(took, bound) << "attempt " << attempt;
  }
}

// What the "window" provider gets when the real reader is behind it.
TEST_F(AtspiFocusedTextTest, WindowProviderCarriesTheSelection) {
  TextApp app({"text", "Hello brave new world", "6", "11"});
  ASSERT_TRUE(app.wait_ready());
  AtspiFocusedText automation;
  ASSERT_TRUE(read(automation).has_value());

  test::StepClock clock;
  fake::FakePlatform platform{&clock};
  Applications apps{platform};
  SystemClipboard clipboard{platform, clock};
  SystemKeystrokes keys{platform, clock};
  dictation::context::AutomationTextReader reader(automation);
  auto providers = dictation::context::default_context_providers({apps, &reader, clipboard, keys, clock});
  auto out = dictation::context::capture_provider_contexts(providers, dictation::context::capture_focused_app(apps, true));
  const auto& window = std::get<dictation::context::WindowContext>(out.results.at("window"));
  EXPECT_EQ(window.selected_text, "brave");
  EXPECT_EQ(out.context["selected_text"], "brave");
  EXPECT_EQ(out.context["text_before_cursor"], "Hello ");
}

}  // namespace
}  // namespace fenlo::platform
