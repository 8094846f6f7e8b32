/*
 * Assembles dictation from its parts and ties their lifetimes together. The constructor builds the
 * records, session and notices, then the selection capture, the controller and the commands, each
 * wired to what came before. The controller reaches back through hooks, which read settings when
 * called and start captures, streams and completion for a numbered session. The take methods then
 * hand over what was recorded, but only to the session it belongs to.
 */
#include "dictation/app.hpp"

#include "base/log.hpp"
#include "dictation/completion.hpp"
#include "meeting/session.hpp"

namespace fenlo::dictation {

// Members are initialised in the order the class declares them, whatever the order here. The
// session uses records_ and stream_, the notices use session_, and the injector uses clipboard_
// and keystrokes_, so each must be declared after what it uses.
Dictation::Dictation(DictationParts parts)
    : p_(std::move(parts)),
      records_(p_.clock),
      stream_(p_.stream),
      session_(p_.app, records_, p_.recorder, p_.overlay, p_.tray,
               [stream = stream_] { stream->shutdown_dictation_stream(); }, p_.clock, p_.runtime.executor()),
      notices_(p_.app, records_, session_, p_.overlay, [s = &p_.settings] { return s->snapshot().hotkey; },
               p_.clock),
      context_records_(p_.clock),
      clipboard_(p_.platform, p_.clock),
      keystrokes_(p_.platform, p_.clock),
      apps_(p_.platform),
      injector_(clipboard_, keystrokes_, p_.clock) {
  // Uses new because make_unique cannot take designated initialisers. It is built before the
  // controller, whose capture hook dereferences selection_.
  selection_ = std::unique_ptr<context::SelectionCaptureDeps>(new context::SelectionCaptureDeps{
      .manager = records_.manager,
      .records = context_records_,
      .apps = apps_,
      .reader = p_.focused_text,
      .clipboard = clipboard_,
      .keys = keystrokes_,
      .clock = p_.clock,
      .read_push_to_talk = [s = &p_.settings] { return s->snapshot().push_to_talk; },
      .append_diagnostic_log =
          [log = p_.diagnostic_log](std::string_view line) {
            if (log) log->append_diagnostic_log(line);
          },
  });
  controller_ = std::make_unique<DictationController>(ControllerParts{
      .app = p_.app,
      .clock = p_.clock,
      .records = records_,
      .session = session_,
      .notices = notices_,
      .overlay = p_.overlay,
      .tray = p_.tray,
      .restart = p_.restart,
      .recorder = p_.recorder,
      .voice_activity = p_.voice_activity,
      .platform = p_.platform,
      .connectivity_online = p_.connectivity_online,
      .runtime = p_.runtime.executor(),
      .blocking_pool = p_.runtime.blocking_executor(),
      .devices = p_.runtime.device_executor(),
      .hooks = controller_hooks(),
  });
  // Comes last because it dereferences controller_.
  commands_ = std::unique_ptr<DictationCommands>(new DictationCommands{
      .controller = *controller_,
      .records = records_,
      .overlay = p_.overlay,
      .recorder = p_.recorder,
      .voice_activity = p_.voice_activity,
      .platform = p_.platform,
      .stream = stream_,
      .runtime = p_.runtime.executor(),
  });
}

// The body runs before any member is destroyed, so selection_ and the records still exist while
// the capture threads shut down.
Dictation::~Dictation() {
  // Every capture thread started here borrows the records and the platform objects owned here,
  // including the ones a tap or a cancel stopped waiting for: none may reach them once they go.
  (void)records_.context_capture_thread.shut_down();
}

// Called while the constructor is still running, so it only stores lambdas and checks p_.meetings.
// The lambdas keep this, so the object must stay at one address for as long as the controller can
// call them.
ControllerHooks Dictation::controller_hooks() {
  ControllerHooks h;
  // Takes a new snapshot on each call, so a changed setting applies from the next call on.
  h.push_to_talk = [this] { return p_.settings.snapshot().push_to_talk; };
  h.audio_device = [this] { return p_.settings.snapshot().audio_device; };
  h.diagnostic_log = [this](std::string_view line) {
    if (p_.diagnostic_log) p_.diagnostic_log->append_diagnostic_log(line);
  };
  // Without meetings both hooks stay empty, so a caller has to test them before use.
  if (p_.meetings) {
    h.meeting_recording_active = [m = p_.meetings] { return m->is_meeting_recording_active(); };
    h.meeting_operation_free = [m = p_.meetings] { return m->operation_lock().probe(); };
  }
  h.current_history_account = [this] { return p_.history.current_history_account(); };
  // Clears what an earlier session left for the two take methods; last_injected is left alone.
  h.reset_selection_records = [this] {
    context_records_.last_replacement.reset();
    context_records_.captured_context.clear();
  };
  h.start_selection_capture = [this](std::uint64_t session) {
    (void)context::start_selection_capture_thread(records_.context_capture_thread, *selection_, session);
  };
  h.spawn_dictation_stream = [this](std::uint64_t session) { spawn_dictation_stream(*this, session); };
  h.complete = [this](std::uint64_t session) { return complete_dictation_or_recover(*this, session); };
  return h;
}

void Dictation::diagnostic(std::string_view message) const {
  if (p_.diagnostic_log != nullptr) p_.diagnostic_log->append_diagnostic_log(message);
}

std::optional<context::ProviderContexts> Dictation::take_captured_context(std::uint64_t session) {
  auto captured = context_records_.captured_context.take_for(session);
  // Checks the record's own number: asked for session 7 while the record carries 6, it returns
  // none.
  if (captured.session_id != session) return std::nullopt;
  return context::ProviderContexts{std::move(captured.snapshot), std::move(captured.context),
                                   std::move(captured.results)};
}

std::optional<std::size_t> Dictation::take_last_dictation_replacement(std::uint64_t session) {
  auto replacement = context_records_.last_replacement.take();
  // None means no replacement for this session, which differs from a present record whose
  // replace_chars is 0.
  if (!replacement.present || replacement.session_id != session) return std::nullopt;
  return replacement.replace_chars;
}

void Dictation::store_last_injected(context::LastInjected record) {
  context_records_.last_injected.set(std::move(record));
}

}  // namespace fenlo::dictation
