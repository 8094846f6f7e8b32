/*
 * Takes one session's final text from paste to outcome: the text is pasted or copied, then the
 * state returns to Idle, and the history, the session context and the web interface receive the
 * result. State changes run on the dictation's sequence and blocking steps on the blocking pool,
 * and the coroutine waits for each before going on. A cancel or a changed session id skips the
 * paste and the copy but not the records, while blank text skips all of it.
 */
#include "dictation/finish.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "dictation/app.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }

// Unicode scalar values of well-formed UTF-8: every byte that does not continue a sequence.
std::size_t count_chars(std::string_view text) {
  // Continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them alone.
  // "né" is the bytes 6E C3 A9: 6E and C3 count, A9 does not, which makes 2.
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// Kept from the failed paste until the end of finish_dictation, where the error notice is raised
// after the return to Idle and the complete event.
struct InjectionFailure {
  std::string message;
  bool text_saved_to_clipboard = false;
};

}  // namespace

nlohmann::ordered_json to_json(const DictationResult& result) {
  nlohmann::ordered_json out;
  out["text"] = result.text;
  out["raw_text"] = result.raw_text ? nlohmann::ordered_json(*result.raw_text) : nlohmann::ordered_json();
  out["polished"] = result.polished;
  out["duration_seconds"] = f32_json(result.duration_seconds);
  out["injected"] = result.injected;
  return out;
}

DictationResult empty_result(float duration_seconds) {
  DictationResult r;
  r.duration_seconds = duration_seconds;
  return r;
}

// The context and both texts are taken by value, so they live in the coroutine's frame and the
// blocking lambdas can capture them by reference across each co_await. The app is only referenced
// and must outlive the coroutine.
boost::asio::awaitable<DictationResult> finish_dictation(Dictation& app, FinishContext context,
                                                         std::string raw_text, std::string final_text,
                                                         bool polished) {
  const std::uint64_t session = context.session_id;
  auto& manager = app.records().manager;
  log()->info("Final text (polished={}): {} chars", polished, final_text.size());

  // Text of nothing but whitespace leaves no history entry and no complete event; the result
  // carries just the duration.
  if (api::trim_unicode_whitespace(final_text).empty()) {
    log()->info("Empty text in finish_dictation, returning to idle");
    co_await app.session().reset_dictation_to_idle_on_sequence(session);
    co_return empty_result(context.duration_seconds);
  }

  // Read once: the change to Idle below clears the flag.
  const bool cancelled = manager.cancel_while_finishing.load();
  bool injected = false;
  std::optional<dictation::PasteReceipt> receipt;
  std::optional<InjectionFailure> failure;

  // Both tests are needed: the flag covers a cancel of this session, the id covers a manager that
  // has moved on, say to session 8 while 7 is finishing.
  if (!cancelled && manager.session_id() == session) {
    auto inserting = app.session().run_on_sequence(
        [&manager, session] { return manager.set_dictation_state_for_session(session, DictationState::Inserting); });
    (void)co_await std::move(inserting);
    // Without auto-inject the copy is the delivery itself: injected stays false and no receipt is
    // kept, so nothing later puts the old clipboard back.
    if (context.auto_inject) {
      // The modifier wait, the paste and the clipboard retries block: keep them off the runtime.
      auto pasted = co_await app.runtime().run_blocking([&] { return app.injector().inject_text(final_text); });
      if (pasted) {
        log()->info("Text injected successfully");
        const std::size_t chars = count_chars(final_text);
        app.store_last_injected(context::LastInjected{final_text, context.target_app, app.clock().now(), chars});
        app.diagnostic(fmt::format("last_injected stored: chars={}", chars));
        injected = true;
        receipt = std::move(*pasted);
      } else {
        const auto& error = pasted.error();
        log()->error("Failed to inject text: {}", error.message());
        // The failed paste falls back to the clipboard so the words are not lost. If the copy
        // works, error_type is the paste error's own code; if it fails too, it is "total_failure"
        // and the message joins both errors.
        auto copied = co_await app.runtime().run_blocking(
            [&] { return app.clipboard().set_clipboard_text_with_formats(final_text, {}); });
        nlohmann::json payload = nlohmann::json::object();
        if (copied) {
          payload["error"] = error.message();
          payload["error_type"] = std::string(error.code());
          payload["text_saved_to_clipboard"] = true;
        } else {
          const dictation::InjectionError wrapped{dictation::InjectionError::Kind::kClipboardCopyFailed,
                                                    copied.error()};
          log()->error("Fallback clipboard copy also failed: {}", wrapped.message());
          payload["error"] =
              fmt::format("Injection and clipboard both failed: {}; {}", error.message(), wrapped.message());
          payload["error_type"] = "total_failure";
          payload["text_saved_to_clipboard"] = false;
        }
        (void)app.desktop().emit(kInjectionErrorEvent, payload);
        failure = InjectionFailure{error.message(), copied.has_value()};
      }
    } else {
      (void)co_await app.runtime().run_blocking(
          [&] { return app.clipboard().set_clipboard_text_with_formats(final_text, {}); });
      log()->info("Text copied to clipboard (auto-inject disabled)");
    }
  } else {
    log()->info("Dictation cancelled while finishing; saving to history only");
  }

  app.notices().emit_dictation_timings();
  auto idling = app.session().run_on_sequence(
      [&manager, session] { return manager.set_dictation_state_for_session(session, DictationState::Idle); });
  const bool matched = co_await std::move(idling);

  // A blank raw text is stored as absent, and the app category only counts as polish context when
  // the text was polished.
  std::optional<std::string> stored_raw;
  if (!api::trim_unicode_whitespace(raw_text).empty()) stored_raw = raw_text;
  std::optional<std::string> polish_context;
  if (polished) polish_context = context.app_category_name;
  // Cancelled, failed and copy-only dictations reach this too, and are stored with injected false.
  co_await app.runtime().run_blocking([&] {
    app.history().add_history_entry(context.history_account, final_text, stored_raw, polished, polish_context,
                                  context.duration_seconds, injected, context.language, context.target_app);
    return 0;
  });
  app.session_context().push_session_context(final_text, name(context.request_category));

  // When the change to Idle did not apply to this session, the tray, the state event and the
  // overlay are left alone, since they may already show another one. An active alert keeps the
  // overlay up.
  if (matched) {
    app.tray().set_tray_state(app::TrayState::Idle);
    (void)app.desktop().emit(kStateChangedEvent, to_json(DictationStatus{}));
    if (!app.records().overlay_alert_active.load()) app.overlay().hide_dictation_overlay();
  }

  // Unlike the history entry, the result has a raw text only when polished: an unpolished "hello"
  // is stored with its raw text but announced with raw_text null.
  DictationResult result{final_text, polished ? std::optional<std::string>(raw_text) : std::nullopt, polished,
                         context.duration_seconds, injected};
  (void)app.desktop().emit(kCompleteEvent, to_json(result));
  if (failure) {
    app.notices().emit_dictation_error("injection-failed", failure->message,
                                     desktop::json{{"text_saved_to_clipboard", failure->text_saved_to_clipboard}});
  }
  // Comes last because the restore blocks for its delay, which the state, the history and the
  // events should not wait for. The caller still gets its result only afterwards.
  if (receipt) {
    co_await app.runtime().run_blocking([&] {
      app.injector().restore_clipboard_after_paste(std::move(*receipt));
      return 0;
    });
  }
  co_return result;
}

}  // namespace fenlo::dictation
