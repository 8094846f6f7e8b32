/*
 * Provides the dictation stream's entry points as calls that do no work: the coroutines finish at
 * once, the token request returns an error, and feed_audio_tick returns false.
 */
#include "dictation_stream.hpp"

namespace fenlo::dictation {

void spawn_dictation_stream(DictationServices&, std::uint64_t) {}

boost::asio::awaitable<void> start_dictation_stream(DictationServices&, std::string, StatusCell::Writer,
                                                    std::uint64_t, std::shared_ptr<std::atomic<bool>>) {
  co_return;
}

Result<DictaphoneTokenResponse> mint_dictaphone_token(DictationServices&) { return fail("not built yet"); }

boost::asio::awaitable<void> run_audio_feeder(DictationServices&, std::uint64_t) { co_return; }

bool feed_audio_tick(DictationServices&, std::uint64_t) { return false; }

void send_in_pieces(cloud_websocket::DictationStream&, std::span<const float>) {}

}  // namespace fenlo::dictation
