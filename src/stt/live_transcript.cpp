/*
 * Keeps the text of a running dictation together with the session that produces it. Samples go
 * through send_dictation_audio into the session in the slot, and the callbacks from
 * dictation_callbacks bring text back into LiveTranscript. Each callback carries its session's
 * number, and those that no longer match the active session leave the transcript alone.
 * state_mutex_ guards status and number and is taken before the slot's or the transcript's locks;
 * keep that order to avoid deadlock. Sessions removed by shutdown or reset are closed in the
 * background, after the state lock is released.
 */
#include "stt/live_transcript.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/log.hpp"
#include "text/white_space.hpp"

namespace fenlo::stt {
namespace {
std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::cloud_websocket"); }
}  // namespace

// ---- LiveTranscript -----------------------------------------------------------------------

void LiveTranscript::reset() {
  {
    // The three parts are cleared under separate locks, one after another, so a concurrent reader
    // may find the partial gone and the committed text still there.
    std::lock_guard lock(partial_mutex_);
    partial_.clear();
  }
  {
    std::lock_guard lock(committed_mutex_);
    committed_.clear();
  }
  std::lock_guard lock(segments_mutex_);
  segments_.clear();
}

std::string LiveTranscript::current_text() const {
  // The one place in this class that holds two locks at once. The other methods hold one at a
  // time, so this order cannot deadlock with them.
  std::lock_guard committed_lock(committed_mutex_);
  std::lock_guard partial_lock(partial_mutex_);
  // Committed "hello" with partial "wor" gives "hello wor"; with either side empty no space is
  // added.
  if (!committed_.empty() && !partial_.empty()) return committed_ + " " + partial_;
  return committed_.empty() ? partial_ : committed_;
}

void LiveTranscript::set_partial(std::string text) {
  std::lock_guard lock(partial_mutex_);
  partial_ = std::move(text);
}

// The piece must not be empty, or a stray space would be added; on_dictation_committed filters
// such pieces out.
void LiveTranscript::append_committed(const std::string& piece, std::vector<TranscriptSegment> segments) {
  {
    std::lock_guard lock(committed_mutex_);
    if (!committed_.empty()) committed_ += ' ';
    committed_ += piece;
  }
  {
    std::lock_guard lock(segments_mutex_);
    for (auto& s : segments) segments_.push_back(std::move(s));
  }
  // Cleared last, so that a reader in between may see the same words twice rather than miss them.
  std::lock_guard lock(partial_mutex_);
  partial_.clear();
}

std::string LiveTranscript::partial() const {
  std::lock_guard lock(partial_mutex_);
  return partial_;
}

std::string LiveTranscript::committed() const {
  std::lock_guard lock(committed_mutex_);
  return committed_;
}

std::vector<TranscriptSegment> LiveTranscript::segments() const {
  std::lock_guard lock(segments_mutex_);
  return segments_;
}

// ---- DictationStream ----------------------------------------------------------------------

DictationStream::DictationStream(boost::asio::any_io_executor runtime) : runtime_(std::move(runtime)) {}

// The object must be owned by a shared_ptr, because dictation_callbacks relies on weak_from_this.
std::shared_ptr<DictationStream> DictationStream::create(boost::asio::any_io_executor runtime) {
  return std::shared_ptr<DictationStream>(new DictationStream(std::move(runtime)));
}

void DictationStream::reset_transcript_buffers() { transcript_.reset(); }

std::string DictationStream::get_current_transcript_text() const { return transcript_.current_text(); }

void DictationStream::set_partial_transcript(std::string text) { transcript_.set_partial(std::move(text)); }

StreamStatus DictationStream::status() const {
  std::lock_guard lock(state_mutex_);
  return status_;
}

std::uint64_t DictationStream::session_id() const {
  std::lock_guard lock(state_mutex_);
  return session_id_;
}

// On refusal the session is left with the caller; on success it has been moved from. Unlike
// try_install_if, this keeps the transcript text already there.
bool DictationStream::try_install(std::uint64_t session_id, stt::ScribeSession& session) {
  std::lock_guard lock(state_mutex_);
  if (status_ == StreamStatus::MeetingOwned) return false;
  status_ = StreamStatus::Active;
  session_id_ = session_id;
  stream_dropped_.exchange(false);
  accepting_audio_.exchange(true);
  std::lock_guard slot(slot_mutex_);
  // A session still in the slot is destroyed here, which aborts its pump without a closing
  // handshake. Call take_session first if it should be closed properly.
  session_slot_.emplace(std::move(session));
  return true;
}

bool DictationStream::try_install_if(std::uint64_t session_id, stt::ScribeSession& session,
                                     const std::function<bool()>& still_wanted) {
  // still_wanted runs under this lock, so no status change can slip in between its answer and the
  // install. It must not call methods that take the lock, such as status(). It is not asked at all
  // while a meeting owns the stream.
  std::lock_guard lock(state_mutex_);
  if (status_ == StreamStatus::MeetingOwned || !still_wanted()) return false;
  transcript_.reset();
  stream_dropped_.exchange(false);
  {
    std::lock_guard slot(slot_mutex_);
    session_slot_.emplace(std::move(session));
  }
  status_ = StreamStatus::Active;
  session_id_ = session_id;
  // Audio is let in last, once the slot holds the new session.
  accepting_audio_.exchange(true);
  return true;
}

// Only the active session's number gets an answer, so a second call for the same number returns
// nothing. The session itself stays in the slot and has to be fetched with take_session.
std::optional<DictationStream::Ended> DictationStream::end_for(std::uint64_t s) {
  std::lock_guard lock(state_mutex_);
  if (status_ != StreamStatus::Active || session_id_ != s) return std::nullopt;
  // Read before the reset below, which empties the text.
  Ended ended{transcript_.current_text(), stream_dropped_.load()};
  status_ = StreamStatus::Idle;
  accepting_audio_.exchange(false);
  transcript_.reset();
  return ended;
}

std::optional<stt::ScribeSession> DictationStream::take_session() {
  std::lock_guard lock(slot_mutex_);
  std::optional<stt::ScribeSession> taken = std::move(session_slot_);
  // Moving from an optional leaves it engaged with a moved-from session, so the slot has to be
  // emptied explicitly.
  session_slot_.reset();
  return taken;
}

// Changes the status alone: the audio flag, the slot and the transcript stay as they are.
void DictationStream::set_idle() {
  std::lock_guard lock(state_mutex_);
  status_ = StreamStatus::Idle;
}

// Takes over whatever the status was and leaves the slot alone. Until the status changes again,
// both install methods refuse.
void DictationStream::set_meeting_owned() {
  std::lock_guard lock(state_mutex_);
  status_ = StreamStatus::MeetingOwned;
  accepting_audio_.exchange(true);
}

void DictationStream::release_meeting() {
  std::lock_guard lock(state_mutex_);
  // A dictation that has become active meanwhile is not stopped by a late release.
  if (status_ == StreamStatus::Active) return;
  status_ = StreamStatus::Idle;
  accepting_audio_.exchange(false);
}

std::optional<std::string> DictationStream::dictation_language() const {
  std::lock_guard lock(language_mutex_);
  return dictation_language_;
}

void DictationStream::set_dictation_language(std::optional<std::string> language) {
  std::lock_guard lock(language_mutex_);
  dictation_language_ = std::move(language);
}

void DictationStream::send_dictation_audio(std::span<const float> samples) {
  // Tested without a lock, so audio arriving while no one listens costs almost nothing. The
  // conversion also runs before the lock, which keeps the slot free for others.
  if (!accepting_audio_.load() || samples.empty()) return;
  auto pcm = stt::convert_f32_to_pcm16(samples);
  std::lock_guard lock(slot_mutex_);
  // A full or closed queue drops the chunk: the completion judges by the transcript.
  if (session_slot_) (void)stt::send_scribe_audio_chunk(*session_slot_, std::move(pcm));
}

// The caller must hold state_mutex_ but not slot_mutex_, which take_session locks. The session is
// handed back so that its closing can start after the state lock is released.
std::optional<stt::ScribeSession> DictationStream::clear_locked() {
  status_ = StreamStatus::Idle;
  accepting_audio_.exchange(false);
  std::optional<stt::ScribeSession> taken = take_session();
  transcript_.reset();
  return taken;
}

void DictationStream::close_in_background(std::optional<stt::ScribeSession> session) {
  if (!session) return;
  auto closing = close_previous_scribe_session(std::move(*session));
  // Nobody waits for the close or sees its result; it needs runtime_ to keep running to finish.
  boost::asio::co_spawn(runtime_, std::move(closing), boost::asio::detached);
}

void DictationStream::shutdown_dictation_stream() {
  std::optional<stt::ScribeSession> taken;
  {
    std::lock_guard lock(state_mutex_);
    // A meeting keeps its ownership here, whereas reset_dictation_stream clears the state whatever
    // the status.
    if (status_ != StreamStatus::Active) return;
    taken = clear_locked();
  }
  close_in_background(std::move(taken));
  log()->info("[dictaphone] WS session shut down");
}

void DictationStream::reset_dictation_stream() {
  std::optional<stt::ScribeSession> taken;
  {
    std::lock_guard lock(state_mutex_);
    taken = clear_locked();
  }
  close_in_background(std::move(taken));
  log()->info("[dictaphone] WS state reset");
}

// Filters late callbacks: once session 5 is installed, a commit from session 4 gets false, and
// after the status leaves Active every number does.
bool DictationStream::is_current(std::uint64_t s) const {
  std::lock_guard lock(state_mutex_);
  return status_ == StreamStatus::Active && session_id_ == s;
}

// Pass the same number here as to the install call. Transcript events that arrive before the
// install are dropped, since is_current is still false for them.
stt::ScribeCallbacks DictationStream::dictation_callbacks(std::uint64_t s) {
  // Weak: a session may outlive the stream state in shutdown order.
  std::weak_ptr<DictationStream> weak = weak_from_this();
  stt::ScribeCallbacks cb;
  cb.on_committed = [weak, s](stt::ScribeCommitted c) {
    if (auto self = weak.lock()) self->on_dictation_committed(s, c);
  };
  cb.on_partial = [weak, s](std::string p) {
    if (auto self = weak.lock()) self->on_dictation_partial(s, std::move(p));
  };
  cb.on_error = [weak, s](stt::ScribeFrameAction a, std::string type) {
    if (auto self = weak.lock()) self->on_dictation_stream_error(s, a, type);
  };
  cb.on_close = [weak, s](bool requested) {
    if (auto self = weak.lock()) self->on_dictation_stream_closed(s, requested);
  };
  return cb;
}

void DictationStream::on_dictation_committed(std::uint64_t s, const stt::ScribeCommitted& committed) {
  if (!is_current(s)) return;
  const std::string piece(text::trim_white_space(committed.text));
  if (piece.empty()) return;
  // A commit without a language keeps the one detected earlier.
  if (committed.language_code && !committed.language_code->empty()) set_dictation_language(committed.language_code);
  transcript_.append_committed(piece, {TranscriptSegment{piece, committed.start_time, committed.end_time, std::nullopt}});
}

void DictationStream::on_dictation_partial(std::uint64_t s, std::string partial) {
  if (partial.empty() || !is_current(s)) return;
  transcript_.set_partial(std::move(partial));
}

// The status stays Active after a close, so end_for can still collect the text along with the
// dropped flag. A requested close stops the audio but does not count as a drop.
void DictationStream::on_dictation_stream_closed(std::uint64_t s, bool close_requested) {
  if (!is_current(s)) return;
  accepting_audio_.exchange(false);
  if (!close_requested) {
    stream_dropped_.exchange(true);
    log()->warn("[dictaphone] scribe socket closed unexpectedly");
  }
}

// Logged before the session check, so errors from replaced sessions show up too. Reconnect and
// Fatal are only logged here; a lost transcript also marks the stream as dropped.
void DictationStream::on_dictation_stream_error(std::uint64_t s, stt::ScribeFrameAction action,
                                                const std::string& message_type) {
  log()->warn("[dictaphone] scribe error '{}' ({})", message_type, stt::action_name(action));
  if (action == stt::ScribeFrameAction::TranscriptLost && is_current(s)) stream_dropped_.exchange(true);
}

// Taken by value so that the coroutine owns the session until the close ends; close_in_background
// returns long before that, and a reference would dangle.
boost::asio::awaitable<void> close_previous_scribe_session(stt::ScribeSession session) {
  (void)co_await stt::close_scribe(session);
}

std::string get_current_transcript(const DictationStream& stream) { return stream.get_current_transcript_text(); }

}  // namespace fenlo::stt
