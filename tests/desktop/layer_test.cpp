// The layer's own rules: which pages reach the bridge, what pages may open, shortcuts, the
// one-shot replies, the single-instance hand-over and the asset folder.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "desktop/accelerator.hpp"
#include "desktop/bridge.hpp"
#include "desktop/builder.hpp"
#include "desktop/single_instance.hpp"

namespace fenlo::desktop {
namespace {

// The path joins the given name, the process id and the running test's name, so the two
// SingleInstance tests, which both pass "fenlo-si", get separate folders. current_test_info() is
// null outside a running test, so call this only from a test body.
std::filesystem::path fresh_dir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() /
             (name + "-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Process ids are reused, so a folder from an earlier run may carry the same name; clearing it
  // keeps a stale app.sock from being there before the test starts.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

TEST(Bridge, AdmitsOnlyTheAppOriginWithTheLaunchKey) {
  const std::string key = make_launch_key();
  const std::string good = json{{"key", key}, {"cmd", "quit_app"}, {"args", {{"a", 1}}}}.dump();
  struct Case {
    std::string url;
    std::string text;
    bool admitted;
  };
  const Case cases[] = {
      {"app://localhost/index.html#/settings", good, true},
      {"app://localhost", good, true},
      {"app://localhost.evil.example/", good, false},
      {"app://localhost@evil.example/", good, false},
      {"app://other/", good, false},
      {"https://localhost/", good, false},
      {"about:blank", good, false},
      {"app://localhost/", json{{"key", "guess"}, {"cmd", "quit_app"}}.dump(), false},
      {"app://localhost/", json{{"cmd", "quit_app"}}.dump(), false},
      {"app://localhost/", "not json", false},
  };
  for (const auto& c : cases) {
    auto request = admit_page_message(c.url, c.text, key, "main");
    EXPECT_EQ(request.has_value(), c.admitted) << c.url << " " << c.text;
    // A case wrongly admitted has already failed above; testing the request too keeps error() from
    // being read when there is none.
    if (!c.admitted && !request) {
      EXPECT_EQ(request.error(), kBridgeRefused) << c.url;
    }
  }
  auto request = admit_page_message("app://localhost/", good, key, "main");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->command, "quit_app");
  EXPECT_EQ(request->window_label, "main");
  // std::get throws if the payload holds the other alternative, so this also checks that "args"
  // arrives as JSON, just as the message with "bytes" below must arrive as RawBytes.
  EXPECT_EQ(std::get<json>(request->payload), (json{{"a", 1}}));

  auto bytes = admit_page_message("app://localhost/", json{{"key", key}, {"cmd", "x"}, {"bytes", {1, 2}}}.dump(),
                                  key, "main");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::get<RawBytes>(bytes->payload).bytes, (std::vector<std::uint8_t>{1, 2}));
}

TEST(Bridge, PolicyReportsCountOnlyFromTheAppOriginWithTheKey) {
  const std::string key = make_launch_key();
  const json violation = {{"directive", "script-src-elem"}, {"blocked", "inline"}};
  const std::string report = json{{"key", key}, {"violation", violation}}.dump();
  EXPECT_EQ(admit_policy_report("app://localhost/#/", report, key), violation);
  EXPECT_FALSE(admit_policy_report("https://evil.example/", report, key));
  EXPECT_FALSE(admit_policy_report("app://localhost/", json{{"key", "guess"}, {"violation", violation}}.dump(), key));
  // The origin and key are right here and on the next line, so the outcome rests on the violation
  // alone: first it is absent, then it is a string instead of an object.
  EXPECT_FALSE(admit_policy_report("app://localhost/", json{{"key", key}, {"cmd", "quit_app"}}.dump(), key));
  EXPECT_FALSE(admit_policy_report("app://localhost/", json{{"key", key}, {"violation", "text"}}.dump(), key));
}

// A command refused by the access check is answered with the refusal and reaches no handler.
TEST(Bridge, AccessCheckComesBeforeTheHandler) {
  // Admits a request only when it is local and named "report". The second request below reaches
  // the handler, which shows that deliver_invoke passes local as true for it.
  struct OnlyReport final : CommandAccess {
    Result<void> admit(const InvokeRequest& request, bool local) const override {
      if (!local || request.command != "report") return fail("refused " + request.command);
      return {};
    }
  } access;
  std::vector<std::string> handled;
  InvokeHandler handler = [&](InvokeRequest& r) {
    // Recorded before declining, so the list shows that the handler was reached even though it
    // answers nothing itself.
    handled.push_back(r.command);
    return false;
  };
  std::vector<Result<json>> answers;
  auto collect = [&](Result<json> r) { answers.push_back(std::move(r)); };
  deliver_invoke(handler, &access, {.command = "quit_app", .reply = Reply("quit_app", collect)});
  deliver_invoke(handler, &access, {.command = "report", .reply = Reply("report", collect)});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], fail("refused quit_app"));
  EXPECT_EQ(answers[1], fail("Command report not found"));
  EXPECT_EQ(handled, std::vector<std::string>{"report"});
}

TEST(Bridge, EveryRequestIsAnsweredExactlyOnce) {
  std::vector<Result<json>> answers;
  auto collect = [&](Result<json> r) { answers.push_back(std::move(r)); };

  // Declined by the handler: the layer answers "not found" with the name as sent.
  deliver_invoke([](InvokeRequest&) { return false; }, {.command = "Quit_app ", .reply = Reply("Quit_app ", collect)});
  ASSERT_EQ(answers.size(), 1u);
  // The trailing space of the command is kept, which is why two spaces stand before "not found".
  EXPECT_EQ(answers[0].error(), "Command Quit_app  not found");

  // A second answer is refused; a request dropped unanswered still gets one.
  Reply reply("echo", collect);
  // True means this call delivered the answer. The error() after it returns false and adds nothing
  // to the list.
  EXPECT_TRUE(reply.ok(1));
  EXPECT_FALSE(reply.error("again"));
  { Reply dropped("lost", collect); }
  // The three are "not found", the 1 from echo, and the one that the dropped reply sends from its
  // destructor at the closing brace. The echo reply is still alive here but has already been
  // answered.
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(*answers[1], json(1));
  EXPECT_FALSE(answers[2].has_value());

  // Answers raced from many threads: one wins.
  std::atomic<int> sent{0};
  // The counter is atomic so that it stays exact even if the one-answer rule broke and several
  // threads ran this callback at once.
  Reply shared("race", [&](Result<json>) { sent++; });
  std::vector<std::thread> threads;
  // The reply is captured by reference so all eight threads contend for the same one; the index is
  // copied because the loop goes on changing it.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { shared.ok(i); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(sent.load(), 1);
}

TEST(Bridge, RepliesAndEventsAreValidScript) {
  // Parsing the text back compares its content, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(reply_text(json{{"a", "b"}})), (json{{"ok", true}, {"value", {{"a", "b"}}}}));
  EXPECT_EQ(json::parse(reply_text(fail("boom"))), (json{{"ok", false}, {"error", "boom"}}));
  // Event names and payloads are quoted as JSON, never spliced raw into the script.
  auto script = event_delivery_script("x'); alert(1); ('", json("</script>"));
  // The name must appear with its double quotes around it: inside them the single quote and
  // bracket are plain characters and end nothing.
  EXPECT_NE(script.find(R"("x'); alert(1); ('")"), std::string::npos);
}

TEST(Opener, PagesMayOpenOnlyWebMailAndChatLinks) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  constexpr Case kCases[] = {
      {"https://example.com/a?b=c", true},
      {"HTTP://example.com", true},
      {"mailto:someone@example.com", true},
      {"irc://irc.example.net/channel", true},
      {"ircs://irc.example.net:6697/channel", true},
      {"xmpp:someone@example.com", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ms-settings:privacy-microphone", false},
      {"smb://host/share", false},
      {"https:///nohost", false},
      {"https://exa mple.com", false},
      {"https://example.com/\nx", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const auto& c : kCases) {
    auto r = check_page_open_url(c.url);
    EXPECT_EQ(r.has_value(), c.allowed) << c.url;
    if (!r) {
      EXPECT_NE(r.error().find("not allowed"), std::string::npos);
    }
  }
}

TEST(Accelerator, ParsesWhatSettingsHold) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> canonical;
  };
  // Modifiers and keys come back in one spelling, so "ctrl+alt+d" gives "Control+Alt+D" and
  // "ArrowUp" gives "Up". Refused are a text with no key, one with two keys, an unknown modifier,
  // and F25, though F12 is accepted.
  constexpr Case kCases[] = {
      {"CommandOrControl+Shift+Space", "Control+Shift+Space"},
      {"ctrl+alt+d", "Control+Alt+D"},
      {"Super+F12", "Super+F12"},
      {"Shift+/", "Shift+/"},
      {"Alt+ArrowUp", "Alt+Up"},
      {"Control+Shift", std::nullopt},
      {"Control+A+B", std::nullopt},
      {"Control++", std::nullopt},
      {"Hyper+K", std::nullopt},
      {"F25", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto parsed = parse_accelerator(c.text);
    // Stops the test on a mismatch, because the comparison below reads the canonical text whenever
    // parsing succeeded.
    ASSERT_EQ(parsed.has_value(), c.canonical.has_value()) << c.text;
    if (parsed) {
      EXPECT_EQ(to_string(*parsed), *c.canonical) << c.text;
    }
  }
}

TEST(SingleInstance, SecondLaunchHandsItsArgumentsToTheFirst) {
  auto dir = fresh_dir("fenlo-si");
  auto socket = dir / "app.sock";
  auto first = SingleInstance::acquire(socket, {}, "/");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->primary);

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> got_args;
  std::string got_cwd;
  // The callback runs on another thread while the test waits. Both values are set under one lock,
  // so once the arguments are seen the directory is there too.
  first->primary->listen([&](std::vector<std::string> args, std::string cwd) {
    std::lock_guard lock(mutex);
    got_args = std::move(args);
    got_cwd = std::move(cwd);
    cv.notify_all();
  });

  auto second = SingleInstance::acquire(socket, {"zidodad-ozarozi://auth?code=1", "x"}, "/home/u");
  ASSERT_TRUE(second) << second.error();
  // No primary means the launch was handed over and this process does not own the socket.
  EXPECT_FALSE(second->primary);
  std::unique_lock lock(mutex);
  // The predicate is checked before waiting, so a hand-over that has already arrived is not
  // missed. The time limit turns a lost one into a failure instead of a hang.
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return !got_args.empty(); }));
  EXPECT_EQ(got_args, (std::vector<std::string>{"zidodad-ozarozi://auth?code=1", "x"}));
  EXPECT_EQ(got_cwd, "/home/u");
  // Released before the primary is destroyed, so a callback waiting for the mutex could still
  // finish.
  lock.unlock();
  // The primary goes while the mutex and strings its callback refers to still exist; left to the
  // end of the scope, it would outlive them.
  first->primary.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
  std::filesystem::remove_all(dir);
}

TEST(SingleInstance, ReplacesASocketLeftByADeadProcess) {
  auto dir = fresh_dir("fenlo-si");
  auto socket = dir / "app.sock";
  {
    // A crashed primary leaves its socket file behind with nobody listening.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    // Binding creates the socket file, and closing the descriptor does not remove it. As listen()
    // is never called, a connection to it is refused.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ::close(fd);
  }
  // Without the leftover file, the acquire below would only repeat the ordinary first launch.
  ASSERT_TRUE(std::filesystem::exists(socket));
  auto fresh = SingleInstance::acquire(socket, {"a"}, "/");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_TRUE(fresh->primary);
  std::filesystem::remove_all(dir);
}

TEST(DirectoryAssets, ServesTheFolderAndNothingOutsideIt) {
  auto dir = fresh_dir("fenlo-assets");
  std::filesystem::create_directories(dir / "ui" / "assets");
  std::ofstream(dir / "ui" / "index.html") << "<html></html>";
  std::ofstream(dir / "ui" / "assets" / "app.js") << "1";
  // The file really exists beside the served folder, so the requests for it below fail because of
  // where it lies, not because it is missing.
  std::ofstream(dir / "secret.txt") << "no";
  DirectoryAssets assets(dir / "ui");
  auto index = assets.get("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_EQ(index->bytes, "<html></html>");
  EXPECT_EQ(assets.get("/assets/app.js")->mime_type, "text/javascript");
  EXPECT_FALSE(assets.get("/../secret.txt"));
  // Starting in assets, the two steps up lead through ui to the parent folder, and so to the same
  // secret.txt.
  EXPECT_FALSE(assets.get("/assets/../../secret.txt"));
  EXPECT_FALSE(assets.get("/missing.js"));
  // This path exists but is a folder, which is not served as a file.
  EXPECT_FALSE(assets.get("/assets"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace fenlo::desktop
