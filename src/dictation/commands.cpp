/*
 * Answers the web interface's dictation commands by reading the shared records, the recorder and
 * the stream, or by passing the request to the controller. The binder wraps these as named
 * commands with JSON results, where null stands for no value. Toggling is the one command answered
 * later: a coroutine on the runtime executor runs it, and its completion handler sends the reply.
 */
#include "dictation/commands.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"

namespace fenlo::dictation {

DictationStatus get_dictation_status(DictationManager& manager, audio::AudioRecorder& recorder) {
  float seconds = 0.0f;
  {
    seconds = recorder.get_recording_duration_secs();
  }
  DictationStatus status;
  status.state = manager.dictation_state();
  status.recording_seconds = seconds;
  return status;
}

std::optional<std::string> get_dictation_partial(const stt::DictationStream* stream) {
  // A stream that is not active gives none even if it still holds text, so words of an ended
  // dictation are not shown as live.
  if (stream == nullptr || stream->status() != stt::StreamStatus::Active) return std::nullopt;
  auto text = stream->get_current_transcript_text();
  if (text.empty()) return std::nullopt;
  return text;
}

void dismiss_tap_alert(desktop::App& app, DictationRecords& records, DictationOverlay& overlay) {
  records.overlay_alert_active.store(false);
  if (records.manager.dictation_state() != DictationState::Idle) {
    overlay.post_dictation_overlay_pill();
    return;
  }
  overlay.hide_dictation_overlay();
}

}  // namespace fenlo::dictation

namespace fenlo::dictation {

using bridge::json;

// The handlers keep a reference to p, so it must outlive the bound commands and a toggle task
// still running.
void bind_dictation_commands(bridge::Dispatcher& d, dictation::DictationCommands& p) {
  d.bind("get_dictation_status", [&p](const bridge::Call&) -> Result<json> {
    return dictation::to_json(dictation::get_dictation_status(p.records.manager, p.recorder));
  });
  d.bind("get_dictation_partial", [&p](const bridge::Call&) -> Result<json> {
    auto text = dictation::get_dictation_partial(p.stream.get());
    return text ? json(*text) : json(nullptr);
  });
  d.bind("dismiss_tap_alert", [&p](const bridge::Call& call) -> Result<json> {
    dictation::dismiss_tap_alert(call.app(), p.records, p.overlay);
    return nullptr;
  });
  d.bind("cancel_dictation", [&p](const bridge::Call&) -> Result<json> {
    p.controller.cancel_dictation();
    return nullptr;
  });
  d.bind_deferred("toggle_dictation", [&p](const bridge::Call&, bridge::Reply reply) {
    boost::asio::co_spawn(
        p.runtime,
        [&p]() -> boost::asio::awaitable<Result<json>> {
          // Three outcomes: a failure becomes the error reply, success without a result becomes
          // null, and a result is sent as JSON.
          auto r = co_await p.controller.toggle_dictation_once();
          if (!r) co_return fail(r.error());
          if (!*r) co_return json(nullptr);
          co_return json(dictation::to_json(**r));
        },
        [reply](std::exception_ptr error, Result<json> outcome) {
          // An exception from the coroutine arrives here as a pointer; turned into a failed
          // result, it still gives the caller a reply.
          if (error) {
            try {
              std::rethrow_exception(error);
            } catch (const std::exception& e) {
              outcome = fail(std::string(e.what()));
            } catch (...) {
              outcome = fail(std::string("toggle_dictation failed"));
            }
          }
          reply(std::move(outcome));
        });
  });
  d.bind("get_audio_level", [&p](const bridge::Call&) -> Result<json> {
    auto level = dictation::get_audio_level(p.records.manager, p.recorder, p.voice_activity);
    return level ? json(dictation::to_json(*level)) : json(nullptr);
  });
}

}  // namespace fenlo::dictation
