// Resending the live audio batches the service has not acknowledged: one resend of a batch (its
// audio from memory, or read back from mixed.wav once it was released), the bounded set that
// runs at most four resends at once, and the settling of each batch afterwards. The first send of
// a batch and the sender's rounds live with the live feed; the final drain and the sender's
// rounds both use the set.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "base/result.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/session.hpp"
#include "meeting/store/storage.hpp"

namespace fenlo::meeting::live {

inline constexpr std::size_t kResendLimit = 4;

// A batch as a round hands it over: its audio when the live session still holds it.
struct BatchToResend {
  std::uint32_t chunk_index = 0;
  std::uint32_t chunk_count = 0;
  std::optional<std::shared_ptr<const std::string>> audio;
};

struct ResendOutcome {
  enum class Kind { accepted, session_ended, audio_unavailable, failed };
  std::uint32_t chunk_index = 0;
  Kind kind = Kind::failed;
  std::optional<RealtimeApiError> error;  // for `failed`
};

// Under the batch map's mutex: an acknowledged batch leaves the map, any other keeps its place
// out of flight. A batch no longer in the map is ignored.
void settle_audio_batch(LiveSession& live, std::uint32_t chunk_index, bool acknowledged);

// The batch's audio when still held; otherwise its range of mixed.wav (no short end) as
// standard base64 of the 16-bit PCM.
Result<std::string> read_checkpoint_audio(LiveSession& live, store::RecordingStore& store, std::uint32_t chunk_index,
                                          std::uint32_t chunk_count,
                                          const std::optional<std::shared_ptr<const std::string>>& audio);

// One resend, one request at most; blocks (run it on the blocking pool). Touches the session
// only through its flags and the rejection of the recording.
ResendOutcome resend_audio_batch(LiveSession& live, store::RecordingStore& store, const BatchToResend& batch);

// Runs the resends on `blocking`, started in the order given while fewer than `limit` run, and
// hands `done` every outcome, in the order they finished, once all have finished. `done` runs
// on the thread of the last resend. A resend that throws counts as failed, so `done` always
// comes.
void resend_audio_batches(boost::asio::any_io_executor blocking, std::shared_ptr<LiveSession> live,
                          store::RecordingStore& store, std::vector<BatchToResend> batches, std::size_t limit,
                          std::function<void(std::vector<ResendOutcome>)> done);

}  // namespace fenlo::meeting::live
