/*
 * Empties three records one after another, each under its own lock, so another thread can observe
 * a state in between.
 */
#include "dictation/context/records.hpp"

namespace fenlo::dictation::context {

void clear_user_session_state(DictationContextRecords& records) {
  records.session_context.clear_session_context();
  records.last_injected.clear_last_injected();
  records.captured_context.clear();
}

}  // namespace fenlo::dictation::context
