// The dispatcher: exact name matching, argument decoding and its error texts, injected values,
// exactly one reply per request, and which commands this build still lacks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <set>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "app/module.hpp"
#include "dictation/module.hpp"
#include "settings/module.hpp"
#include "meeting/module.hpp"
#include "support/fake_core.hpp"
#include "bridge/dispatcher.hpp"
#include "desktop/bridge.hpp"
#include "desktop/headless/headless.hpp"
#include "base/log.hpp"

namespace fenlo::bridge {
namespace {

using desktop::InvokeRequest;

// What one request got back: every reply is recorded, so a second one shows.
struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Result<json>> replies;
  // May be called from any thread: synchronous commands reply on the caller's thread, asynchronous
  // ones on a task's.
  void add(Result<json> r) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(r));
    cv.notify_all();
  }
  // Waits up to five seconds for at least n replies and returns false if they do not come, so a
  // lost reply fails the test instead of blocking it.
  bool wait(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(5), [&] { return replies.size() >= n; });
  }
};

// Runs spawned tasks on their own threads and joins them at the end.
struct Tasks {
  std::mutex mutex;
  std::vector<std::thread> threads;
  Spawn spawn() {
    // The returned function keeps a pointer to this object, so the object must stay where it is
    // while tasks can be spawned.
    return [this](std::function<void()> task) {
      std::lock_guard lock(mutex);
      threads.emplace_back(std::move(task));
    };
  }
  // Destroying a std::thread that is still joinable ends the program, so each one is joined here.
  ~Tasks() {
    for (auto& t : threads) t.join();
  }
};

struct Bridge {
  // Must stay above the dispatcher, whose initializer calls tasks.spawn().
  Tasks tasks;
  Dispatcher dispatcher{nullptr, tasks.spawn()};

  // Sends a request as the layer does and answers what it got (synchronously answered or not).
  std::shared_ptr<Outcome> invoke(std::string command, std::variant<json, desktop::RawBytes> payload,
                                  std::string window = "main", bool single_webview = true) {
    // Shared with the reply callback, so an answer that arrives after the caller has let go still
    // has somewhere to go.
    auto outcome = std::make_shared<Outcome>();
    InvokeRequest request{.command = command,
                          .payload = std::move(payload),
                          .window_label = std::move(window),
                          .single_webview = single_webview,
                          .reply = desktop::Reply(command, [outcome](Result<json> r) { outcome->add(std::move(r)); })};
    desktop::deliver_invoke([this](InvokeRequest& r) { return dispatcher.dispatch_command(r); }, std::move(request));
    return outcome;
  }
  // Sends one request and waits for its first reply, which makes synchronous and asynchronous
  // commands look alike to the tests.
  Result<json> call(std::string command, json payload, std::string window = "main", bool single_webview = true) {
    auto outcome = invoke(std::move(command), std::move(payload), std::move(window), single_webview);
    EXPECT_TRUE(outcome->wait(1));
    // With no reply, at() throws and gtest reports it as a failure; indexing would read past the
    // end.
    return outcome->replies.at(0);
  }
};

// A body that echoes what it decoded.
Body echo() {
  return [](const Call& call) -> Result<json> {
    json out = json::object();
    for (const auto& key : {"limit", "id", "requestId", "ready", "level", "message", "source", "route", "startMs",
                            "meetings", "reason"}) {
      // A key without a value is left out, so the output shows which arguments really reached the
      // body.
      if (auto v = call.get(key)) out[key] = *v;
    }
    // Comes from the call itself, not from the arguments, which the test of injected values relies
    // on.
    out["window"] = call.window();
    return out;
  };
}

TEST(Dispatcher, MatchesNamesExactly) {
  Bridge b;
  b.dispatcher.bind("quit_app", [](const Call&) -> Result<json> { return "quitting"; });
  EXPECT_EQ(*b.call("quit_app", json::object()), "quitting");
  // Near misses of each kind: other case, added spaces or a newline, names cut short or extended,
  // and lengths that no command has, such as 4, 9, 10 and 33 characters.
  for (std::string name : {"Quit_app", "quit_app ", " quit_app", "quit", "", "QUIT_APP", "quit_app\n",
                           "get_user", "123456789", "1234567890", "get_current_committed_transcriptx",
                           "get_current_committed_transcript_and_more_text"}) {
    auto r = b.call(name, json::object());
    ASSERT_FALSE(r) << name;
    // The name is repeated exactly as it was sent, spaces and newline included.
    EXPECT_EQ(r.error(), fmt::format("Command {} not found", name));
  }
  // The table's extremes are commands.
  EXPECT_TRUE(find_command("quit_app"));
  EXPECT_TRUE(find_command("get_current_committed_transcript"));
}

TEST(Dispatcher, TableHoldsEveryCommandOnceWithTheAsyncOnesMarked) {
  std::set<std::string_view> names;
  std::set<std::string_view> async;
  for (const auto& c : command_table()) {
    // insert reports false for a name already in the set, so a duplicate is named in the failure.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    // The shortest name is quit_app with 8 characters, the longest
    // get_current_committed_transcript with 32. No name has 9 or 10. A new command outside these
    // lengths fails here and calls for a look at how names are matched.
    EXPECT_GE(c.name.size(), 8u);
    EXPECT_LE(c.name.size(), 32u);
    EXPECT_NE(c.name.size(), 9u);
    EXPECT_NE(c.name.size(), 10u);
    if (c.mode == Mode::Async) async.insert(c.name);
  }
  // Adding or removing a command means changing this number.
  EXPECT_EQ(names.size(), 90u);
  // The whole set is compared, so a command that changes its mode in either direction fails.
  EXPECT_EQ(async, (std::set<std::string_view>{
                       "show_main_window", "exchange_auth_code", "open_auth_window", "proxy_api_request",
                       "toggle_dictation", "get_dictation_partial", "request_microphone_access", "quit_app",
                       "restart_app", "download_app_update", "start_meeting_recording", "stop_meeting_recording",
                       "upload_meeting_recording", "wait_for_meeting_uploads", "set_meeting_folder",
                       "list_meeting_applications", "get_meeting_application", "get_app_icon",
                       // Read every stored recording that changed: off the main thread.
                       "get_meeting_recordings", "pending_automatic_recordings"}));
}

TEST(Dispatcher, DecodesArgumentsWithTheExactErrors) {
  Bridge b;
  for (auto name : {"get_dictation_history", "delete_history_entry", "complete_app_quit", "log_frontend",
                    "set_tray_next_meeting", "set_tray_today_meetings", "restart_app", "set_vocabulary"}) {
    // With an echoing body, an accepted request answers with a value and any error comes from
    // decoding.
    b.dispatcher.bind(name, echo());
  }
  settings::bind_record_readers(b.dispatcher);
  app::bind_record_readers(b.dispatcher);
  struct Case {
    std::string command;
    json payload;
    std::optional<std::string> error;  // nothing: accepted
  };
  // The rules behind the rows: unknown keys are ignored, an optional argument may be absent or
  // null, and a required one gives a "missing" error when absent but a type error when null.
  // Numbers must have the right kind and range, so 2.5 is refused as u64, and 18446744073709551615
  // is refused as i64 although -5 is accepted. These errors carry no line or column, since the
  // arguments arrive as values rather than text.
  const Case cases[] = {
      {"get_dictation_history", json::object(), {}},
      {"get_dictation_history", {{"limit", nullptr}}, {}},
      {"get_dictation_history", {{"limit", 5}, {"foo", 1}}, {}},
      {"get_dictation_history", {{"limit", -1}},
       "invalid args `limit` for command `get_dictation_history`: invalid value: integer `-1`, expected u64"},
      {"get_dictation_history", {{"limit", 2.5}},
       "invalid args `limit` for command `get_dictation_history`: invalid type: floating point `2.5`, expected u64"},
      {"get_dictation_history", {{"limit", "5"}},
       "invalid args `limit` for command `get_dictation_history`: invalid type: string \"5\", expected u64"},
      {"delete_history_entry", json::object(), "command delete_history_entry missing required key id"},
      {"delete_history_entry", {{"id", nullptr}},
       "invalid args `id` for command `delete_history_entry`: invalid type: null, expected a string"},
      {"delete_history_entry", {{"id", 5}},
       "invalid args `id` for command `delete_history_entry`: invalid type: integer `5`, expected a string"},
      {"complete_app_quit", {{"requestId", 3}}, "command complete_app_quit missing required key ready"},
      {"complete_app_quit", {{"ready", true}}, "command complete_app_quit missing required key requestId"},
      {"log_frontend", {{"level", "info"}, {"message", "m"}}, {}},
      {"log_frontend", {{"level", "info"}}, "command log_frontend missing required key message"},
      {"set_tray_next_meeting", json::object(), {}},
      {"set_tray_next_meeting", {{"startMs", -5}}, {}},
      {"set_tray_next_meeting", {{"startMs", 1.5}},
       "invalid args `startMs` for command `set_tray_next_meeting`: invalid type: floating point `1.5`, expected i64"},
      {"set_tray_next_meeting", {{"startMs", 18446744073709551615ull}},
       "invalid args `startMs` for command `set_tray_next_meeting`: invalid value: integer `18446744073709551615`, "
       "expected i64"},
      {"set_tray_today_meetings", {{"meetings", json::array()}}, {}},
      {"set_tray_today_meetings", {{"meetings", {1}}},
       "invalid args `meetings` for command `set_tray_today_meetings`: invalid type: integer `1`, expected struct "
       "TodayMeetingInput"},
      {"restart_app", {{"reason", "quiet"}}, {}},
      {"restart_app", {{"reason", "later"}},
       "invalid args `reason` for command `restart_app`: unknown variant `later`, expected one of `restart`, "
       "`update`, `quiet`"},
      {"set_vocabulary", {{"words", {"a", 1}}},
       "invalid args `words` for command `set_vocabulary`: invalid type: integer `1`, expected a string"},
      // A payload that is not an object has no members.
      {"delete_history_entry", json::array({"x"}), "command delete_history_entry missing required key id"},
  };
  for (const auto& c : cases) {
    auto r = b.call(c.command, c.payload);
    // Without an expected error the request only has to succeed; its value is not compared.
    if (c.error) {
      ASSERT_FALSE(r) << c.command << " " << c.payload.dump();
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.command << " " << c.payload.dump() << ": " << (r ? "" : r.error());
    }
  }
  // Absent and null optional values both reach the body as "no value".
  EXPECT_EQ(*b.call("get_dictation_history", {{"limit", nullptr}}), (json{{"window", "main"}}));
}

TEST(Dispatcher, StopsAtTheFirstBadArgumentAndRunsNoBody) {
  Bridge b;
  int runs = 0;
  // A plain int is enough for the counter: this command is synchronous, so a body would run on the
  // test's own thread.
  b.dispatcher.bind("complete_app_quit", [&](const Call&) -> Result<json> {
    ++runs;
    return nullptr;
  });
  // Both arguments are wrong, and only the first one is reported. Reporting the other, or both,
  // would change the text the caller sees.
  auto r = b.call("complete_app_quit", {{"requestId", -1}});  // "ready" is missing too
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid args `requestId` for command `complete_app_quit`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(runs, 0);
}

TEST(Dispatcher, InjectedValuesComeFromTheCallerOnly) {
  Bridge b;
  b.dispatcher.bind("end_meeting_account_change", echo());
  b.dispatcher.bind("complete_app_quit", echo());
  // The payload tries to supply the window and the application handle under their own names. The
  // dispatcher takes the window from the request, so "meeting-overlay" wins over "auth".
  auto r = b.call("end_meeting_account_change", {{"window", "auth"}, {"app", 1}, {"appHandle", "x"}}, "meeting-overlay");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->at("window"), "meeting-overlay");

  // The arguments are valid here; the request fails only because its sender is not a window with a
  // single webview.
  auto not_a_window = b.call("complete_app_quit", {{"requestId", 1}, {"ready", true}}, "main", false);
  ASSERT_FALSE(not_a_window);
  EXPECT_EQ(not_a_window.error(), "current webview is not a WebviewWindow");
}

TEST(Dispatcher, RawBytesPayloadIsRefusedForCommandsWithArguments) {
  Bridge b;
  b.dispatcher.bind("delete_history_entry", echo());
  b.dispatcher.bind("is_app_update_safe", [](const Call&) -> Result<json> { return true; });
  // Bytes have no keys, so the error names the first argument the command wanted.
  auto outcome = b.invoke("delete_history_entry", desktop::RawBytes{{1, 2, 3}});
  ASSERT_TRUE(outcome->wait(1));
  EXPECT_EQ(outcome->replies[0].error(),
            "command delete_history_entry expected a value for key id but the IPC call used a bytes payload");
  // A command without arguments never looks at the payload, so bytes do no harm.
  auto no_args = b.invoke("is_app_update_safe", desktop::RawBytes{{1}});
  ASSERT_TRUE(no_args->wait(1));
  EXPECT_EQ(*no_args->replies[0], json(true));
}

// Three requests are sent in the order slow, bad, fast. The fast one is answered at once, the bad
// one fails in decoding without reaching the body, and the slow one answers last, after the gate
// opens.
TEST(Dispatcher, AsyncCommandsAnswerFromTheirTaskInCompletionOrder) {
  Bridge b;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool open = false;
  b.dispatcher.bind("show_main_window", [&](const Call& call) -> Result<json> {
    std::unique_lock lock(gate_mutex);
    // The limit of five seconds lets the task end even if the test stops early and never opens the
    // gate.
    gate_cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
    return call.string("route");
  });
  b.dispatcher.bind("is_app_update_safe", [](const Call&) -> Result<json> { return true; });

  auto slow = b.invoke("show_main_window", json{{"route", "/settings"}});
  auto bad = b.invoke("show_main_window", json::object());
  auto fast = b.invoke("is_app_update_safe", json::object());
  // The synchronous command was answered inside its delivery, the slow one is still running.
  ASSERT_EQ(fast->replies.size(), 1u);
  ASSERT_TRUE(bad->wait(1));
  EXPECT_EQ(bad->replies[0].error(), "command show_main_window missing required key route");
  // The body is still held at the gate, so a reply here could not have come from it.
  EXPECT_TRUE(slow->replies.empty());
  {
    // The flag is changed under the lock the waiting body uses; otherwise the wake-up could fall
    // between its check and its wait.
    std::lock_guard lock(gate_mutex);
    open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(slow->wait(1));
  EXPECT_EQ(*slow->replies[0], "/settings");
}

TEST(Dispatcher, EveryRequestGetsExactlyOneReplyUnderLoad) {
  Bridge b;
  b.dispatcher.bind("get_app_icon", [](const Call& call) -> Result<json> {
    // Gives both outcomes from one body: names of odd length fail, names of even length come back.
    if (call.string("appName").size() % 2) return fail("odd");
    return call.string("appName");
  });
  b.dispatcher.bind("delete_history_entry", echo());
  std::vector<std::shared_ptr<Outcome>> outcomes;
  std::vector<std::thread> senders;
  std::mutex mutex;
  // 4 threads with 50 requests each, so 200 outcomes are checked.
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Cycles through a synchronous command, an asynchronous one and one whose argument has the
        // wrong type. For thread 0, i = 1 sends one letter and fails as odd, i = 4 sends four
        // letters and succeeds, and i = 2 fails in decoding.
        auto o = i % 3 == 0   ? b.invoke("delete_history_entry", json{{"id", "x"}})
                 : i % 3 == 1 ? b.invoke("get_app_icon", json{{"appName", std::string(i + t, 'a')}})
                              : b.invoke("get_app_icon", json{{"appName", 1}});
        // Taken after invoke returns, so the lock guards the list without making the requests run
        // one after another.
        std::lock_guard lock(mutex);
        outcomes.push_back(o);
      }
    });
  }
  for (auto& s : senders) s.join();
  // Shows that each request got at least one reply; the exact number is checked further down.
  for (auto& o : outcomes) ASSERT_TRUE(o->wait(1));
  {
    std::lock_guard lock(b.tasks.mutex);
    // A second reply could still come from a running task, so all tasks must end before the
    // replies are counted.
    for (auto& t : b.tasks.threads) t.join();
    // The destructor joins whatever is left in the list, and joining a thread twice throws.
    b.tasks.threads.clear();
  }
  // Together with the wait above this means exactly one reply, neither lost nor doubled.
  for (auto& o : outcomes) EXPECT_EQ(o->replies.size(), 1u);
}

TEST(Dispatcher, UnboundCommandsSayTheyAreNotInThisBuild) {
  Bridge b;
  // The command is in the table and its argument is valid, but no body was bound. The error
  // therefore differs from "not found", which is for names the table does not have.
  auto r = b.call("get_meeting_recordings", {{"token", "t"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "get_meeting_recordings is not available in this build");
  // Decoding still comes first.
  EXPECT_EQ(b.call("get_meeting_recordings", json::object()).error(),
            "command get_meeting_recordings missing required key token");
}

// The small bodies the app, dictation and meeting modules define themselves, on the core the
// program builds.
TEST(InlineBodies, AnswerAsTheTableSays) {
  test::FakeCore fake;
  struct {
    Dispatcher& dispatcher;
    Result<json> call(std::string command, json payload) {
      // The promise is shared with the reply callback, which may run on another thread. It takes a
      // single value, so a second reply would throw.
      auto reply = std::make_shared<std::promise<Result<json>>>();
      auto answer = reply->get_future();
      InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = "main",
                            .reply = desktop::Reply(command, [reply](Result<json> r) { reply->set_value(r); })};
      // The return value says whether the dispatcher took the request; the answer itself arrives
      // through the promise.
      EXPECT_TRUE(dispatcher.dispatch_command(request));
      EXPECT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready) << command;
      return answer.get();
    }
  } b{fake.core.dispatcher()};
  // References to the core's own flags, so each check reads the current value and not a copy.
  struct {
    std::atomic<bool>& connectivity_online;
    std::atomic<bool>& meeting_prompt_dismissed;
  } state{fake.core.dictation_module().connectivity_online(), fake.core.meeting().meeting_prompt_dismissed()};
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  fenlo::logging::set_sinks({sink});
  // The expected records go down to info, so the level has to let them through.
  fenlo::logging::set_level(spdlog::level::debug);

  struct LogCase {
    json payload;
    spdlog::level::level_enum level;
    std::string text;
  };
  // Only the exact words "warn" and "error" choose a level. "Warn", "warning" and an empty level
  // all fall back to info. A source that is missing or null leaves the brackets empty.
  const LogCase logs[] = {
      {{{"level", "warn"}, {"message", "m"}, {"source", "ui"}}, spdlog::level::warn, "[ui] m"},
      {{{"level", "error"}, {"message", "m"}}, spdlog::level::err, "[] m"},
      {{{"level", "Warn"}, {"message", "m"}}, spdlog::level::info, "[] m"},
      {{{"level", "warning"}, {"message", "m"}}, spdlog::level::info, "[] m"},
      {{{"level", ""}, {"message", "m"}, {"source", nullptr}}, spdlog::level::info, "[] m"},
  };
  for (const auto& c : logs) {
    EXPECT_EQ(*b.call("log_frontend", c.payload), json(nullptr));
    // The newest record only, so earlier cases in the buffer do not matter.
    auto records = sink->last_raw(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, c.level) << c.payload.dump();
    // The record holds views of its text rather than strings, so they are copied out for the
    // comparison.
    EXPECT_EQ(std::string(records[0].payload.begin(), records[0].payload.end()), c.text);
    EXPECT_EQ(std::string(records[0].logger_name.begin(), records[0].logger_name.end()), "frontend");
  }
  // Takes the test's sink off again, so later tests do not log into it.
  fenlo::logging::set_sinks({});

  // Online is the starting state; the calls below switch it off and on to show that both values
  // are stored.
  EXPECT_TRUE(state.connectivity_online);
  EXPECT_EQ(*b.call("set_connectivity_online", {{"online", false}}), json(nullptr));
  EXPECT_FALSE(state.connectivity_online);
  EXPECT_EQ(*b.call("set_connectivity_online", {{"online", true}}), json(nullptr));
  EXPECT_TRUE(state.connectivity_online);

  // On the core built for tests, each permission check and the request for access answers true.
  for (auto name : {"check_accessibility_permission", "check_screen_capture_permission", "request_screen_capture_access"}) {
    EXPECT_EQ(*b.call(name, json::object()), json(true)) << name;
  }
  // These only open something, so their answer is null, not a result.
  for (auto name : {"open_accessibility_settings", "open_screen_capture_settings"}) {
    EXPECT_EQ(*b.call(name, json::object()), json(nullptr)) << name;
  }
  EXPECT_EQ(*b.call("dismiss_meeting_prompt", json::object()), json(nullptr));
  // Dismissing twice is allowed: the second call answers the same and the flag stays set.
  EXPECT_EQ(*b.call("dismiss_meeting_prompt", json::object()), json(nullptr));
  EXPECT_TRUE(state.meeting_prompt_dismissed);
}

}  // namespace
}  // namespace fenlo::bridge
