// The selection-capture thread: while the user speaks, it finds out what the dictation may act on
// (a selection, the previous dictation still right before the caret, the text before the caret)
// and what the focused application is, and leaves that for the dictation's completion. One thread
// per dictation, started when the recorder is up and joined (bounded) by the completion. A thread
// nobody waits for any more may still be inside a reading when the app quits: it reaches the
// dictation's objects only through its slot's gate (capture_thread.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/clock.hpp"
#include "dictation/context/targets.hpp"
#include "dictation/context/records.hpp"
#include "dictation/capture_thread.hpp"
#include "dictation/state.hpp"
#include "platform/clipboard.hpp"
#include "platform/processes.hpp"

namespace fenlo::dictation::context {

// What the thread uses. The referenced objects are lent: a thread touches them only while it holds
// its slot's gate, so they must outlive the slot's shut_down, not the threads. The reader is
// shared with the threads, which use it outside the gate.
struct SelectionCaptureDeps {
  DictationManager& manager;
  DictationContextRecords& records;
  platform::Applications& apps;
  std::shared_ptr<context::FocusedTextReader> reader;  // null where the system exposes no focused text
  platform::ClipboardAccess& clipboard;
  platform::KeystrokeSender& keys;
  Clock& clock;
  // The `push_to_talk` setting, copied under the settings lock.
  std::function<bool()> read_push_to_talk;
  // The diagnostic log; may be empty.
  std::function<void(std::string_view)> append_diagnostic_log;
};

// The thread's body for one dictation. Every result is stored only while `session` is still the
// current dictation, so a thread that outlives its dictation leaves nothing.
void run_selection_capture_thread(const SelectionCaptureDeps& deps, std::uint64_t session);

// Starts the thread for `session` and keeps its handle in `slot` (retiring a handle still there),
// so the completion can join it with a bound. The body runs inside the slot's gate and steps out
// of it for each accessibility reading; once the gate is closed it stores nothing more. The thread
// marks itself done last, whatever path it ends by. Answers false when no thread could be started;
// the dictation then goes on without a captured context.
bool start_selection_capture_thread(ContextCaptureThreadSlot& slot, const SelectionCaptureDeps& deps,
                                    std::uint64_t session);

}  // namespace fenlo::dictation::context
