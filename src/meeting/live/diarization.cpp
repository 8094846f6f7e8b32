/*
 * Streams recorded audio to a speaker-labelling service and turns the events it returns into a
 * list of speaker turns. Samples collect in a pending buffer, are cut into fixed-size frames and
 * pass through a bounded outbox to whoever writes them out; incoming events open and close turns
 * on the recording's time line. The buffer and the turns are guarded by the inner mutex, and code
 * that also needs the outbox pointer takes the outbox mutex first. Lost audio or an unusable event
 * sets `degraded`, which keeps the result from counting as clean.
 */
#include "meeting/live/diarization.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/log.hpp"

namespace fenlo::meeting::live {
namespace {

constexpr double kSampleRate = 16'000.0;

auto log() { return logger(kDiarizationTarget); }

// Ends `label`'s open turn at `t` (never before its start); nothing when it has none.
void end_open_turn(DiarizationInner& inner, const std::string& label, double t) {
  auto open = inner.open_turns.find(label);
  if (open == inner.open_turns.end()) return;
  // Open turns are held as positions in `turns`, which stay valid when adding a turn moves the
  // vector's storage.
  auto& turn = inner.turns[open->second];
  turn.end = std::max(t, turn.start);
  inner.open_turns.erase(open);
}

// "SPEAKER_" followed by an optional "+" and a decimal that fits 32 bits.
std::optional<std::uint32_t> speaker_number(std::string_view label) {
  constexpr std::string_view prefix = "SPEAKER_";
  if (!label.starts_with(prefix)) return std::nullopt;
  auto digits = label.substr(prefix.size());
  // from_chars accepts no plus sign, so one is removed here; the digit check below then refuses a
  // second sign. "SPEAKER_+7" gives 7, while "SPEAKER_4294967296" does not fit and gives nothing.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

// For callers that must not wait: a full outbox is an error at once. The callback runs after the
// lock is released, so it can use the outbox itself.
Result<void> DiarizationOutbox::try_send(DiarizationOutboxItem item) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("channel closed");
    if (items_.size() >= capacity_) return fail("no available capacity");
    items_.push_back(std::move(item));
  }
  changed_.notify_all();
  if (notify_) notify_();
  return {};
}

// Closing does not discard what is queued; remaining items can still be taken.
std::optional<DiarizationOutboxItem> DiarizationOutbox::try_receive() {
  std::unique_lock lock(mutex_);
  if (items_.empty()) return std::nullopt;
  auto item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  // Wakes a send that is waiting for room.
  changed_.notify_all();
  return item;
}

Result<void> DiarizationOutbox::send(DiarizationOutboxItem item, Clock& clock, Clock::Instant deadline) {
  std::unique_lock lock(mutex_);
  while (!closed_ && items_.size() >= capacity_) {
    // The deadline matters only while the outbox is full; with room available, the item is
    // accepted even when the deadline has passed.
    if (clock.now() >= deadline) return fail("no available capacity");
    // The writer takes items off within milliseconds; poll in short steps so a fake clock's
    // deadline is honoured as well as the real one.
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  if (closed_) return fail("channel closed");
  items_.push_back(std::move(item));
  lock.unlock();
  changed_.notify_all();
  if (notify_) notify_();
  return {};
}

std::optional<DiarizationOutboxItem> DiarizationOutbox::receive(Clock& clock, Clock::Instant deadline) {
  std::unique_lock lock(mutex_);
  while (items_.empty()) {
    // Reached only when nothing is queued, so a closed outbox is emptied before this reports its
    // end. An empty result can also mean the deadline passed; is_closed tells which.
    if (closed_ || clock.now() >= deadline) return std::nullopt;
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  auto item = std::move(items_.front());
  items_.pop_front();
  lock.unlock();
  changed_.notify_all();
  return item;
}

void DiarizationOutbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
  if (notify_) notify_();
}

bool DiarizationOutbox::is_closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t DiarizationOutbox::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

std::shared_ptr<DiarizationState> new_diarization_state(std::shared_ptr<api::ApiClient> api, std::string session_id) {
  return std::make_shared<DiarizationState>(std::move(api), std::move(session_id));
}

std::string encode_diarization_frame(const float* samples, std::size_t count) {
  std::string bytes(count * sizeof(float), '\0');
  for (std::size_t i = 0; i < count; ++i) {
    auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    // Shifting the bits out fixes the order as little-endian on any host: 1.0 is 0x3F800000 and
    // becomes 00 00 80 3F.
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return bytes;
}

// Works on the buffer in place, so the caller holds the locks. Two and a half frames of samples
// queue two frames and leave the half for the next call.
void send_diarization_frames(DiarizationState& state, std::vector<float>& pending, DiarizationOutbox& outbox) {
  std::size_t taken = 0;
  while (pending.size() - taken >= kDiarizationFrameSamples) {
    auto frame = encode_diarization_frame(pending.data() + taken, kDiarizationFrameSamples);
    taken += kDiarizationFrameSamples;
    if (auto queued = outbox.try_send(DiarizationAudio{std::move(frame)}); !queued) {
      // Frames already queued stay in the outbox, but everything in the buffer goes, including the
      // part not yet cut. The exchange below limits the warning to the first loss.
      pending.clear();
      if (!state.degraded.exchange(true)) {
        log()->warn("[diarization] audio send failed, dropping frames — labels fall back to the speaker-id rerun: {}",
                    queued.error());
      }
      return;
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(taken));
}

void feed_diarization_audio(DiarizationState& state, std::span<const float> samples) {
  std::lock_guard outbox_lock(state.outbox_mutex);
  std::lock_guard inner_lock(state.inner_mutex);
  // Counted before the early return, because close_open_speaker_turns takes this total as the
  // recording's current time, even for audio that is not streamed.
  state.total_samples.fetch_add(samples.size());
  if (state.stopped.load() || state.disabled.load()) return;
  auto& pending = state.inner.pending;
  if (state.outbox) {
    pending.insert(pending.end(), samples.begin(), samples.end());
    send_diarization_frames(state, pending, *state.outbox);
    return;
  }
  // Without an outbox, audio is kept only before the first connection and only up to the limit.
  // Going past it drops the whole buffer, not just the excess.
  if (state.connected_once.load() || pending.size() + samples.size() > kDiarizationPreConnectSamples) {
    if (!samples.empty()) state.degraded.store(true);
    pending.clear();
    return;
  }
  pending.insert(pending.end(), samples.begin(), samples.end());
}

std::string normalize_speaker_label(DiarizationInner& inner, std::string_view label) {
  auto n = speaker_number(label);
  if (!n) return std::string(label);
  // With an offset of 2, "SPEAKER_01" becomes "SPEAKER_3" and `next_speaker` rises to at least 4.
  // Leading zeros disappear, so "SPEAKER_1" and "SPEAKER_01" name the same speaker. The addition
  // is done in 64 bits.
  auto sum = static_cast<std::uint64_t>(*n) + inner.speaker_offset;
  // The sum may pass 32 bits only for a service numbering near the limit; keep it as a wide number
  // rather than wrap onto another speaker.
  auto next = sum + 1;
  if (next > inner.next_speaker) {
    inner.next_speaker = static_cast<std::uint32_t>(std::min<std::uint64_t>(next, std::numeric_limits<std::uint32_t>::max()));
  }
  return "SPEAKER_" + std::to_string(sum);
}

void handle_diarization_event(DiarizationState& state, std::string_view text) {
  // Parsing without exceptions turns malformed text into a discarded value, which is handled as
  // lost information rather than thrown.
  auto frame = nlohmann::json::parse(text, nullptr, false);
  if (frame.is_discarded()) {
    state.degraded.store(true);
    if (!state.drift_logged.exchange(true)) log()->warn("[diarization] unparseable event frame — protocol drift?");
    return;
  }
  if (!frame.is_object()) return;
  auto type = frame.find("type");
  if (type == frame.end() || !type->is_string()) return;
  const auto& kind = type->get_ref<const std::string&>();
  if (kind == "error") {
    auto message = frame.find("message");
    state.degraded.store(true);
    log()->warn("[diarization] server error: {}", message != frame.end() && message->is_string()
                                                      ? message->get<std::string>()
                                                      : std::string(text));
    return;
  }
  bool start = kind == "diarization_speaker_start";
  // Other event types are ignored without marking the result degraded; only a speaker event with
  // missing or mistyped fields does that.
  if (!start && kind != "diarization_speaker_end") return;
  auto data = frame.find("data");
  if (data == frame.end() || !data->is_object()) {
    state.degraded.store(true);
    return;
  }
  auto timestamp = data->find("timestamp");
  auto speaker = data->find("speaker");
  if (timestamp == data->end() || !timestamp->is_number() || speaker == data->end() || !speaker->is_string()) {
    state.degraded.store(true);
    return;
  }
  std::lock_guard lock(state.inner_mutex);
  auto& inner = state.inner;
  auto label = normalize_speaker_label(inner, speaker->get_ref<const std::string&>());
  // Event times count from the start of the stream, so the offset moves them onto the recording's
  // time: with an offset of 30, an event at 4.5 lands at 34.5 s.
  double t = timestamp->get<double>() + inner.stream_offset;
  // Done for a start as well, so a second start without an end closes the label's earlier turn and
  // a label has at most one open. An end with no open turn changes nothing.
  end_open_turn(inner, label, t);
  if (start) {
    inner.turns.push_back(SpeakerTurn{.speaker = label, .start = t});
    inner.open_turns[label] = inner.turns.size() - 1;
  }
}

void close_open_speaker_turns(DiarizationState& state) {
  // The sample count gives the time: 480,000 samples are 30 s. A turn whose start lies beyond that
  // ends at its start instead of getting a negative length.
  double now = static_cast<double>(state.total_samples.load()) / kSampleRate;
  std::lock_guard lock(state.inner_mutex);
  auto& inner = state.inner;
  for (auto& [label, index] : inner.open_turns) {
    auto& turn = inner.turns[index];
    turn.end = std::max(now, turn.start);
  }
  inner.open_turns.clear();
}

std::string take_diarization_tail(DiarizationState& state) {
  std::lock_guard lock(state.inner_mutex);
  auto pending = std::move(state.inner.pending);
  // A moved-from vector has no guaranteed content, so it is cleared explicitly; a second call then
  // returns an empty string.
  state.inner.pending.clear();
  if (pending.empty()) return {};
  // Rounded up to whole frames and filled with silence: one and a half frames become two.
  pending.resize(kDiarizationFrameSamples * ((pending.size() + kDiarizationFrameSamples - 1) / kDiarizationFrameSamples),
                 0.0f);
  // Only a remainder below one frame is left between ticks; a longer one is sent whole.
  return encode_diarization_frame(pending.data(), pending.size());
}

// Being drained is not enough, since frames or events may have been lost on the way.
bool diarization_clean(const DiarizationState& state) { return state.drained.load() && !state.degraded.load(); }

// Returns a copy made under the lock, so later events do not alter it. Turns still open are
// included, without the end a later event would give them.
std::vector<SpeakerTurn> copy_speaker_turns(DiarizationState& state) {
  std::lock_guard lock(state.inner_mutex);
  return state.inner.turns;
}

}  // namespace fenlo::meeting::live
