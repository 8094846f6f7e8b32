// The tray on the headless desktop backend: its menu as data, the answers to clicks, the two
// commands through the dispatcher, and the tooltip and refresher driven by the fake clock.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <fstream>
#include <thread>

#include "bridge/dispatcher.hpp"
#include "desktop/headless/headless.hpp"
#include "fakes/fake_auth.hpp"
#include "history/store.hpp"
#include "meeting/session.hpp"
#include "platform/clipboard.hpp"
#include "platform/fake/fake_audio_host.hpp"
#include "platform/fake/fake_platform.hpp"
#include "settings/settings_fakes.hpp"
#include "support/temp_dir.hpp"
#include "tray/commands.hpp"
#include "tray/controller.hpp"
#include "tray/menu.hpp"

namespace fenlo::tray {
namespace {

using desktop::json;
// One minute in milliseconds, the unit of `startMs` and `endMs`.
constexpr std::int64_t kMin = 60'000;

// Local clock texts read as UTC while a fixture lives.
class UtcZone {
 public:
  UtcZone() {
    // Copied into a string before setenv, which may change the storage that getenv's pointer
    // refers to.
    if (const char* tz = getenv("TZ")) saved_ = tz;
    setenv("TZ", "UTC", 1);
    // The C library keeps its own copy of the zone; without tzset a local time conversion may go
    // on using the old one.
    tzset();
  }
  ~UtcZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      // A TZ that was unset is removed again rather than set to an empty text, which the C library
      // treats differently.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, as opposed to set to an empty text.
  std::optional<std::string> saved_;
};

// One line per item: "id | text", "(off)" when disabled, "[x]"/"[ ]" for check items, "<icon>"
// for an item with an image, "---" for separators, "> text" and indented lines for a submenu.
void render(const std::vector<desktop::MenuItem>& items, std::vector<std::string>& out, const std::string& indent) {
  for (const auto& item : items) {
    if (item.separator) {
      out.push_back(indent + "---");
      continue;
    }
    // Only a non-empty submenu counts as one. Its heading shows just the label, so a test cannot
    // see the heading's id or whether it is enabled, and an item whose submenu is empty comes out
    // as an ordinary line.
    if (!item.submenu.empty()) {
      out.push_back(indent + "> " + item.label);
      render(item.submenu, out, indent + "  ");
      continue;
    }
    std::string line = indent;
    if (item.checkable) line += item.checked ? "[x] " : "[ ] ";
    line += item.id + " | " + item.label;
    if (!item.enabled) line += " (off)";
    if (!item.icon_path.empty()) line += " <icon>";
    out.push_back(line);
  }
}

// Members are built in the order written and destroyed in reverse, so the order matters: the zone
// comes first and is restored last, and everything the tray refers to stands before it and
// outlives it. Some members hold lambdas that capture `this`, so a fixture must stay where it was
// built.
struct TrayFixture {
  UtcZone utc;
  settings::testing::StoreFixture settings;
  // The settings fixture's clock serves the history, recordings, platform, app, dictation and tray
  // alike, so one advance moves them all together.
  FakeClock& clock = settings.clock;
  test::TempDir data;
  persist::FileWriter writer;
  history::HistoryStore history{{.writer = writer,
                                 .clock = clock,
                                 .settings = &settings.store,
                                 .data_folder = [this] { return std::optional<std::filesystem::path>(data.path()); }}};
  meeting::RecordingSessionSlot recordings{clock};
  platform::fake::AudioHost audio;
  platform::fake::FakePlatform platform{&clock};
  platform::SystemClipboard clipboard{platform, clock};
  std::shared_ptr<desktop::headless::HeadlessApp> app = desktop::headless::HeadlessApp::create({}, {}, clock);
  app::WindowState window_state;
  app::NoForeground foreground;
  app::WindowContext windows{*app, window_state, foreground};
  dictation::DictationManager dictation{clock};
  // What the tray asked of the callbacks passed to it below, in call order.
  std::vector<std::string> seams;
  // `spawn` and `run_blocking` run their task on the spot, so the effects of a click or command
  // can be checked on the next line without waiting.
  TrayController tray{TrayParts{
      .settings = settings.store,
      .history = history,
      .clock = clock,
      .recordings = &recordings,
      .audio_host = &audio,
      .clipboard = &clipboard,
      .spawn = [](std::function<void()> task) { task(); },
      .run_blocking = [](std::function<void()> task) { task(); },
      .confirm_quit = [this] { seams.push_back("confirm_quit"); },
      .set_meeting_mic =
          [this](std::optional<std::string> device) { seams.push_back("set_meeting_mic " + device.value_or("none")); },
      .help_center_base = "https://help.fenlo.example",
      .icon_folder = data.path() / "tray-icons",
  }};
  bridge::Dispatcher dispatcher{app, nullptr};
  // Taken once at construction. It stays put when the clock advances, so tests can state meeting
  // times as fixed distances from the start.
  std::int64_t now = now_ms(clock);

  // The language is set and the microphones are listed before the tray is created, because its
  // first menu is built from both. The dispatcher needs the tray's commands registered before any
  // `call`.
  explicit TrayFixture(std::string language = "en") {
    set_language(std::move(language));
    audio.set_input_devices({std::make_shared<platform::fake::AudioDevice>("Desk microphone"),
                             std::make_shared<platform::fake::AudioDevice>("Headset")});
    tray.attach_dictation(&dictation);
    register_tray_commands(dispatcher, tray);
    desktop::WindowConfig main;
    main.label = "main";
    main.url = "/#/";
    EXPECT_TRUE(app->create_window(main));
    EXPECT_TRUE(tray.create_tray(app, windows));
    // Forgets the calls made during setup, so `count_calls` starts from zero in each test.
    app->clear_calls();
  }

  // A signed-in history account, whose key the entries are stored under.
  std::optional<std::string> sign_in() {
    history.switch_history_account(fakes::make_account_token(fakes::FakeAccount{}));
    return history.current_history_account();
  }
  // The lock is held until the function returns, so the change is complete before another holder
  // of the lock can read it.
  void set_language(std::string language) {
    auto locked = settings.store.lock();
    locked->language = std::move(language);
  }
  // Changes the dictation manager only. The tests follow it with `tray.set_tray_state`, which
  // makes the tray show the new state.
  void set_dictation(dictation::DictationState state) {
    dictation.set_dictation_state(state);
  }
  // Reads the menu the backend holds at this moment, so it also reflects single lines rewritten
  // without a rebuild.
  std::vector<std::string> menu() {
    std::vector<std::string> out;
    render(app->tray_config()->menu, out, "");
    return out;
  }
  std::string tooltip() { return app->tray_config()->tooltip; }
  // Matches the whole recorded text, so a call that names an item needs its id too, as in
  // "tray.set_item_text:next-label".
  std::size_t count_calls(std::string_view call) {
    return std::ranges::count_if(app->calls(), [call](const std::string& c) { return c == call; });
  }
  // Sends a command through the dispatcher as the `main` window would and returns its reply. The
  // reply writes into a local variable by reference, so the command has to answer before this
  // function returns; one that does not is reported as a failed expectation and a "no answer"
  // error.
  Result<json> call(std::string command, json payload) {
    std::optional<Result<json>> answer;
    desktop::InvokeRequest request{.command = command,
                                   .payload = std::move(payload),
                                   .window_label = "main",
                                   .reply = desktop::Reply(command, [&answer](Result<json> r) { answer = std::move(r); })};
    EXPECT_TRUE(dispatcher.dispatch_command(request));
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : fail("no answer");
  }
  // The clock moves first, then the tasks that have become due are run. Advancing `clock` alone
  // changes the time but runs no refresher round, which some tests rely on.
  void advance(std::chrono::seconds by) {
    clock.advance(by);
    app->run_pending();
  }
};

// The part of the menu below the meetings, in English, with nothing to copy and no recording
// running. Tests index into it: under the single "No meetings today" line, Record is at 4, the
// microphones at 6 to 8 and "Copy last dictation" at 9. A new item here shifts those numbers.
const std::vector<std::string> kEverydayItems = {
    "---",
    "open | Open Fenlo",
    "---",
    "toggle-meeting-recording | Record",
    "> Microphone",
    "  [x] mic-__default__ | System default",
    "  [ ] mic-Desk microphone | Desk microphone",
    "  [ ] mic-Headset | Headset",
    "copy-last | Copy last dictation (off)",
    "---",
    "settings | Settings",
    "help | Help center",
    "check-updates | Check for updates",
    "---",
    "close-window | Close window",
    "quit | Quit Fenlo",
};

// Takes its list by value and appends to that copy, so the shared items stay unchanged between
// tests.
std::vector<std::string> with_everyday(std::vector<std::string> top) {
  top.insert(top.end(), kEverydayItems.begin(), kEverydayItems.end());
  return top;
}

TEST(TrayMenu, WithoutMeetingsStartsWithNoMeeting) {
  TrayFixture f;
  EXPECT_EQ(f.menu(), with_everyday({"no-meeting | No meetings today (off)"}));
  EXPECT_EQ(f.tooltip(), "Fenlo");
  EXPECT_EQ(f.app->tray_config()->id, "main-tray");
  EXPECT_TRUE(png_decodes(tray_icon_png(), 32));
  // Opening the path shows that the icon was really written to disk, not just named in the tray's
  // configuration.
  std::ifstream icon(f.app->tray_config()->icon_path, std::ios::binary);
  EXPECT_TRUE(icon.good());

  // A list that is over by now shows no Today section either.
  ASSERT_TRUE(f.call("set_tray_today_meetings",
                     {{"meetings", json::array({{{"id", "old"}, {"title", "Old"}, {"startMs", f.now - 120 * kMin}}})}}));
  // A meeting without an end counts as lasting 60 minutes, so one that started 120 minutes ago is
  // over.
  EXPECT_EQ(f.menu(), with_everyday({"no-meeting | No meetings today (off)"}));
}

TEST(TrayMenu, PresentedMeetingIsNotRepeatedInToday) {
  TrayFixture f;
  // 2026-01-15 10:00 UTC is the fake clock's start.
  ASSERT_TRUE(f.call("set_tray_today_meetings",
                     {{"meetings", json::array({
                                       {{"id", "n1"}, {"title", "Planning"}, {"startMs", f.now + 5 * kMin},
                                        {"endMs", f.now + 35 * kMin}, {"platform", "zoom"}},
                                       json::array({"t2", "Lunch with a title long enough to be shortened here",
                                                    f.now + 120 * kMin, nullptr, "fenlo_video"}),
                                       {{"id", "t3"}, {"title", "Review"}, {"startMs", f.now + 240 * kMin},
                                        {"endMs", f.now + 270 * kMin}, {"platform", "microsoft_teams"}},
                                   })}}));
  // The same id as the first entry of the list above: n1 now fills the next meeting's lines and
  // has to vanish from Today, leaving t2 and t3.
  ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n1"},
                                               {"title", "Planning"},
                                               {"startMs", f.now + 5 * kMin},
                                               {"endMs", f.now + 35 * kMin},
                                               {"platform", "zoom"}}));
  // The long title is cut to 39 characters plus the ellipsis, 40 in all. t2 was sent as a
  // positional array with a null end, so it shows a start time only. Zoom and Teams meetings get
  // an image, while t2's platform gets none.
  EXPECT_EQ(f.menu(), with_everyday({
                          "next-label | Starts in 5 min (off)",
                          "next-title | Planning <icon>",
                          "next-time | 10:05 \u2013 10:35 (off)",
                          "---",
                          "today-header | Today (off)",
                          "today-meeting-t2 | Lunch with a title long enough to be sh\u2026",
                          "today-meeting-time-t2 | 12:00 (off)",
                          "today-meeting-t3 | Review <icon>",
                          "today-meeting-time-t3 | 14:00 \u2013 14:30 (off)",
                      }));
  EXPECT_EQ(f.tooltip(), "Fenlo\n  Planning \u00b7 in 5 min");
}

TEST(TrayMenu, MeetingWithoutEndShowsItsStartClockOnly) {
  TrayFixture f("sv");
  ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n"}, {"title", "Standup"}, {"startMs", f.now - 20 * kMin}}));
  auto menu = f.menu();
  // Stops the test here if the menu is too short, since the lines below index into it unchecked.
  ASSERT_GE(menu.size(), 3u);
  // Started 20 minutes ago with no end given: the assumed 60 minutes leave 40. The assumed end is
  // used for the countdown but not shown as a clock time in `next-time`.
  EXPECT_EQ(menu[0], "next-label | Slutar om 40 min (off)");
  EXPECT_EQ(menu[1], "next-title | Standup");
  EXPECT_EQ(menu[2], "next-time | 09:40 (off)");
  EXPECT_EQ(f.tooltip(), "Fenlo\n  Standup \u00b7 40 min kvar");
}

TEST(TrayMenu, CopyLastIsEnabledAtTheFirstReturnToIdleWithHistory) {
  TrayFixture f;
  auto account = f.sign_in();
  f.history.add_history_entry(account, "first words", std::nullopt, false, std::nullopt, 1.0f, true, "en",
                              std::nullopt);
  f.tray.set_tray_state(dictation::DictationState::Transcribing);
  // Neither signing in, nor adding an entry, nor leaving idle rebuilds the menu, so the copy item
  // is still disabled at this point.
  EXPECT_EQ(f.count_calls("tray.set_menu"), 0u);
  f.tray.set_tray_state(dictation::DictationState::Idle);
  EXPECT_EQ(f.count_calls("tray.set_menu"), 1u);
  EXPECT_EQ(f.menu()[9], "copy-last | Copy last dictation");
  // Once enabled, a return to idle leaves the menu alone.
  f.tray.set_tray_state(dictation::DictationState::Idle);
  EXPECT_EQ(f.count_calls("tray.set_menu"), 1u);

  f.history.add_history_entry(account, "newest words", std::nullopt, false, std::nullopt, 1.0f, true, "en",
                              std::nullopt);
  f.app->choose_tray_item("copy-last");
  // This entry was added after the last rebuild, so the click must look up the newest dictation
  // itself rather than use a text remembered when the item was enabled.
  EXPECT_EQ(f.clipboard.read_clipboard_text(), "newest words");
}

TEST(TrayMenu, MicrophoneChoiceSavesAnnouncesAndMovesTheCheckMark) {
  TrayFixture f;
  f.app->choose_tray_item("mic-Headset");
  EXPECT_EQ(f.settings.store.snapshot().audio_device, "Headset");
  // Read back from disk, because the snapshot above only shows the settings in memory.
  std::ifstream saved(f.settings.path);
  std::string file((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
  EXPECT_NE(file.find("\"audio_device\": \"Headset\""), std::string::npos);
  auto events = f.app->events();
  // Exactly one event per choice, addressed to "*" rather than to a single window.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "settings-updated");
  EXPECT_EQ(events[0].target, "*");
  EXPECT_EQ(events[0].payload["audio_device"], "Headset");
  EXPECT_EQ(f.seams, std::vector<std::string>{"set_meeting_mic Headset"});
  auto menu = f.menu();
  EXPECT_EQ(menu[6], "  [ ] mic-__default__ | System default");
  EXPECT_EQ(menu[8], "  [x] mic-Headset | Headset");

  // The checked one again: saved, announced and rebuilt all the same.
  f.app->choose_tray_item("mic-Headset");
  EXPECT_EQ(f.app->events().size(), 2u);
  EXPECT_EQ(f.count_calls("tray.set_menu"), 2u);

  f.app->choose_tray_item("mic-__default__");
  // The default entry is stored as no device at all; its menu id never reaches the settings. The
  // "none" below is only how the fixture writes down an empty device.
  EXPECT_EQ(f.settings.store.snapshot().audio_device, std::nullopt);
  EXPECT_EQ(f.seams.back(), "set_meeting_mic none");
  EXPECT_EQ(f.menu()[6], "  [x] mic-__default__ | System default");
}

// One click and what it must cause. `recording` says whether a session is running when the item is
// clicked, and `shows_main` whether the window, hidden beforehand, is visible afterwards.
struct ActionCase {
  std::string item;
  bool recording;
  std::vector<std::string> events;  // "event payload"
  bool shows_main;
};

TEST(TrayActions, EachItemSendsItsEventAndShowsTheWindowAsTheTableSays) {
  // Recording changes two items: the toggle sends a stop and leaves the window hidden, and the
  // next meeting's title shows the window but starts nothing. Labels, time lines and an id that is
  // not in the list do nothing. The start 1768478400000 is the fake clock's 10:00 UTC plus 120
  // minutes, so 12:00.
  const std::vector<ActionCase> cases = {
      {"open", false, {}, true},
      {"settings", false, {}, true},
      {"toggle-meeting-recording", false, {"tray://start-recording {}"}, true},
      {"toggle-meeting-recording", true, {"tray://stop-recording null"}, false},
      {"next-title", false, {"tray://start-recording {\"inviteId\":\"n1\"}"}, true},
      {"next-title", true, {}, true},
      {"check-updates", false, {"app://navigate {\"path\":\"/settings?section=about&autocheck=1\"}"}, true},
      {"today-meeting-t2",
       false,
       {"app://navigate {\"path\":\"/upcoming/t2\",\"state\":{\"invite\":{\"id\":\"t2\",\"title\":\"Lunch\","
        "\"startMs\":1768478400000,\"endMs\":null,\"platform\":null}}}"},
       true},
      {"today-meeting-time-t2", false, {}, false},
      {"today-meeting-gone", false, {}, false},
      {"next-label", false, {}, false},
      {"no-meeting", false, {}, false},
  };
  for (const auto& c : cases) {
    // A new fixture for each case, so events, a running session or a shown window cannot carry
    // over from the one before.
    TrayFixture f;
    (void)f.app->window("main")->hide();
    ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n1"}, {"title", "Planning"}, {"startMs", f.now + 5 * kMin}}));
    ASSERT_TRUE(f.call("set_tray_today_meetings",
                       {{"meetings", json::array({{{"id", "t2"}, {"title", "Lunch"}, {"startMs", f.now + 120 * kMin}}})}}));
    if (c.recording) ASSERT_TRUE(f.recordings.begin_recording_session({.title = "Call"}));
    f.app->clear_calls();
    f.app->choose_tray_item(c.item);
    std::vector<std::string> events;
    for (const auto& e : f.app->events()) {
      EXPECT_EQ(e.target, "*");
      events.push_back(e.event + " " + e.payload.dump());
    }
    EXPECT_EQ(events, c.events) << c.item;
    EXPECT_EQ(f.app->window("main")->visible(), c.shows_main) << c.item;
  }
}

TEST(TrayActions, CloseWindowPutsMainIntoTheTrayAndAClickBringsItBack) {
  TrayFixture f;
  f.app->choose_tray_item("close-window");
  EXPECT_FALSE(f.app->window("main")->visible());
  // The flag tells a window put into the tray from one that is merely hidden, so it has to be set
  // and cleared together with the visibility.
  EXPECT_TRUE(f.window_state.main_window_in_tray.load());
  f.app->activate_tray();
  EXPECT_TRUE(f.app->window("main")->visible());
  EXPECT_FALSE(f.window_state.main_window_in_tray.load());
  auto scripts = f.app->window("main")->scripts();
  ASSERT_FALSE(scripts.empty());
  // Coming back from the tray also returns the page to its start route. Only the last script is
  // compared, so earlier ones do not matter.
  EXPECT_EQ(scripts.back(), "window.location.hash = '#/'");
}

TEST(TrayActions, HelpCentreAndQuit) {
  struct Case {
    std::string language;
    std::string url;
  };
  // A language without a help section of its own gets the bare address, as "da" and "zh-TW" do.
  // "nb" maps to "no", and "pt_BR" is matched despite its underscore and capitals, giving "pt-br".
  const Case cases[] = {{"en-GB", "https://help.fenlo.example/"}, {"da", "https://help.fenlo.example/"},
                        {"nb", "https://help.fenlo.example/no/"}, {"sv", "https://help.fenlo.example/sv/"},
                        {"pt_BR", "https://help.fenlo.example/pt-br/"}, {"zh-TW", "https://help.fenlo.example/"}};
  for (const auto& c : cases) {
    TrayFixture f(c.language);
    f.app->choose_tray_item("help");
    EXPECT_EQ(f.app->opened(), std::vector<std::string>{c.url}) << c.language;
  }
  TrayFixture f;
  f.app->choose_tray_item("quit");
  // Quit only asks for confirmation through the callback, and does so once.
  EXPECT_EQ(f.seams, std::vector<std::string>{"confirm_quit"});
}

TEST(TrayCommands, SameNextMeetingRewritesTheLineInsteadOfRebuilding) {
  TrayFixture f;
  json meeting = {{"id", "n1"}, {"title", "Planning"}, {"startMs", f.now + 5 * kMin}, {"endMs", nullptr}};
  ASSERT_EQ(f.call("set_tray_next_meeting", meeting), json(nullptr));
  EXPECT_EQ(f.count_calls("tray.set_menu"), 1u);
  // Moves the clock without running pending tasks. With `f.advance` the refresher could rewrite
  // the line too, and the count below would no longer belong to the command alone.
  f.clock.advance(std::chrono::minutes(2));
  f.app->clear_calls();
  ASSERT_TRUE(f.call("set_tray_next_meeting", meeting));
  EXPECT_EQ(f.count_calls("tray.set_menu"), 0u);
  // The start was 5 minutes away and 2 have passed, so the text becomes 3 minutes while the menu
  // itself stays in place.
  EXPECT_EQ(f.count_calls("tray.set_item_text:next-label"), 1u);
  EXPECT_EQ(f.menu()[0], "next-label | Starts in 3 min (off)");

  // An empty title or a missing start empties the slot.
  for (json incomplete : {json{{"id", "n1"}, {"title", ""}, {"startMs", f.now}}, json{{"id", "n1"}, {"title", "T"}}}) {
    // Fills the slot again in each round; otherwise the second incomplete meeting would find it
    // already empty and prove nothing.
    ASSERT_TRUE(f.call("set_tray_next_meeting", meeting));
    ASSERT_TRUE(f.call("set_tray_next_meeting", incomplete));
    EXPECT_EQ(f.tray.meetings().next_meeting(), std::nullopt);
    EXPECT_EQ(f.menu()[0], "no-meeting | No meetings today (off)");
    EXPECT_EQ(f.tooltip(), "Fenlo");
  }
}

TEST(TrayCommands, TodayListRebuildsOnlyOnChangeAndDropsIncompleteEntries) {
  TrayFixture f;
  // Only the first entry is complete. The one with an empty id and the one with an empty title are
  // left out without failing the command.
  json list = {{"meetings", json::array({{{"id", "a"}, {"title", "A"}, {"startMs", f.now + kMin}},
                                         {{"id", ""}, {"title", "No id"}, {"startMs", f.now + kMin}},
                                         {{"id", "c"}, {"title", ""}, {"startMs", f.now + kMin}}})}};
  ASSERT_TRUE(f.call("set_tray_today_meetings", list));
  ASSERT_TRUE(f.call("set_tray_today_meetings", list));
  // The second, identical list causes no rebuild, so the count stays at one after two commands.
  EXPECT_EQ(f.count_calls("tray.set_menu"), 1u);
  EXPECT_EQ(f.tray.meetings().today_meetings(),
            (std::vector<TodayMeetingInput>{{"a", "A", f.now + kMin, std::nullopt, std::nullopt}}));
  // Today's list does not feed the tooltip, which names the next meeting only.
  EXPECT_EQ(f.count_calls("tray.set_tooltip"), 0u);

  // A value of the wrong type is treated more strictly than an empty one: the whole command fails
  // and the stored list is left as it was.
  auto bad = f.call("set_tray_today_meetings",
                    {{"meetings", json::array({{{"id", "a"}, {"title", "A"}, {"startMs", "soon"}}})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            "invalid args `meetings` for command `set_tray_today_meetings`: invalid type: string \"soon\", expected i64");
  EXPECT_EQ(f.tray.meetings().today_meetings().size(), 1u);
}

TEST(TrayTooltip, ShowsTheDictationAndItsElapsedTime) {
  TrayFixture f;
  ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n1"}, {"title", "Planning"}, {"startMs", f.now + 50 * kMin}}));
  f.set_dictation(dictation::DictationState::Listening);
  f.tray.set_tray_state(app::TrayState::Recording);
  EXPECT_EQ(f.tooltip(), "Recording... 00:00");
  // Steps of one second let the elapsed time tick as it would in use; 65 of them give 01:05.
  for (int s = 0; s < 65; ++s) f.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.tooltip(), "Recording... 01:05");
  // The refresher's rounds (at 30 s and 60 s) left the dictation's tooltip alone.
  f.set_dictation(dictation::DictationState::Transcribing);
  f.tray.set_tray_state(app::TrayState::Transcribing);
  EXPECT_EQ(f.tooltip(), "Transcribing\u2026");
  f.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.tooltip(), "Transcribing\u2026");
  f.set_dictation(dictation::DictationState::Idle);
  f.tray.set_tray_state(app::TrayState::Idle);
  // 66 seconds have passed in all, so 48 minutes 54 seconds remain of the 50 minutes, shown as 49.
  // Back at idle, the meeting's line returns at once without waiting for a refresher round.
  EXPECT_EQ(f.tooltip(), "Fenlo\n  Planning \u00b7 in 49 min");
}

TEST(TrayRefresher, EndsOnceTheMeetingIsOver) {
  TrayFixture f;
  ASSERT_TRUE(f.call("set_tray_next_meeting",
                     {{"id", "n1"}, {"title", "Planning"}, {"startMs", f.now - 30 * kMin}, {"endMs", f.now + 45'000}}));
  EXPECT_TRUE(f.tray.refresh_running());
  f.advance(std::chrono::seconds(30));
  // The meeting ends 45 seconds after the start and 30 have passed. The remaining 15 seconds are
  // rounded up, so a meeting still running does not show 0 minutes.
  EXPECT_EQ(f.tooltip(), "Fenlo\n  Planning \u00b7 1 min left");
  EXPECT_EQ(f.menu()[0], "next-label | Ends in 1 min (off)");
  // The first round after the end takes the meeting away, the next one ends the refresher.
  f.advance(std::chrono::seconds(30));
  EXPECT_EQ(f.tooltip(), "Fenlo");
  EXPECT_EQ(f.menu()[0], "no-meeting | No meetings today (off)");
  EXPECT_TRUE(f.tray.refresh_running());
  f.advance(std::chrono::seconds(30));
  EXPECT_FALSE(f.tray.refresh_running());
  f.app->clear_calls();
  f.advance(std::chrono::seconds(60));
  // Two more refresh periods pass without a single call to the app, which shows that no timer was
  // left behind.
  EXPECT_TRUE(f.app->calls().empty());

  // A second start while it runs starts nothing more.
  ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n2"}, {"title", "Next"}, {"startMs", f.now + 60 * kMin}}));
  // Storing the meeting above has already started the refresher. If this call started another, one
  // period of 30 seconds would rewrite the line twice and the count below would be 2.
  f.tray.start_tray_refresh_thread();
  f.app->clear_calls();
  f.advance(std::chrono::seconds(30));
  EXPECT_EQ(f.count_calls("tray.set_item_text:next-label"), 1u);
}

TEST(TrayRefresher, AMeetingStoredAsTheLoopEndsKeepsItRunning) {
  TrayFixture f;
  // With the assumed length of 60 minutes, this meeting has one minute left.
  ASSERT_TRUE(f.call("set_tray_next_meeting", {{"id", "n1"}, {"title", "Old"}, {"startMs", f.now - 59 * kMin}}));
  f.advance(std::chrono::seconds(60));  // over at the first round, gone at the second
  bool landed = false;
  // Called just before the refresher clears its running flag, which lets the test place a new
  // meeting in exactly that gap.
  f.tray.before_refresh_flag_clear = [&] {
    // The hook may be called again when the loop next tries to end, and the meeting must be stored
    // only once.
    if (landed) return;
    landed = true;
    // Finds the flag still set, so it starts no refresher of its own.
    f.tray.store_tray_next_meeting("n2", "New", f.now + 30 * kMin, std::nullopt, std::nullopt);
  };
  f.advance(std::chrono::seconds(30));
  // Without this check the test could pass although the hook never ran.
  ASSERT_TRUE(landed);
  EXPECT_TRUE(f.tray.refresh_running());
  f.advance(std::chrono::minutes(2));
  // 60, 30 and 120 seconds make 3.5 minutes, leaving 26.5 of the 30, rounded up to 27. A refresher
  // that had ended would have left the text at its first value.
  EXPECT_EQ(f.menu()[0], "next-label | Starts in 27 min (off)");
}

TEST(TrayMenu, BuildsFromTheNewestStateWhateverThreadAskedFirst) {
  TrayFixture f;
  ASSERT_TRUE(f.recordings.begin_recording_session({.title = "Call"}));
  // Joining makes sure the request is queued before the recording ends below, so the two requests
  // are made under different states.
  std::thread([&] { f.tray.rebuild_tray_menu(); }).join();  // queued for the main thread
  ASSERT_TRUE(f.recordings.end_recording_session());
  std::thread([&] { f.tray.rebuild_tray_menu(); }).join();
  f.app->run_pending();
  // Both queued rebuilds run only now, after the session has ended. Each must read the state when
  // it runs; a state captured at the request could bring the stop item back.
  EXPECT_EQ(f.menu()[4], "toggle-meeting-recording | Record");
}

}  // namespace
}  // namespace fenlo::tray
