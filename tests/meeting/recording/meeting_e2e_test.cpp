// Meeting recordings end to end on real parts (tests/support/meeting_rig.hpp): speech on the
// virtual microphone and a sweep on the speakers at once, live transcription against the fake
// speech-to-text service, the stop as the page calls it, and what the files and the fake service
// hold afterwards; a speech-to-text connection that drops mid-sentence; and a recording that a
// dictation key and a suspend run into. The gap longer than the replay ring is in
// meeting_e2e_gap_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "dictation/module.hpp"
#include "dictation/notices.hpp"
#include "meeting/recording/module.hpp"
#include "platform/linux/pulse_audio_host.hpp"
#include "support/log_capture.hpp"
#include "support/meeting_rig.hpp"
#include "support/waits.hpp"
#include "support/wav_16k.hpp"

namespace fenlo::meeting {
namespace {

using namespace std::chrono_literals;
using desktop::json;
using test::MeetingRig;

// The core's sound server on the rig's private PulseAudio: the Linux backend.
test::MeetingRigOptions on_pulse() {
  return {.pulse_host = [](const std::string& server) -> std::shared_ptr<platform::Host> {
    return std::make_shared<platform::linux::PulseAudioHost>(server);
  }};
}

constexpr std::size_t kChunkSamples = 16'384;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Where each sound sits in the mix, and how much of (a + b) x 0.5 the mix holds, half a second at
// a time: a window counts when the mix, searched near where it should be (a loaded machine's
// capture may have lost a period before it), matches it closely at about half the level.
struct MixCheck {
  test::Alignment a, b;
  double windows_found = 0.0;
  double level = 0.0;  // least-squares gain of the expected sum in the found windows
};
MixCheck check_mix(const std::vector<float>& a, const std::vector<float>& b, const std::vector<float>& mix) {
  MixCheck out;
  const long room = static_cast<long>(mix.size());
  out.a = test::best_alignment(a, mix, 0, room - static_cast<long>(a.size()) / 2);
  std::vector<float> rest = mix;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const long j = out.a.lag + static_cast<long>(i);
    if (j >= 0 && j < room) rest[static_cast<std::size_t>(j)] -= 0.5f * a[i];
  }
  out.b = test::best_alignment(b, rest, 0, room - static_cast<long>(b.size()) / 2);
  std::vector<float> expected(mix.size(), 0.0f);
  for (const auto& [source, lag] : {std::pair{&a, out.a.lag}, std::pair{&b, out.b.lag}}) {
    for (std::size_t i = 0; i < source->size(); ++i) {
      const long j = lag + static_cast<long>(i);
      if (j >= 0 && j < room) expected[static_cast<std::size_t>(j)] += 0.5f * (*source)[i];
    }
  }
  constexpr long kWindow = 8000;
  std::size_t sounding = 0, found = 0;
  double xy = 0, xx = 0;
  for (long at = 0; at + kWindow <= room; at += kWindow) {
    const auto window = std::span<const float>(expected).subspan(static_cast<std::size_t>(at), kWindow);
    if (test::onset(window, 0.02f) == window.size()) continue;
    ++sounding;
    const auto near = test::best_alignment(window, mix, std::max(0L, at - 1600), std::min(room - kWindow, at + 1600));
    if (near.correlation < 0.9) continue;
    ++found;
    for (long i = 0; i < kWindow; ++i) {
      xy += double(window[static_cast<std::size_t>(i)]) * mix[static_cast<std::size_t>(near.lag + i)];
      xx += double(window[static_cast<std::size_t>(i)]) * window[static_cast<std::size_t>(i)];
    }
  }
  out.windows_found = sounding == 0 ? 0.0 : static_cast<double>(found) / static_cast<double>(sounding);
  out.level = xx > 0 ? xy / xx : 0.0;
  return out;
}

TEST(MeetingEndToEnd, MixedCaptureLiveTranscriptAndUpload) {
  MeetingRig rig(on_pulse());
  ASSERT_TRUE(rig.ready()) << "pulseaudio or the fake cloud did not start";
  const auto speech_wav = rig.pulse->speak("The quarterly numbers are in, and they look better than last year.", "mic.wav");
  const auto sweep_wav = rig.sweep("2.5");
  const auto speech = test::read_wav_16k(speech_wav);
  const auto sweep = test::read_wav_16k(sweep_wav);
  ASSERT_GT(speech.size(), 32'000u);
  ASSERT_FALSE(sweep.empty());
  rig.stt->script({fakes::SttAwaitAudio{.chunks = 10}, fakes::SttSend{fakes::stt_partial("The quarterly")},
                   fakes::SttSend{fakes::stt_committed("The quarterly numbers are in.", 0.25, 1.5)},
                   fakes::SttAwaitAudio{.chunks = 40},
                   fakes::SttSend{fakes::stt_committed("They look better than last year.", 1.75, 3.0)}});

  auto started = rig.start("Quarterly review");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->at("meeting_id"), MeetingRig::kMeetingId);
  const std::string id = started->at("session_id").get<std::string>();
  ASSERT_TRUE(rig.stt->wait_until([](const auto& c) { return !c.empty() && !c[0].audio.empty(); }, 30s));
  ASSERT_TRUE(rig.wait_until_capturing());

  auto speaking = std::async(std::launch::async, [&] { return rig.pulse->play(speech_wav, "micfeed"); });
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(rig.pulse->play(sweep_wav, "spk"));
  ASSERT_TRUE(speaking.get());
  ASSERT_TRUE(test::eventually([&] { return rig.last_segments().size() == 2; }, 30s))
      << "the committed pieces reach the pages while recording";
  std::this_thread::sleep_for(300ms);

  auto stopped = rig.stop(id);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, MeetingRig::kMeetingId) << "completed in the service";

  // The file holds both sources at half their level.
  const auto dir = rig.recording_dir(id);
  const auto mixed = test::read_wav_16k(dir / "mixed.wav");
  ASSERT_GT(mixed.size(), speech.size());
  const auto mix = check_mix(speech, sweep, mixed);
  EXPECT_GT(mix.a.lag + static_cast<long>(speech.size()), mix.b.lag) << "speech and sweep overlap";
  EXPECT_GE(mix.windows_found, 0.8) << "speech at " << mix.a.lag << ", sweep at " << mix.b.lag;
  EXPECT_NEAR(mix.level, 1.0, 0.1) << "each source enters at half its level";

  // The service holds mixed.wav byte for byte, the last batch padded with silence to whole chunks.
  const auto pcm = test::wav_pcm_bytes(dir / "mixed.wav");
  ASSERT_EQ(pcm.size(), mixed.size() * 2);
  const auto batches = rig.reassembled_batches();
  ASSERT_GE(batches.size(), pcm.size()) << "every chunk from 0 on, none missing";
  EXPECT_LT(batches.size() - pcm.size(), kChunkSamples * 2);
  EXPECT_TRUE(batches.compare(0, pcm.size(), pcm) == 0) << "the batches are the file";
  EXPECT_EQ(batches.find_first_not_of('\0', pcm.size()), std::string::npos) << "padding is silence";
  // Speech-to-text heard the same samples in the same order, from the first one.
  const auto heard = rig.stt_audio(0);
  EXPECT_EQ(heard.size(), pcm.size());
  EXPECT_TRUE(heard == pcm.substr(0, heard.size())) << "speech-to-text got the mix in order";

  // The committed pieces: on the pages, in transcript.txt and at the service.
  EXPECT_EQ(rig.last_segments().dump(),
            json::parse(R"([{"text":"The quarterly numbers are in.","start":0.25,"end":1.5},
                            {"text":"They look better than last year.","start":1.75,"end":3.0}])")
                .dump());
  const auto final_state = rig.events("meeting-transcript-state").back();
  EXPECT_EQ(final_state.at("partial"), "") << "the stop leaves no pending partial";
  EXPECT_EQ(final_state.at("session_id"), id);
  const auto transcript = read_text(dir / "transcript.txt");
  EXPECT_NE(transcript.find("The quarterly numbers are in."), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("They look better than last year."), std::string::npos) << transcript;
  EXPECT_EQ(rig.transcript_posts().size(), 2u);

  const auto stops = rig.realtime->stops(MeetingRig::kRealtimeId);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].value("audioComplete", false), true);
  EXPECT_EQ(stops[0].value("fallbackMode", true), false);
  auto& store = rig.core->core.recording().store();
  auto meta = store.load_recording(id);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(meta->uploaded_meeting_id, MeetingRig::kMeetingId);
  EXPECT_NEAR(meta->duration_seconds, static_cast<double>(mixed.size()) / 16000.0, 1e-6);
  EXPECT_FALSE(store.has_automatic_upload_marker(id)) << "nothing is left to upload";
  EXPECT_FALSE(*rig.core->call("is_meeting_recording"));
}


TEST(MeetingEndToEnd, ADroppedSpeechToTextSocketReconnectsOnceAndReplaysFromTheLastCommit) {
  test::LogCapture log{live::kCommandsTarget};
  MeetingRig rig(on_pulse());
  ASSERT_TRUE(rig.ready()) << "pulseaudio or the fake cloud did not start";
  const auto speech_wav = rig.pulse->speak("We lost the line in the middle of this sentence, and came back.", "mic.wav");
  const auto sweep_wav = rig.sweep("3");
  // Cut mid-sentence: a commit, more speech, then the socket goes without a close frame.
  rig.stt->script({fakes::SttAwaitAudio{.chunks = 10},
                   fakes::SttSend{fakes::stt_committed("We lost the line.", 0.25, 1.25)},
                   fakes::SttAwaitAudio{.chunks = 35}, fakes::SttDrop{}});

  auto started = rig.start("Bad line");
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  // The fake takes a connection's script when it serves it: the next one's comes after that.
  ASSERT_TRUE(rig.stt->wait_until([](const auto& c) { return !c.empty(); }, 30s));
  rig.stt->script({fakes::SttAwaitAudio{.chunks = 20},
                   fakes::SttSend{fakes::stt_committed("And came back.", 0.5, 1.5)}});
  ASSERT_TRUE(rig.wait_until_capturing());
  auto speaking = std::async(std::launch::async, [&] { return rig.pulse->play(speech_wav, "micfeed"); });
  ASSERT_TRUE(rig.pulse->play(sweep_wav, "spk"));
  ASSERT_TRUE(speaking.get());
  ASSERT_TRUE(test::eventually([&] { return rig.last_segments().size() == 2; }, 60s)) << rig.last_segments().dump();
  std::this_thread::sleep_for(300ms);
  auto stopped = rig.stop(id);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(*stopped, MeetingRig::kMeetingId);

  // One cycle, after its first wait of a second, replaying from the last committed end.
  EXPECT_TRUE(log.contains("[scribe] unexpected close — signalling reconnect"));
  EXPECT_TRUE(log.contains("[scribe-reconnect] success after 1 attempts (offset 1.25s)"));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("[scribe-reconnect] starting") != std::string::npos; }),
            1);
  EXPECT_EQ(rig.tokens_minted.load(), 2) << "the start's token and the reconnect's";
  const auto connections = rig.stt->connections();
  ASSERT_EQ(connections.size(), 2u);
  ASSERT_FALSE(connections[0].audio_arrivals.empty());
  ASSERT_FALSE(connections[1].audio_arrivals.empty());
  EXPECT_GE(connections[1].audio_arrivals.front() - connections[0].audio_arrivals.back(), 1000ms);

  // The new connection heard mixed.wav from the last committed end on, and nothing else.
  const auto pcm = test::wav_pcm_bytes(rig.recording_dir(id) / "mixed.wav");
  const std::size_t from = 2 * 20'000;  // 1.25 s
  ASSERT_GT(pcm.size(), from);
  const auto after = rig.stt_audio(1);
  EXPECT_EQ(after.size(), pcm.size() - from);
  EXPECT_TRUE(after == pcm.substr(from, after.size())) << "the replay and what followed are the file";
  const auto before = rig.stt_audio(0);
  EXPECT_TRUE(before == pcm.substr(0, before.size())) << "the first connection heard the file's start";

  // Segment times on the recording's time line: the second counts from the replay's start.
  const auto segments = rig.last_segments();
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_DOUBLE_EQ(segments[1].at("start").get<double>(), 1.75);
  EXPECT_DOUBLE_EQ(segments[1].at("end").get<double>(), 2.75);
  test::expect_continuous(segments);
  const auto stops = rig.realtime->stops(MeetingRig::kRealtimeId);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].value("fallbackMode", true), false) << "the replay covered the gap";
  EXPECT_FALSE(rig.core->core.recording().store().has_automatic_upload_marker(id));
}

TEST(MeetingEndToEnd, ADictationKeyIsRefusedAndASuspendStopsTheRecording) {
  MeetingRig rig(on_pulse());
  ASSERT_TRUE(rig.ready()) << "pulseaudio or the fake cloud did not start";
  ASSERT_TRUE(rig.core->core.start());
  ASSERT_TRUE(rig.core->sleep_notifications.registered());
  const auto speech_wav = rig.pulse->speak("Nobody dictates while the meeting records.", "mic.wav");
  auto& recording = rig.core->core.recording();

  // A local recording: nothing at the service clears the marker the suspend writes.
  auto started = rig.start("Planning", false);
  ASSERT_TRUE(started) << started.error();
  const std::string id = started->at("session_id").get<std::string>();
  ASSERT_TRUE(rig.wait_until_capturing());
  ASSERT_TRUE(rig.pulse->play(speech_wav, "micfeed"));

  // Ctrl+Win tapped at once: the dictation refuses, and says why when the key comes up.
  auto& chords = rig.core->core.dictation_module().chords();
  chords.on_chord_pressed();
  chords.on_chord_released();
  // The notice reaches the overlay from the main thread: run it as the toolkit's loop would.
  ASSERT_TRUE(test::eventually([&] {
    rig.core->app->run_pending();
    return !rig.events(dictation::kDictationErrorEvent).empty();
  }, 10s));
  EXPECT_EQ(rig.events(dictation::kDictationErrorEvent).front().dump(),
            R"({"code":"other","message":"a meeting recording is already active","reason":"meeting-active"})");
  EXPECT_TRUE(*rig.core->call("is_meeting_recording")) << "the recording runs on";

  // The machine goes to sleep: the recording stops on its own, marked for upload.
  ASSERT_TRUE(rig.core->sleep_notifications.fire(platform::PowerEvent::Suspend));
  ASSERT_TRUE(test::eventually([&] { return !recording.slot().is_recording_busy(); }, 60s));
  EXPECT_TRUE(test::eventually([&] { return !rig.events("meeting-auto-stopped").empty(); }, 10s));
  EXPECT_TRUE(recording.store().has_automatic_upload_marker(id));
  const auto mixed = test::read_wav_16k(rig.recording_dir(id) / "mixed.wav");
  EXPECT_GE(test::share_of_source_found(test::read_wav_16k(speech_wav), mixed, 0.8), 0.75) << "the speech was kept";
  EXPECT_FALSE(*rig.core->call("is_meeting_recording"));

  // Awake again at once, well within half an hour: the pages are offered the same meeting.
  EXPECT_TRUE(rig.events("meeting-recording-interrupted").empty());
  ASSERT_TRUE(rig.core->sleep_notifications.fire(platform::PowerEvent::Resume));
  ASSERT_TRUE(test::eventually([&] { return !rig.events("meeting-recording-interrupted").empty(); }, 10s));
  const auto offered = rig.events("meeting-recording-interrupted");
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].at("reason"), "sleep");
  EXPECT_EQ(offered[0].at("session_id"), id);
  EXPECT_EQ(offered[0].at("title"), "Planning");
}

}  // namespace
}  // namespace fenlo::meeting
