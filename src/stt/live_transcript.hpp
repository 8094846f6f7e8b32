// The dictation's speech-to-text stream (which session is open, for which dictation, whether
// audio flows, whether the stream broke) and the live transcript that dictation and meetings
// share. One DictationStream lives in the app context; sessions' callbacks hold it weakly.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "stt/codec.hpp"

namespace fenlo::stt {

enum class StreamStatus { Idle = 0, Active = 1, MeetingOwned = 2 };

struct TranscriptSegment {
  std::string text;
  std::optional<double> start;
  std::optional<double> end;
  std::optional<std::string> speaker;
  bool operator==(const TranscriptSegment&) const = default;
};

// Three buffers, each behind its own lock: the latest partial text, the committed text (pieces
// joined by one blank) and the committed pieces.
class LiveTranscript {
 public:
  void reset();
  // Committed, one blank, partial; either alone when the other is empty (by length).
  std::string current_text() const;
  void set_partial(std::string text);
  // Appends an already trimmed piece and its segments, then empties the partial text.
  void append_committed(const std::string& piece, std::vector<TranscriptSegment> segments);

  std::string partial() const;
  std::string committed() const;
  std::vector<TranscriptSegment> segments() const;

 private:
  mutable std::mutex partial_mutex_;
  std::string partial_;
  mutable std::mutex committed_mutex_;  // taken before partial_mutex_ when both are held
  std::string committed_;
  mutable std::mutex segments_mutex_;
  std::vector<TranscriptSegment> segments_;
};

class DictationStream : public std::enable_shared_from_this<DictationStream> {
 public:
  // `runtime` runs the background closes of sessions taken out of use.
  static std::shared_ptr<DictationStream> create(boost::asio::any_io_executor runtime);

  LiveTranscript& transcript() { return transcript_; }

  // ---- Live transcript
  void reset_transcript_buffers();
  std::string get_current_transcript_text() const;
  void set_partial_transcript(std::string text);

  // ---- Stream state
  StreamStatus status() const;
  std::uint64_t session_id() const;
  // True while a dictation stream accepts audio or a meeting owns the link.
  bool is_active() const { return accepting_audio_.load(); }
  bool stream_dropped() const { return stream_dropped_.load(); }
  // Clears the accepting-audio flag (completion, meeting stop).
  void stop_accepting_audio() { accepting_audio_.exchange(false); }
  // Installs a connected session for dictation `session_id`: Active, accepting, not dropped.
  // Refused (the session stays with the caller) while a meeting owns the link.
  bool try_install(std::uint64_t session_id, stt::ScribeSession& session);
  // The same, decided under the state lock together with `still_wanted`, and starting from empty
  // transcript buffers: a stop that un-wants the dictation comes either before (refused) or after
  // (it then finds the Active stream to shut down).
  bool try_install_if(std::uint64_t session_id, stt::ScribeSession& session,
                      const std::function<bool()>& still_wanted);
  // Active for dictation `s`, read under the state lock.
  bool is_active_for(std::uint64_t s) const { return is_current(s); }
  // A completed dictation's end of the stream, in one step under the state lock when it is still
  // Active for `s`: its transcript and dropped flag, then Idle, not accepting, buffers empty.
  struct Ended {
    std::string text;
    bool dropped = false;
  };
  std::optional<Ended> end_for(std::uint64_t s);
  // Takes the open session out of the slot, leaving it empty.
  std::optional<stt::ScribeSession> take_session();
  // The status a completed dictation leaves behind.
  void set_idle();
  // A meeting's own session connected: it owns the link and audio flows.
  void set_meeting_owned();
  // The meeting stopped: Idle and not accepting, unless a dictation is Active.
  void release_meeting();

  std::optional<std::string> dictation_language() const;
  void set_dictation_language(std::optional<std::string> language);

  // ---- Operations
  void send_dictation_audio(std::span<const float> samples);
  void shutdown_dictation_stream();
  void reset_dictation_stream();

  // ---- The dictation callbacks, bound to dictation session `s`
  stt::ScribeCallbacks dictation_callbacks(std::uint64_t s);
  void on_dictation_committed(std::uint64_t s, const stt::ScribeCommitted& committed);
  void on_dictation_partial(std::uint64_t s, std::string partial);
  void on_dictation_stream_closed(std::uint64_t s, bool close_requested);
  void on_dictation_stream_error(std::uint64_t s, stt::ScribeFrameAction action,
                                 const std::string& message_type);

 private:
  explicit DictationStream(boost::asio::any_io_executor runtime);
  bool is_current(std::uint64_t s) const;
  // Steps shared by shutdown and reset; the state mutex is held.
  std::optional<stt::ScribeSession> clear_locked();
  void close_in_background(std::optional<stt::ScribeSession> session);

  boost::asio::any_io_executor runtime_;
  mutable std::mutex state_mutex_;  // before slot_mutex_
  StreamStatus status_ = StreamStatus::Idle;
  std::uint64_t session_id_ = 0;
  std::atomic<bool> accepting_audio_{false};
  std::atomic<bool> stream_dropped_{false};
  mutable std::mutex slot_mutex_;
  std::optional<stt::ScribeSession> session_slot_;
  mutable std::mutex language_mutex_;
  std::optional<std::string> dictation_language_;
  LiveTranscript transcript_;
};

// Closes a session taken out of use (its result does not matter), then drops it.
boost::asio::awaitable<void> close_previous_scribe_session(stt::ScribeSession session);

// Body of the `get_current_transcript` command.
std::string get_current_transcript(const DictationStream& stream);

}  // namespace fenlo::stt
