/*
 * Runs the detector and the microphone monitor on a thread each and publishes what they find. A
 * cycle gathers its inputs from Peers, lets its state object decide, and performs the actions that
 * come back. The detector also stores the window snapshot, the meeting flag and the application
 * ids in the shared Context, where the monitor and the public methods read them. Each state object
 * lives on its own thread and needs no lock; the snapshot and the id list have one mutex each.
 */
#include "detection/module.hpp"

#include <exception>

#include "base/log.hpp"

namespace fenlo::detection {

// What the loops touch, shared with them: a loop that outlives stop() keeps it alive.
struct Module::Context {
  // The desktop is built from peers and the microphone from both, so the members have to stay
  // declared in this order.
  explicit Context(Peers p)
      : peers(std::move(p)), desktop(peers.windows, peers.applications), microphone(peers.consent_store, desktop) {}

  // Peers holds references, and keeping the Context alive does not keep what they refer to. Those
  // objects must outlive both loops.
  Peers peers;
  apps::Desktop desktop;
  MicrophoneUse microphone;

  mutable std::mutex snapshot_mutex;
  std::vector<apps::WindowInfo> window_snapshot;
  std::atomic<bool> meeting_detected{false};
  mutable std::mutex app_ids_mutex;
  std::vector<std::string> app_ids;

  std::vector<apps::MeetingApplication> ignored() const {
    return peers.ignored_meeting_apps ? peers.ignored_meeting_apps() : std::vector<apps::MeetingApplication>{};
  }
  // An empty function gives the fallback. Sign-in falls back to false, so without
  // has_session_token the monitor never prompts.
  bool ask(const std::function<bool()>& f, bool otherwise) const { return f ? f() : otherwise; }

  // The state has already moved on when its actions run, so one that fails is not tried again on
  // the next cycle.
  void perform(const std::vector<Action>& actions, spdlog::logger& log) const {
    for (const auto& action : actions) {
      switch (action.kind) {
        case Action::Kind::Log: log.log(action.level, action.text); break;
        case Action::Kind::Emit:
          // A window that cannot take the event misses it; detection goes on.
          try {
            if (peers.emit_to_all) peers.emit_to_all(action.text, action.payload);
          } catch (const std::exception&) {
          }
          break;
        case Action::Kind::ShowOverlay:
          if (peers.show_meeting_overlay) peers.show_meeting_overlay();
          break;
      }
    }
  }
};

namespace {

void run_detector_cycle(Module::Context& c, DetectorState& state, spdlog::logger& log) {
  auto windows = c.desktop.list_windows();
  {
    // The listing is done before the lock is taken, so readers wait only for the copy. The
    // snapshot gets a copy because the inputs below take the original.
    std::lock_guard lock(c.snapshot_mutex);
    c.window_snapshot = windows;
  }
  DetectorInputs in;
  in.mic_active = c.microphone.is_microphone_in_use();
  in.windows = std::move(windows);
  in.dictating = c.ask(c.peers.is_dictation_active, false);
  in.signed_in = c.ask(c.peers.has_session_token, false);
  in.ignored = c.ignored();
  in.recording = c.ask(c.peers.detection_recording_active, false);
  in.snapshot_recording_session = c.peers.snapshot_recording_session;
  in.identity_of_process = [&c](std::uint32_t pid) { return c.desktop.identity_of_process(pid); };
  in.own_pid = c.peers.own_pid;
  auto out = state.cycle(in, c.peers.clock.now());
  c.perform(out.actions, log);
  c.meeting_detected.store(out.meeting_detected);
  std::lock_guard lock(c.app_ids_mutex);
  c.app_ids = std::move(out.app_ids);
}

void run_monitor_cycle(Module::Context& c, MonitorState& state, spdlog::logger& log) {
  MonitorInputs in;
  in.users = c.microphone.list_other_microphone_users();
  // A second scan runs only when the first could not be read. What it finds counts as use without
  // a known application, which the monitor times separately.
  if (!in.users) {
    auto again = c.microphone.scan_microphone_consent_store();
    in.rescan_in_use = again && !again->empty();
  }
  in.ignored = c.ignored();
  in.recording = c.ask(c.peers.detection_recording_active, false);
  in.dictating = c.ask(c.peers.is_dictation_active, false);
  in.signed_in = c.ask(c.peers.has_session_token, false);
  in.show_meeting_prompt = c.ask(c.peers.show_meeting_prompt, true);
  // The flag and the ids are the detector's latest, from a slower loop. They are read one after
  // the other, so they can come from two different detector cycles.
  in.meeting_detected = c.meeting_detected.load();
  {
    std::lock_guard lock(c.app_ids_mutex);
    in.detector_app_ids = c.app_ids;
  }
  c.perform(state.cycle(in, c.peers.meeting_prompt_flag, c.peers.clock.now()), log);
}

// One cycle's failure is logged and the loop goes on: detection must not die of one bad read.
template <typename Cycle>
void guarded(spdlog::logger& log, std::string_view prefix, Cycle&& cycle) {
  // The state object survives a failure. If gathering the inputs keeps failing for 10 s or more,
  // MonitorState sees no cycles in that time and treats the gap as a wake.
  try {
    cycle();
  } catch (const std::exception& e) {
    log.error("[{}] cycle failed: {}", prefix, e.what());
  }
}

NamedThread spawn(const Peers& peers, std::string name, std::function<void(std::stop_token)> body) {
  if (peers.spawn_thread) return peers.spawn_thread(std::move(name), std::move(body));
  return NamedThread(std::move(name), peers.diagnostic_log, std::move(body));
}

// Applies to each thread in turn, so stop() can wait about twice this long when both are busy.
constexpr auto kStopWait = std::chrono::seconds(2);

}  // namespace

Module::Module(Peers peers) : context_(std::make_shared<Context>(std::move(peers))) {}

// Also runs after an explicit stop(), so stop() has to cope with a second call and with threads
// that never started.
Module::~Module() { stop(); }

void Module::start() {
  start_meeting_detector();
  start_mic_monitor();
}

void Module::start_meeting_detector() {
  // The exchange tests and sets in one step, so two callers at once cannot both start a thread.
  if (detector_started_.exchange(true)) return;
  auto log = logger(kDetectorTarget);
  try {
    // The body holds its own reference to the Context and never touches the Module, which may be
    // gone before a slow cycle ends.
    detector_ = spawn(context_->peers, "meeting-detector", [c = context_, log](std::stop_token stop) {
      DetectorState state;
      // The sleep comes first, so the first cycle runs one interval after the start, and the loop
      // ends when sleep_for returns false.
      while (c->peers.clock.sleep_for(kDetectorInterval, stop)) {
        guarded(*log, "meeting-detector", [&] { run_detector_cycle(*c, state, *log); });
      }
    });
  } catch (const std::exception& e) {
    // Never retried in this process; the log must say that detection is off.
    log->error("[meeting-detector] could not start the detector thread: {}", e.what());
  }
}

void Module::start_mic_monitor() {
  if (monitor_started_.exchange(true)) return;
  auto log = logger(kMonitorTarget);
  try {
    monitor_ = spawn(context_->peers, "meeting-mic-monitor", [c = context_, log](std::stop_token stop) {
      // Created on the thread itself, so the opening mute is counted from the moment the loop
      // begins.
      MonitorState state(c->peers.clock.now());
      while (c->peers.clock.sleep_for(kMonitorInterval, stop)) {
        guarded(*log, "mic-monitor", [&] { run_monitor_cycle(*c, state, *log); });
      }
    });
  } catch (const std::exception& e) {
    log->error("[mic-monitor] could not start the microphone monitor thread: {}", e.what());
  }
}

void Module::stop() {
  // Both are asked to stop before either is waited for, so they wind down side by side.
  detector_.request_stop();
  monitor_.request_stop();
  // Real time: the loops wake at once on the stop request, whatever clock they sleep on.
  SystemClock real;
  detector_.join_for(real, kStopWait, *logger(kDetectorTarget), "meeting-detector");
  monitor_.join_for(real, kStopWait, *logger(kMonitorTarget), "meeting-mic-monitor");
}

std::optional<apps::MeetingApplication> Module::find_detection_app(const std::optional<std::string>& detection_id,
                                                             const std::optional<std::string>& title,
                                                             const std::optional<std::string>& meeting_url) {
  // Held to the end, because found points into the snapshot and the detector replaces it every
  // cycle. Before the first detector cycle the snapshot is empty and nothing matches.
  std::lock_guard lock(context_->snapshot_mutex);
  const apps::WindowInfo* found = nullptr;
  for (const auto& window : context_->window_snapshot) {
    if (!match_detection_window(window, detection_id, title, meeting_url)) continue;
    // Two matching windows give no answer, even if they belong to the same process.
    if (found) return std::nullopt;  // ambiguous
    found = &window;
  }
  if (!found) return std::nullopt;
  return context_->desktop.identity_of_process(found->process_id);
}

bool Module::is_microphone_in_use() { return context_->microphone.is_microphone_in_use(); }
MicUseState Module::get_microphone_use_state() { return context_->microphone.get_microphone_use_state(); }
MicUseState Module::get_microphone_use_by_app(const apps::MeetingApplication& app) {
  return context_->microphone.get_microphone_use_by_app(app);
}
bool Module::meeting_detected() const { return context_->meeting_detected.load(); }
std::vector<std::string> Module::detected_app_ids() const {
  std::lock_guard lock(context_->app_ids_mutex);
  return context_->app_ids;
}

}  // namespace fenlo::detection
