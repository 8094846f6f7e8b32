/*
 * Answers requests to complete a dictation with an error: stop_capture_blocking and
 * complete_unified fail without touching the services, and complete_dictation_or_recover awaits
 * complete_unified and passes its result on unchanged.
 */
#include "dictation_completion.hpp"

namespace fenlo::dictation {

Result<StoppedCapture> stop_capture_blocking(DictationServices&) { return fail("not built yet"); }

boost::asio::awaitable<Result<DictationResult>> complete_unified(DictationServices&, std::uint64_t) {
  co_return fail("not built yet");
}

boost::asio::awaitable<Result<DictationResult>> complete_dictation_or_recover(DictationServices& app,
                                                                              std::uint64_t session) {
  co_return co_await complete_unified(app, session);
}

}  // namespace fenlo::dictation
