/*
 * Turns each cycle's window list and status flags into actions, using state kept between cycles.
 * Titles become detections under an id: announced_ decides whether an id still raises an event,
 * active_ records when it was last seen, and window_ids_ lets a window keep its id while its title
 * changes. Closing by grace time leaves announced_ and window_ids_ alone until the microphone has
 * been idle long enough, so a meeting that briefly vanishes isn't announced twice.
 */
#include "detection/detector.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace fenlo::detection {
namespace {

using nlohmann::json;

// Browser-like processes counted in the heartbeat ("arc" is a plain substring test).
constexpr std::array<std::string_view, 8> kBrowserNames{"chrome", "safari", "arc", "firefox",
                                                        "brave",  "zoom",   "teams", "msedge"};

bool at_least(Clock::Instant now, Clock::Instant since, std::chrono::seconds n) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since) >= n;
}

// Brings a session's address to the form build_google_meet_url produces, so the two can compare as
// equal: a tail of "/abc-defg-hij/?a=1" is cut to "/abc-defg-hij/" and then to "/abc-defg-hij".
std::optional<std::string> recorded_url(const std::optional<std::string>& url) {
  if (!url) return std::nullopt;
  std::string cut = url->substr(0, url->find_first_of("?#"));
  while (cut.ends_with('/')) cut.pop_back();
  if (cut.empty()) return std::nullopt;
  return cut;
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

}  // namespace

std::string window_detection_id(MeetingPlatform platform, std::uint32_t pid, std::uint32_t hwnd) {
  return fmt::format("{}:{}:{}", display_name(platform), pid, hwnd);
}

// The pointer goes into active_ and holds only until an entry is added or removed.
DetectorState::Active* DetectorState::find_active(const std::string& id) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& e) { return e.first == id; });
  return it == active_.end() ? nullptr : &it->second;
}

bool DetectorState::remove_active(const std::string& id, Active* removed) {
  auto it = std::find_if(active_.begin(), active_.end(), [&](const auto& e) { return e.first == id; });
  if (it == active_.end()) return false;
  if (removed) *removed = std::move(it->second);
  active_.erase(it);
  return true;
}

// The order matters: note_recording sets recorded_ before announce_detections reads it, announcing
// refreshes last_seen before the grace check, and forgetting follows closing, so an id closed in
// this cycle can be forgotten in it.
DetectorOutputs DetectorState::cycle(const DetectorInputs& in, Clock::Instant now) {
  DetectorOutputs out;
  log_heartbeat(in, now, out.actions);
  track_microphone_idle(in.mic_active, now);
  auto [detections, closing] = scan_windows(in);
  close_ignored_windows(closing, detections, out.actions);
  note_recording(in, detections);
  announce_detections(in, detections, now, out.actions);
  close_after_grace(now, out.actions);
  forget_after_microphone_idle(now);
  out.meeting_detected = !active_.empty();
  for (const auto& [id, active] : active_) {
    if (active.application) out.app_ids.push_back(active.application->bundle_id);
  }
  return out;
}

// The first cycle logs at once. Windows are counted, not processes: three windows of one browser
// count as 3.
void DetectorState::log_heartbeat(const DetectorInputs& in, Clock::Instant now, std::vector<Action>& actions) {
  if (last_heartbeat_ && !at_least(now, *last_heartbeat_, kHeartbeatInterval)) return;
  const auto browsers = std::count_if(in.windows.begin(), in.windows.end(), [](const apps::WindowInfo& w) {
    return std::any_of(kBrowserNames.begin(), kBrowserNames.end(),
                       [&](std::string_view b) { return w.process_name.find(b) != std::string::npos; });
  });
  actions.push_back(log_action(spdlog::level::info, fmt::format("[meeting-detector] heartbeat: mic_active={} browser_windows={}",
                                                                in.mic_active, browsers)));
  last_heartbeat_ = now;
}

// Keeps the first idle instant through later idle cycles; one active cycle starts the count over.
void DetectorState::track_microphone_idle(bool mic_active, Clock::Instant now) {
  if (mic_active) {
    mic_idle_since_.reset();
  } else if (!mic_idle_since_) {
    mic_idle_since_ = now;
  }
}

DetectorState::WindowScan DetectorState::scan_windows(const DetectorInputs& in) {
  auto identity = [&](std::uint32_t pid) -> std::optional<apps::MeetingApplication> {
    return in.identity_of_process ? in.identity_of_process(pid) : std::nullopt;
  };

  WindowScan scan;
  auto& detections = scan.detections;
  for (const auto& window : in.windows) {
    if (window.process_id == in.own_pid) continue;
    const WindowKey key{window.process_id, window.window_handle};
    if (!in.ignored.empty()) {
      auto app = identity(window.process_id);
      const bool ignored = app && std::any_of(in.ignored.begin(), in.ignored.end(), [&](const apps::MeetingApplication& i) {
                             return i.bundle_id == app->bundle_id;
                           });
      if (ignored) {
        if (auto it = window_ids_.find(key); it != window_ids_.end()) {
          scan.closing.push_back(it->second.second);
          window_ids_.erase(it);
        }
        continue;
      }
    }
    std::string title = normalize_title(window.title);
    auto platform = classify_meeting_title(title);
    if (!platform) continue;
    auto url = build_google_meet_url(title);
    std::string id;
    // An address beats the window's own id, so two windows on one call share a detection.
    // Otherwise a stored id holds while the platform stays the same: a window that showed "Meet -
    // abc-defg-hij" keeps that address as its id when its title becomes "Meet - Weekly sync", but
    // not when it turns to Zoom.
    if (url) {
      id = *url;
    } else if (auto it = window_ids_.find(key); it != window_ids_.end() && it->second.first == *platform) {
      id = it->second.second;
    } else {
      id = window_detection_id(*platform, window.process_id, window.window_handle);
    }
    window_ids_[key] = {*platform, id};
    CycleDetection record{std::move(title), std::move(url), *platform, identity(window.process_id)};
    // For a shared id the later window's record wins, at the place the first one took.
    auto same = std::find_if(detections.begin(), detections.end(), [&](const auto& d) { return d.first == id; });
    if (same != detections.end()) {
      same->second = std::move(record);
    } else {
      detections.emplace_back(std::move(id), std::move(record));
    }
  }
  return scan;
}

// Closes at once, without grace time, unless another window still carries the id this cycle.
// Dropping it from announced_ lets the meeting be announced afresh once its application is no
// longer ignored.
void DetectorState::close_ignored_windows(const std::vector<std::string>& closing, const Detections& detections,
                                          std::vector<Action>& actions) {
  auto in_cycle = [&](const std::string& id) {
    return std::any_of(detections.begin(), detections.end(), [&](const auto& d) { return d.first == id; });
  };
  for (const auto& id : closing) {
    if (in_cycle(id)) continue;
    announced_.erase(id);
    Active removed;
    if (remove_active(id, &removed)) {
      actions.push_back(emit_action(std::string(kMeetingClosed), json{{"detectionId", id}, {"title", removed.title}}));
    }
  }
}

void DetectorState::note_recording(const DetectorInputs& in, const Detections& detections) {
  if (!in.recording) {
    recorded_.reset();
    return;
  }
  // Title and address are taken once per recording. Without a session recorded_ is still set, with
  // both fields empty, so the snapshot isn't asked for again.
  if (recorded_) return;
  Recorded recorded;
  if (auto session = in.snapshot_recording_session ? in.snapshot_recording_session() : std::nullopt) {
    if (session->title) {
      std::string title = normalize_title(*session->title);
      if (!title.empty()) recorded.title = std::move(title);
    }
    recorded.url = recorded_url(session->meeting_url);
  }
  recorded_ = std::move(recorded);
  for (const auto& d : detections) announced_.insert(d.first);
}

void DetectorState::announce_detections(const DetectorInputs& in, const Detections& detections, Clock::Instant now,
                                        std::vector<Action>& actions) {
  const bool suppressed = in.recording || in.dictating || !in.signed_in;
  for (const auto& [id, record] : detections) {
    // A window that matches the recording is marked as announced while events are held back, so it
    // raises none when the recording ends.
    if (recorded_) {
      const bool same_title = recorded_->title && record.title == *recorded_->title;
      const bool same_url = record.url && recorded_->url && *record.url == *recorded_->url;
      if (same_title || same_url) announced_.insert(id);
    }
    // The flag is tested first because insert would mark the id. A new meeting seen during a
    // dictation stays unmarked and is announced in the first unsuppressed cycle that still sees
    // it.
    if (!suppressed && announced_.insert(id).second) {
      actions.push_back(log_action(spdlog::level::info,
                                   fmt::format("[meeting-detector] meeting detected: {}", display_name(record.platform))));
      actions.push_back(emit_action(std::string(kMeetingDetected),
                                    json{{"detectionId", id},
                                         {"platform", get_meeting_platform_name(record.platform)},
                                         {"title", record.title},
                                         {"url", optional_text(record.url)}}));
      actions.push_back(overlay_action());
    }
    Active next{record.title, record.application, record.platform, now};
    if (auto* active = find_active(id)) {
      *active = std::move(next);
    } else {
      active_.emplace_back(id, std::move(next));
    }
  }
}

// Ids are gathered first because remove_active erases from the vector being walked. With a cycle
// every 3 s, a meeting last seen at 0 s is kept at 18 s and closed at 21 s.
void DetectorState::close_after_grace(Clock::Instant now, std::vector<Action>& actions) {
  std::vector<std::string> expired;
  for (const auto& [id, active] : active_) {
    if (at_least(now, active.last_seen, kGraceTime)) expired.push_back(id);
  }
  for (const auto& id : expired) {
    Active removed;
    remove_active(id, &removed);
    actions.push_back(log_action(spdlog::level::info, fmt::format("[meeting-detector] meeting closed after {}s grace: {}",
                                                                  kGraceTime.count(), display_name(removed.platform))));
    actions.push_back(emit_action(std::string(kMeetingClosed), json{{"detectionId", id}, {"title", removed.title}}));
  }
}

// With the microphone idle since 100 s and a meeting closed at 115 s, its id is forgotten at 120 s
// and a return is announced as new.
void DetectorState::forget_after_microphone_idle(Clock::Instant now) {
  if (!mic_idle_since_ || !at_least(now, *mic_idle_since_, kMicrophoneIdleTime)) return;
  std::erase_if(announced_, [&](const std::string& id) { return find_active(id) == nullptr; });
  // Must follow the step above, as it keeps just the entries whose id is still in announced_.
  std::erase_if(window_ids_, [&](const auto& entry) { return !announced_.contains(entry.second.second); });
}

// A given detection id decides alone, whatever title and address say. Without one, a failed
// address match still falls through to the title.
bool match_detection_window(const apps::WindowInfo& window, const std::optional<std::string>& detection_id,
                            const std::optional<std::string>& title, const std::optional<std::string>& meeting_url) {
  const std::string t = normalize_title(window.title);
  auto platform = classify_meeting_title(t);
  if (!platform) return false;
  auto url = build_google_meet_url(t);
  const std::string window_id = url ? *url : window_detection_id(*platform, window.process_id, window.window_handle);
  if (detection_id) return *detection_id == window_id;
  // An empty address is skipped, since find would locate it in every title.
  if (meeting_url && !meeting_url->empty()) {
    if ((url && *url == *meeting_url) || t.find(*meeting_url) != std::string::npos) return true;
  }
  if (title) return normalize_title(*title) == t;
  return false;
}

}  // namespace fenlo::detection
