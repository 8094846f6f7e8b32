// The selection-capture thread over the fake platform: which context a dictation ends up with, and
// that a thread overtaken by a newer dictation leaves nothing.
#include <atomic>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/fake/fake_platform.hpp"
#include "support/clocks.hpp"
#include "support/waits.hpp"
#include "dictation/context/selection_capture.hpp"

namespace fenlo::dictation {
namespace {

using namespace std::chrono_literals;

// Stands in for the accessibility reader. The hook runs before the reading is returned, so a test
// can end the dictation or block the thread in the middle of a read.
struct ScriptedReader final : context::FocusedTextReader {
  std::optional<context::FocusedTextReading> reading;
  std::function<void()> on_read;
  std::optional<context::FocusedTextReading> read_selected_text_via_automation() override {
    if (on_read) on_read();
    return reading;
  }
};

// The clock type is a parameter because one test needs time that stands still. With StepClock a
// sleep moves the time on at once, so a capture can run to its end on the test's own thread. The
// clock comes first, as the members after it are built on it.
template <typename TestClock>
struct BasicFixture {
  TestClock clock;
  platform::fake::FakePlatform platform{&clock};
  platform::Applications apps{platform};
  platform::SystemClipboard clipboard{platform, clock};
  platform::SystemKeystrokes keys{platform, clock};
  DictationManager manager{clock};
  context::DictationContextRecords records{clock};
  // Shared ownership lets a detached thread keep the reader after the fixture is gone.
  std::shared_ptr<ScriptedReader> reader = std::make_shared<ScriptedReader>();
  bool push_to_talk = true;
  std::vector<std::string> diagnostic;
  std::optional<std::string> selection_in_app;  // what the focused application copies on Ctrl+C

  BasicFixture() {
    platform.foreground = 1;
    platform.windows[1] = {4, "notes.txt - Editor", {}};
    platform.processes[4] = "C:\\Apps\\notepad.exe";
    platform.on_send = [this](std::span<const platform::KeyEvent> events) {
      // The copy shortcut arrives as four events with the C key second. The size is checked first,
      // so the index stays in range.
      if (selection_in_app && events.size() == 4 && events[1].vk == platform::vk::kC) {
        platform.set_clipboard_text(*selection_in_app);
      }
    };
  }
  // Both callbacks capture the fixture itself, so it must outlive each use of them. The
  // push-to-talk flag is read when asked for, not when the deps are built.
  context::SelectionCaptureDeps deps() {
    return {manager, records, apps, reader, clipboard, keys, clock, [this] { return push_to_talk; },
            [this](std::string_view line) { diagnostic.emplace_back(line); }};
  }
  // Entering Listening begins a session. Its id is what a capture later compares to learn whether
  // it is still current.
  std::uint64_t listen() {
    manager.set_dictation_state(DictationState::Listening);
    return manager.session_id();
  }
};

using Fixture = BasicFixture<test::StepClock>;

TEST(SelectionCapture, ResolvesTheContextOfADictation) {
  // The optional inputs are empty when that source offers nothing. The expected window_selection
  // is separate from the stored text, because the window result keeps the raw selection even when
  // it is blank.
  struct Case {
    std::string label;
    bool push_to_talk;
    std::optional<context::FocusedTextReading> reading;
    std::optional<std::string> copied;          // the application's selection on Ctrl+C
    std::optional<std::string> last_injected;   // typed into the same application 30 s ago
    std::pair<std::string, std::string> stored;  // text and source
    context::LastDictationReplacement replacement;        // session filled in below
    std::optional<std::string> window_selection;  // the window result's selected_text
  };
  // The sources are tried in order: a selection, the previous dictation, the text before the
  // caret, nothing. The previous dictation counts if the text before the caret ends with it or
  // could not be read. "Dear Sam, see you soon" ends with "see you soon", so the replacement
  // covers its 12 characters.
  const std::vector<Case> cases = {
      {"selection read from the focused element", true, context::FocusedTextReading{"chosen", "before "}, {}, {},
       {"chosen", "selected_text"}, {}, "chosen"},
      {"blank selection counts as none", true, context::FocusedTextReading{" \n ", "the text before"}, {}, {},
       {"the text before", "before_cursor"}, {}, " \n "},
      {"previous dictation right before the caret", true, context::FocusedTextReading{{}, "Dear Sam, see you soon"},
       {}, "see you soon", {"see you soon", "last_dictation"}, {true, 0, 12}},
      {"caret moved away from the previous dictation", true, context::FocusedTextReading{{}, "something else"}, {},
       "see you soon", {"something else", "before_cursor"}, {}},
      {"no focused text: previous dictation still counts", true, std::nullopt, {}, "see you soon",
       {"see you soon", "last_dictation"}, {true, 0, 12}},
      {"toggle mode copies the selection", false, std::nullopt, "copied words", {},
       {"copied words", "selected_text"}, {}, "copied words"},
      {"nothing at all", true, std::nullopt, {}, {}, {"", "none"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Fixture f;
    f.push_to_talk = c.push_to_talk;
    f.reader->reading = c.reading;
    f.selection_in_app = c.copied;
    f.platform.set_clipboard_text("user's clipboard");
    if (c.last_injected) {
      // Stored 30 s before the session starts, under the name of the application in the
      // foreground, so it is recent enough and belongs to the right one.
      f.records.last_injected.set({c.last_injected, "notepad", f.clock.now(), c.last_injected->size()});
      f.clock.sleep_for(30s);
    }
    auto session = f.listen();
    // Called directly instead of through a slot, so everything is stored by the time it returns.
    context::run_selection_capture_thread(f.deps(), session);

    EXPECT_EQ(f.manager.dictation_context_snapshot(), c.stored);
    auto expected = c.replacement;
    // The session id is expected even where there is nothing to replace; only the present flag
    // tells the two apart.
    expected.session_id = session;
    EXPECT_EQ(f.records.last_replacement.take(), expected);
    auto captured = f.records.captured_context.take_for(session);
    EXPECT_EQ(captured.session_id, session);
    EXPECT_EQ(captured.snapshot.app_category, context::AppCategory::kTextEditor);
    EXPECT_EQ(captured.context["window_title"], "notes.txt - Editor");
    EXPECT_EQ(std::get<context::WindowContext>(captured.results.at("window")).selected_text, c.window_selection);
    EXPECT_EQ(f.platform.clipboard_text(), "user's clipboard") << "a copy capture puts the clipboard back";
    if (c.push_to_talk) {
      EXPECT_TRUE(f.platform.sent.empty()) << "no copy shortcut while the hotkey is held";
      EXPECT_FALSE(captured.results.contains("clipboard_selection"));
    }
    // One line is written per capture, whichever source wins.
    ASSERT_EQ(f.diagnostic.size(), 1u);
    EXPECT_EQ(f.diagnostic[0], c.last_injected ? "last_injected check: same_app=true, elapsed=30s, chars=12"
                                               : "last_injected check: NO last_injected stored");
  }
}

// The text before the caret equals the previous dictation in both rows, so only age or application
// can rule it out. At 601 s it is just past the 600 s limit. The same words are then stored as
// plain text before the caret, with no replacement.
TEST(SelectionCapture, PreviousDictationExpiresAndBelongsToItsApplication) {
  for (auto [label, wait, app] : {std::tuple{"after 601 s", 601s, std::string("notepad")},
                                  std::tuple{"another application", 1s, std::string("mail")}}) {
    SCOPED_TRACE(label);
    Fixture f;
    f.reader->reading = context::FocusedTextReading{{}, "see you soon"};
    f.records.last_injected.set({"see you soon", app, f.clock.now(), 12});
    f.clock.sleep_for(wait);
    auto session = f.listen();
    context::run_selection_capture_thread(f.deps(), session);
    EXPECT_EQ(f.manager.dictation_context_snapshot().second, "before_cursor");
    EXPECT_FALSE(f.records.last_replacement.take().present);
  }
}

TEST(SelectionCapture, AThreadOvertakenByItsDictationLeavesNothing) {
  Fixture f;
  f.reader->reading = context::FocusedTextReading{"chosen", {}};
  f.records.last_injected.set({"chosen", "notepad", f.clock.now(), 6});
  auto session = f.listen();
  int reads = 0;
  // The dictation ends while the window provider reads the focused element.
  f.reader->on_read = [&] {
    // The first reading passes with the session still current and the second one ends it. A check
    // made only at the start would miss this, so the thread has to check again before it stores.
    if (++reads == 2) {
      f.manager.set_dictation_state(DictationState::Idle);
    }
  };
  context::run_selection_capture_thread(f.deps(), session);
  EXPECT_FALSE(f.records.last_replacement.take().present);
  EXPECT_TRUE(f.records.captured_context.empty());
  // A session id of 0 marks the default context, which belongs to no dictation.
  EXPECT_EQ(f.records.captured_context.take_for(session).session_id, 0u) << "the completion gets the default";

  // A newer dictation began: the old thread stores nothing for it either.
  Fixture g;
  g.reader->reading = context::FocusedTextReading{"chosen", {}};
  auto old_session = g.listen();
  // After both changes the state is Listening again, just as when the thread started. Only the
  // session id shows that this is another dictation.
  g.reader->on_read = [&] {
    g.manager.set_dictation_state(DictationState::Idle);
    g.manager.set_dictation_state(DictationState::Listening);
  };
  context::run_selection_capture_thread(g.deps(), old_session);
  EXPECT_EQ(g.manager.dictation_context_snapshot().second, "none");
  EXPECT_TRUE(g.records.captured_context.empty());
}

TEST(SelectionCapture, RunsOnItsOwnThreadAndMarksItselfDone) {
  Fixture f;
  f.reader->reading = context::FocusedTextReading{"chosen", {}};
  auto session = f.listen();
  ContextCaptureThreadSlot slot;
  ASSERT_TRUE(context::start_selection_capture_thread(slot, f.deps(), session));
  // Taking the handle empties the slot, which is why the same slot can start the second thread
  // below.
  auto handle = slot.take();
  ASSERT_TRUE(handle && handle->started());
  ASSERT_TRUE(test::eventually([&] { return handle->finished(); }));
  EXPECT_TRUE(handle->join_if_finished());
  EXPECT_EQ(f.records.captured_context.take_for(session).session_id, session);

  // Ended early at a session check: still marked done.
  Fixture g;
  auto stale = g.listen();
  {
    // The session is over before its thread starts, so the thread should stop at its first check.
    g.manager.set_dictation_state(DictationState::Idle);
  }
  ASSERT_TRUE(context::start_selection_capture_thread(slot, g.deps(), stale));
  handle = slot.take();
  ASSERT_TRUE(handle);
  EXPECT_TRUE(test::eventually([&] { return handle->finished(); }));
}

TEST(SelectionCapture, ClearUserSessionStateForgetsThePreviousDictation) {
  Fixture f;
  f.records.last_injected.set({"see you soon", "notepad", f.clock.now(), 12});
  f.records.session_context.push_session_context("see you soon", "other");
  // Session 7 is arbitrary here; the records are filled by hand to see which of them the clearing
  // empties.
  f.records.captured_context.put({{}, nlohmann::json::object(), {}, 7});
  f.records.last_replacement.set({true, 7, 12});
  context::clear_user_session_state(f.records);
  EXPECT_TRUE(f.records.session_context.session_history_texts().empty());
  EXPECT_TRUE(f.records.captured_context.empty());
  EXPECT_TRUE(f.records.last_replacement.take().present) << "the replacement is not touched";

  // This text ends with the cleared dictation, so a surviving last_injected would make the source
  // "last_dictation". Getting "before_cursor" shows that it was forgotten.
  f.reader->reading = context::FocusedTextReading{{}, "Dear Sam, see you soon"};
  auto session = f.listen();
  context::run_selection_capture_thread(f.deps(), session);
  EXPECT_EQ(f.manager.dictation_context_snapshot().second, "before_cursor");
}

// The slot's shut down closes the gate before the objects it lends go: a thread waiting on the
// clipboard is woken and joined (a clock that never moves cannot hold the quit), one inside an
// accessibility reading is left detached and comes back to nothing.
TEST(SelectionCapture, AThreadAtItsSlotsShutDownStoresNothingMore) {
  for (const bool in_reading : {false, true}) {
    SCOPED_TRACE(in_reading ? "inside a reading" : "waiting for the copied selection");
    // Kept on the heap so that the fixture can be destroyed while the thread may still be running.
    auto f = std::make_unique<BasicFixture<FakeClock>>();
    // This extra share keeps the reader alive past the fixture, and its use count later tells when
    // the thread has let go.
    auto reader = f->reader;
    std::promise<void> release;
    // The hook holds its own copy of the shared future, so a thread blocked on it needs nothing
    // from the fixture.
    auto released = release.get_future().share();
    std::atomic<bool> reading{false};
    reader->reading = context::FocusedTextReading{in_reading ? "chosen" : "", {}};
    reader->on_read = [&reading, released, in_reading] {
      reading = true;
      if (in_reading) released.wait();
    };
    f->push_to_talk = false;  // no selection read: the copy fallback runs and polls the clipboard
    f->platform.set_clipboard_text("user's clipboard");
    auto session = f->listen();
    auto slot = std::make_unique<ContextCaptureThreadSlot>();
    ASSERT_TRUE(context::start_selection_capture_thread(*slot, f->deps(), session));
    // Shut down must meet the thread at the intended place, so the test first waits until it is
    // inside the reading or asleep between clipboard polls.
    if (in_reading) {
      ASSERT_TRUE(test::eventually([&] { return reading.load(); }));
    } else {
      ASSERT_TRUE(f->clock.wait_for_sleepers(1));
    }

    // A thread in a reading cannot be woken, so a short 20 ms limit runs out and the result is
    // false. The polling thread is woken and joined well within 10 s, giving true.
    EXPECT_EQ(slot->shut_down(in_reading ? 20ms : 10s), !in_reading);
    EXPECT_TRUE(f->records.captured_context.empty());
    EXPECT_EQ(f->manager.dictation_context_snapshot().second, "none");
    EXPECT_EQ(f->platform.clipboard_text(), "user's clipboard");
    // The slot goes before the objects its thread was lent. The reading is released only after
    // both are gone, so the returning thread would touch destroyed objects if the gate let it
    // through.
    slot.reset();
    f.reset();
    if (in_reading) release.set_value();
    // The thread's end drops its share of the reader.
    EXPECT_TRUE(test::eventually([&] { return reader.use_count() == 1; }));
  }
}

}  // namespace
}  // namespace fenlo::dictation
