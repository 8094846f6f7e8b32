// The commands the meeting view and the account-change flow call, answered by the core built from
// fake backends: the fence an account change puts up, the notes, the system-audio switch and what
// a begun stop changes of their answers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "fakes/fake_auth.hpp"
#include "meeting/recording/current_session.hpp"
#include "meeting/recording/module.hpp"
#include "support/api_at_fake_cloud.hpp"
#include "support/fake_core.hpp"

namespace fenlo::meeting {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using desktop::json;

using test::owner_of;

// A file that is missing or cannot be opened gives an empty string rather than an error, so in
// these tests it shows up as a mismatch with the expected text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SessionCommands : public ::testing::Test {
 protected:
  // The two accounts are made to differ in their user id. The core is pointed at the server named
  // in the token of `me`, because a start with a token for another server is refused.
  SessionCommands() {
    other.user_id = me.user_id + 1;
    fake.core.api().set_api_base_url(me.backend_public_url);
  }
  // Covers a test that leaves early on a failed ASSERT with its capture still running. The body
  // runs before the members are destroyed, so `fake` is still usable here. After a test that
  // already stopped its capture this only sets the flag again.
  ~SessionCommands() override { stop_capture(); }

  recording::Module& module() { return fake.core.recording(); }
  FakeClock& clock() { return static_cast<FakeClock&>(fake.clock()); }
  json token(const fakes::FakeAccount& account) { return json{{"token", fakes::make_account_token(account)}}; }

  // Does what `fake.call` does, but from a window of the caller's choice. The promise is shared
  // because the reply's callback keeps its own hold on it. `command` is copied, not moved, into
  // the request since the reply and the failure message still need it. The 10 s are real time, not
  // the fake clock's.
  Result<json> call_from(std::string window, std::string command, json payload) {
    auto reply = std::make_shared<std::promise<Result<json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = command, .payload = std::move(payload), .window_label = std::move(window),
                                   .reply = desktop::Reply(command, [reply](Result<json> r) { reply->set_value(r); })};
    EXPECT_TRUE(fake.core.dispatch_command(request));
    EXPECT_EQ(answer.wait_for(10s), std::future_status::ready) << command;
    return answer.get();
  }

  // A session in the slot, stopped, with a recording on disk as the stop leaves it.
  std::string stopped_recording(std::optional<api::RecordingOwner> owner, bool uploaded = false) {
    clock().advance(1s);  // ids follow the wall clock
    auto id = module().slot().begin_recording_session({.title = "Planning"});
    EXPECT_TRUE(id);
    // The session is ended, not removed: the slot goes on naming it as the latest one, which the
    // account change and the notes both depend on.
    EXPECT_TRUE(module().slot().end_recording_session());
    store::RecordingMeta meta;
    meta.format = 1;
    meta.session_id = *id;
    meta.owner = std::move(owner);
    meta.started_at = clock().wall_now();
    if (uploaded) meta.uploaded_meeting_id = "meeting-1";
    auto dir = module().store().recording_session_dir(*id);
    // The folder has to exist before the two writes below, as an output file stream creates a file
    // but no folders.
    fs::create_directories(*dir);
    meta.mixed_path = *dir / "mixed.wav";
    std::ofstream(*dir / "mixed.wav") << "RIFF";
    EXPECT_TRUE(module().store().save_recording_meta(*dir, meta));
    return *id;
  }

  // System audio starts switched off, which the switch test takes as its first state. A failed
  // start is reported and gives an empty id, so the calling test runs on.
  std::string start_recording() {
    auto payload = token(me);
    payload["title"] = "Standup";
    payload["recordSystemAudio"] = false;
    auto started = fake.call("start_meeting_recording", payload);
    EXPECT_TRUE(started) << started.error();
    return started ? started->at("session_id").get<std::string>() : std::string();
  }

  // What the stop's first step does; the pipeline then ends on its own.
  void stop_capture() {
    // Held as a shared pointer so that the pipeline's end can be polled after the slot's mutex is
    // released. The capture itself stays in the slot.
    std::shared_ptr<capture::PipelineOutcome> outcome;
    {
      auto& slot = module().active_capture();
      std::lock_guard lock(slot.mutex);
      if (!slot.active) return;
      slot.active->capture_stop_flag->store(true);
      outcome = slot.active->pipeline.outcome;
    }
    // At most 400 rounds, which is 20 s on the fake clock and about 2 s of real sleep. The short
    // sleep lets the pipeline's thread act on each step of the clock. Running out of rounds is not
    // reported here.
    for (int i = 0; i < 400 && !outcome->ended_normally; ++i) {
      clock().advance(50ms);
      std::this_thread::sleep_for(5ms);
    }
  }

  test::FakeCore fake;
  fakes::FakeAccount me;
  fakes::FakeAccount other;
};

TEST_F(SessionCommands, AccountChangeInTheOrderTheInterfaceCalls) {
  EXPECT_EQ(*fake.call("begin_meeting_account_change", token(me)), nullptr) << "no recording";
  EXPECT_EQ(*fake.call("get_current_meeting_session"), nullptr);
  EXPECT_EQ(*fake.call("wait_for_meeting_uploads"), nullptr) << "no upload runs: at once";
  {
    // Holding the permit is how the test plays a running upload. It is released at the end of this
    // block, after which the same command answers at once again.
    auto upload = module().upload_lock().try_acquire();
    ASSERT_TRUE(upload);
    auto reply = std::make_shared<std::promise<Result<json>>>();
    auto answer = reply->get_future();
    desktop::InvokeRequest request{.command = "wait_for_meeting_uploads", .payload = json::object(), .window_label = "main",
                                   .reply = desktop::Reply("wait_for_meeting_uploads",
                                                           [reply](Result<json> r) { reply->set_value(r); })};
    // Read before the command is sent, so the measured time can only be longer than the command's
    // own wait. That is why the check below is a lower bound: 30 s or more passes, and the loop
    // gives up at 60 s.
    const auto asked = clock().now();
    ASSERT_TRUE(fake.core.dispatch_command(request));
    // Second by second, so the wait's deadline is met whenever its timer started.
    while (answer.wait_for(20ms) != std::future_status::ready && clock().now() - asked < 60s) {
      clock().advance(1s);
    }
    // The clock may have passed the deadline while the answer is still on its way from another
    // thread, so this last wait is in real time.
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_GE(clock().now() - asked, 30s) << "it waited the whole 30 s";
    EXPECT_EQ(answer.get().error(), "recording upload is still running; retry the account change");
  }
  EXPECT_EQ(*fake.call("wait_for_meeting_uploads"), nullptr) << "the permit was given back";
  EXPECT_EQ(*fake.call("end_meeting_account_change"), nullptr);

  const std::string id = start_recording();
  // The recording was started by `me` and the token is for `other`, yet its id is answered. Once
  // stopped, another account's recording is answered with null, as the cases of the next test
  // show.
  EXPECT_EQ(*fake.call("begin_meeting_account_change", token(other)), id) << "a running recording of anyone";
  auto current = fake.call("get_current_meeting_session");
  ASSERT_TRUE(current) << current.error();
  const auto started_ms = recording::epoch_milliseconds(module().slot().read_recording_session()->started_at);
  // Comparing the whole text pins the order of the keys too, and that unset fields are sent as
  // null while empty notes are sent as an empty string.
  EXPECT_EQ(current->dump(), R"({"session_id":")" + id + R"(","platform":null,"title":"Standup","started_at_ms":)" +
                                 std::to_string(started_ms) +
                                 R"(,"notes":"","folder":null,"meetingUrl":null,"calendarInviteId":null,)"
                                 R"("meetingId":null,"notebookId":null})");
  EXPECT_EQ(*fake.call("end_meeting_account_change"), nullptr);
  EXPECT_FALSE(fake.windows.account_change_owner.get());
  stop_capture();
}

TEST_F(SessionCommands, BeginAccountChangeFencesAndNamesTheRecordingToSave) {
  // The token is checked before the fence goes up. If it were the other way round, a refused call
  // would leave the fence standing and block the next change.
  EXPECT_EQ(fake.call("begin_meeting_account_change", json{{"token", "x.y.z"}}).error(), "invalid account token");
  EXPECT_FALSE(fake.windows.account_change_owner.get()) << "a bad token changes nothing";

  EXPECT_TRUE(fake.call("begin_meeting_account_change", token(me)));
  EXPECT_EQ(fake.call("begin_meeting_account_change", token(me)).error(), "account change already in progress");
  EXPECT_EQ(call_from("settings", "begin_meeting_account_change", token(me)).error(),
            "account change already in progress");
  // The call from the wrong window succeeds without doing anything, so a caller cannot tell from
  // the answer whether the fence came down.
  EXPECT_TRUE(call_from("settings", "end_meeting_account_change", json::object()));
  EXPECT_EQ(fake.windows.account_change_owner.get(), "main") << "only the window that began it ends it";
  EXPECT_TRUE(fake.call("end_meeting_account_change"));

  struct Case {
    const char* what;
    std::optional<api::RecordingOwner> owner;
    bool uploaded;
    bool busy;
    bool answers_id;
  };
  // The last two cases differ only in `busy`: an ownerless recording is answered with null while
  // the lock is free and with its id while an operation holds it.
  const Case cases[] = {
      {"this account's unsaved recording", owner_of(me), false, false, true},
      {"another account's", owner_of(other), false, false, false},
      {"already uploaded", owner_of(me), true, false, false},
      {"ownerless while idle", std::nullopt, false, false, false},
      {"ownerless while an operation holds the lock", std::nullopt, false, true, true},
  };
  for (const auto& c : cases) {
    // Recordings of earlier cases stay on disk. The second case still expects null although the
    // first one's unsaved recording belongs to this account, so only the latest session counts.
    const std::string id = stopped_recording(c.owner, c.uploaded);
    // The permit lives until the end of the round and therefore covers the call below. When the
    // case is not busy an empty optional stands in and the lock stays free.
    auto operation = c.busy ? module().slot().operation_lock().try_acquire()
                            : std::optional<RecordingOperationLock::Permit>();
    auto answer = fake.call("begin_meeting_account_change", token(me));
    ASSERT_TRUE(answer) << c.what << ": " << answer.error();
    EXPECT_EQ(*answer, c.answers_id ? json(id) : json(nullptr)) << c.what;
    // Without this the next round's begin would be refused as already in progress.
    EXPECT_TRUE(fake.call("end_meeting_account_change"));
  }
}

TEST_F(SessionCommands, NotesGoToTheLatestSessionAndItsFile) {
  EXPECT_EQ(fake.call("set_meeting_notes", json{{"sessionId", "x"}, {"text", "a"}}).error(), "no recording session");
  const std::string older = stopped_recording(owner_of(me));
  const std::string latest = stopped_recording(owner_of(me));
  // The older recording still has its folder, but notes are taken only for the session in the
  // slot. The error differs from the one given when there has been no session at all.
  EXPECT_EQ(fake.call("set_meeting_notes", json{{"sessionId", older}, {"text", "a"}}).error(),
            "recording session has changed");
  ASSERT_TRUE(fake.call("set_meeting_notes", json{{"sessionId", latest}, {"text", "just stopped"}}));
  const auto notes_file = *module().store().recording_session_dir(latest) / "notes.txt";
  EXPECT_EQ(read_text(notes_file), "just stopped");

  // Whichever call takes the slot last wins in memory, and its text is the one on disk.
  std::vector<std::thread> writers;
  // Ten calls race, so no particular draft can be expected. What must hold is that file and memory
  // agree: if the file were written outside the order in which the slot was taken, "draft 3" could
  // be on disk with "draft 7" in memory. `i` is captured by value because the loop goes on
  // changing it.
  for (int i = 0; i < 10; ++i) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(fake.call("set_meeting_notes", json{{"sessionId", latest}, {"text", "draft " + std::to_string(i)}}));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(read_text(notes_file), module().slot().read_recording_session()->notes);

  EXPECT_EQ(*fake.call("is_latest_stopped_meeting", json{{"sessionId", latest}}), true);
  EXPECT_EQ(*fake.call("is_latest_stopped_meeting", json{{"sessionId", older}}), false);
}

TEST_F(SessionCommands, SystemAudioSwitchAndWhatABegunStopChanges) {
  EXPECT_EQ(*fake.call("get_meeting_system_audio"), nullptr);
  EXPECT_EQ(*fake.call("get_meeting_capture_health"), nullptr);
  const std::string id = start_recording();
  EXPECT_EQ(*fake.call("is_latest_stopped_meeting", json{{"sessionId", id}}), false) << "still recording";
  // One shape serves both as the command's answer and as the payload of the event, so the same
  // value is compared with each.
  const json off{{"session_id", id}, {"enabled", false}};
  EXPECT_EQ(*fake.call("get_meeting_system_audio"), off);

  std::shared_ptr<capture::SystemAudioSwitch> audio_switch;
  {
    // The pointer is copied under the slot's mutex. The test can then read the generation later
    // without going through the slot again.
    std::lock_guard lock(module().active_capture().mutex);
    audio_switch = module().active_capture().active->system_audio;
  }
  // Reads the whole event list anew on each call, so the result grows: one entry after the
  // repeated "off", two after "on".
  auto sent = [&] {
    std::vector<json> payloads;
    for (const auto& e : fake.app->events()) {
      if (e.event == "meeting-audio-sources-changed") payloads.push_back(e.payload);
    }
    return payloads;
  };
  EXPECT_EQ(*fake.call("set_meeting_system_audio", json{{"sessionId", id}, {"enabled", false}}), off);
  EXPECT_EQ(audio_switch->generation, 0u) << "the same value changes nothing";
  EXPECT_EQ(sent(), std::vector<json>{off}) << "but is still announced";
  const json on{{"session_id", id}, {"enabled", true}};
  EXPECT_EQ(*fake.call("set_meeting_system_audio", json{{"sessionId", id}, {"enabled", true}}), on);
  EXPECT_EQ(audio_switch->generation, 1u);
  EXPECT_EQ(fake.call("get_meeting_capture_health")->at("system"), "starting");
  EXPECT_EQ(fake.call("set_meeting_system_audio", json{{"sessionId", "other"}, {"enabled", true}}).error(),
            "recording session has changed");

  {
    // Only the flag is set and the capture stays in the slot. This separates the two kinds of
    // answer: the switch goes by the flag, the health by whether the slot is filled.
    std::lock_guard lock(module().active_capture().mutex);
    module().active_capture().active->capture_stop_flag->store(true);
  }
  EXPECT_EQ(*fake.call("get_meeting_system_audio"), nullptr) << "a stop has begun";
  EXPECT_EQ(fake.call("set_meeting_system_audio", json{{"sessionId", id}, {"enabled", false}}).error(),
            "recording session has changed");
  auto health = fake.call("get_meeting_capture_health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->at("session_id"), id) << "the health answers until the slot is emptied";
  // Still the two events of the accepted calls. The call with a wrong id and the one after the
  // stop had begun announced nothing.
  EXPECT_EQ(sent().size(), 2u);
  stop_capture();
}

TEST_F(SessionCommands, MeetingViewNavigatesTheInterface) {
  EXPECT_EQ(*fake.call("show_meeting_view"), nullptr);
  EXPECT_EQ(*fake.call("hide_meeting_view"), nullptr);
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& e : fake.app->events()) {
    // Other events are left out, but the order of these two kinds is kept. Showing the view
    // navigates first and then refreshes; hiding it only navigates back to "/".
    if (e.event == "app://navigate" || e.event == "meeting-view://refresh") sent.emplace_back(e.event, e.payload.dump());
  }
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{{"app://navigate", R"({"path":"/meeting"})"},
                                                                    {"meeting-view://refresh", "null"},
                                                                    {"app://navigate", R"({"path":"/"})"}}));
  // With no recording the transcript is an empty string, whereas the session and health commands
  // answer null.
  EXPECT_EQ(*fake.call("get_current_committed_transcript"), "");
}

}  // namespace
}  // namespace fenlo::meeting
