/*
 * Keeps a speech-to-text connection attached to a running recording and brings it back after a
 * break. A close or error callback raises the session's reconnect signal; the reconnect task then
 * waits, fetches a new token and connects from the transcript clock, replaying buffered audio
 * before the connection is installed in `scribe`. Every connection has a generation number, and
 * the callbacks of an older generation do nothing. Audio or text lost on the way sets
 * `needs_full_retranscription`. The heartbeat task runs beside this and raises the same signal
 * once an account is signed in again.
 */
#include "meeting/live/transcription.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/feed.hpp"
#include "meeting/live/transcript.hpp"

namespace fenlo::meeting::live {

namespace {

// `nob` and `nor` both become `no`, so the table cannot be read backwards.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kLanguageCodes{{
    {"swe", "sv"}, {"eng", "en"}, {"nob", "no"}, {"nor", "no"}, {"dan", "da"},
    {"fin", "fi"}, {"deu", "de"}, {"fra", "fr"}, {"spa", "es"}, {"zho", "zh"},
    {"nld", "nl"}, {"ita", "it"}, {"por", "pt"}, {"pol", "pl"}, {"rus", "ru"},
    {"ukr", "uk"}, {"tur", "tr"}, {"ell", "el"}, {"jpn", "ja"}, {"kor", "ko"},
}};

net::Request realtime_post(const api::ApiClient& api, std::string path) {
  net::Request request;
  request.method = "POST";
  request.url = realtime_url(api, path);
  api::apply_api_headers(request, api);
  return request;
}

// The empty status matters to the callers: it equals none of 401, 403 or 404, so a missing client
// is handled as an ordinary failed attempt and not as a refusal.
RealtimeApiError no_service(std::string_view what) {
  return RealtimeApiError{fmt::format("{}: no service connection", what), std::nullopt};
}

// The stated language of a token, else the fallback; and the secondary languages the session
// asked for, else the token's.
std::string token_language(const stt::ScribeTokenRecord& token, std::string_view fallback) {
  return token.language ? to_scribe_language_code(*token.language) : std::string(fallback);
}
std::vector<std::string> token_secondary(const LiveSession& live, const stt::ScribeTokenRecord& token) {
  return live.secondary_languages.empty() ? token.secondary_languages : live.secondary_languages;
}

}  // namespace

std::string to_scribe_language_code(std::string_view code) {
  for (const auto& [from, to] : kLanguageCodes) {
    if (code == from) return std::string(to);
  }
  // A code that is already short passes through, so converting twice does no harm: `nob` gives
  // `no`, and `no` gives `no` again.
  return std::string(code);
}

// Attempt 0 waits 1,000 ms, 1 waits 1,500, 2 waits 2,250 and 8 waits 25,628; attempt 9 would be
// 38,443 and is held at 30,000.
std::chrono::milliseconds reconnect_wait(std::uint32_t attempt) {
  const double ms = static_cast<double>(kReconnectFirstWait.count()) * std::pow(1.5, static_cast<double>(attempt));
  // The negated comparison also catches an infinite power from a huge attempt number, which must
  // not reach the integer cast below.
  if (!(ms < static_cast<double>(kReconnectMaxWait.count()))) return kReconnectMaxWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// Transport and service errors come from `read_api_response`; a body that arrives but cannot be
// read as a token gets no status, so the reconnect task simply tries again.
RealtimeResult<stt::ScribeTokenRecord> mint_scribe_token(const api::ApiClient& api,
                                                                 std::string_view realtime_session_id) {
  auto sent = api.http.send(realtime_post(api, fmt::format("/realtime/sessions/{}/elevenlabs-token", realtime_session_id)));
  auto body = read_api_response("elevenlabs_token", sent, "elevenlabs_token request failed");
  if (!body) return std::unexpected(body.error());
  auto token = stt::read_scribe_token_record(*body);
  if (!token) {
    return std::unexpected(RealtimeApiError{fmt::format("elevenlabs_token bad response: {}", token.error()), std::nullopt});
  }
  return *token;
}

RealtimeResult<void> post_realtime_heartbeat(const api::ApiClient& api, std::string_view realtime_session_id) {
  auto sent = api.http.send(realtime_post(api, fmt::format("/realtime/sessions/{}/heartbeat", realtime_session_id)));
  auto body = read_api_response("heartbeat", sent, "heartbeat failed");
  if (!body) return std::unexpected(body.error());
  return {};
}

// Works in absolute sample positions at 16,000 per second, where the ring's front is sample
// `dropped`. With start 20.0 s and 160,000 dropped, `s` is 320,000, so 160,000 ring samples are
// skipped and 20.0 is returned. With start 5.0 s, `s` is 80,000, the whole ring is replayed and
// 10.0 is returned.
double replay_audio_after_reconnect(LiveSession& live, stt::ScribeSession& connection, double start) {
  auto log = logger(kCommandsTarget);
  std::vector<std::int16_t> buffer;
  std::uint64_t s = 0;
  std::uint64_t dropped = 0;
  {
    // The tail is copied out under the lock and sent after it is released, so a slow send does not
    // hold up other users of the ring.
    std::lock_guard lock(live.replay_mutex);
    const double wanted = std::max(start, 0.0) * 16'000.0;
    // Converting a double beyond the 64-bit range is undefined, so such a value, or one that is
    // not a number, becomes the largest position and selects no samples.
    s = !(wanted < 1.8e19) ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(wanted);
    dropped = live.replay.dropped;
    const std::uint64_t skip = s >= dropped ? s - dropped : 0;
    const auto& ring = live.replay.samples;
    // A start past the ring's end is clamped to its size and gives an empty buffer instead of an
    // iterator out of range.
    const auto from = static_cast<std::size_t>(std::min<std::uint64_t>(skip, ring.size()));
    buffer.assign(ring.begin() + static_cast<std::ptrdiff_t>(from), ring.end());
  }
  // The first sample actually replayed: a start before the ring replays from the ring's front.
  const double first = std::max(std::max(start, 0.0), static_cast<double>(dropped) / 16'000.0);
  // The samples between `s` and `dropped` have left the ring, so this connection cannot hear them;
  // the rest is still replayed.
  if (s < dropped) {
    live.needs_full_retranscription.store(true);
    log->warn("[scribe-reconnect] gap exceeds {}s replay window — full re-transcription required",
              kReplaySamples / 16'000);
  }
  if (buffer.empty()) return first;
  log->info("[scribe-reconnect] replaying {:.2f}s of gap audio from {:.2f}s",
            static_cast<double>(buffer.size()) / 16'000.0, start);
  std::span<const std::int16_t> all(buffer);
  // Pieces go out in recording order, and the last one may be shorter than `kScribePieceSamples`.
  for (std::size_t at = 0; at < all.size(); at += kScribePieceSamples) {
    const auto piece = all.subspan(at, std::min(kScribePieceSamples, all.size() - at));
    auto sent = stt::send_scribe_audio_chunk(connection, stt::pcm16_bytes(piece));
    if (sent) continue;
    // The first failed send ends the replay, since going on would leave a hole inside the audio.
    // The position is still returned, so the caller installs the connection anyway.
    live.needs_full_retranscription.store(true);
    log->warn("[scribe-reconnect] replay send failed — full re-transcription required: {}", sent.error());
    break;
  }
  return first;
}

stt::ScribeCallbacks live_scribe_callbacks(const LiveFeedContext& ctx, const std::shared_ptr<LiveSession>& live,
                                                  std::uint64_t generation,
                                                  std::shared_ptr<std::atomic<double>> offset) {
  // Weak: the connection is held by the session, and its callbacks must not keep the session.
  std::weak_ptr<LiveSession> weak = live;
  // Gives the session back only while it exists and this connection is the newest. The returned
  // shared pointer keeps the session alive for the rest of the callback.
  auto current = [weak, generation]() -> std::shared_ptr<LiveSession> {
    auto live = weak.lock();
    if (!live || live->scribe_generation.load() != generation) return nullptr;
    return live;
  };
  stt::ScribeCallbacks callbacks;
  // The offset is read at each commit, not when the callback is built, because the connect step
  // stores its final value after the replay.
  callbacks.on_committed = [ctx, current, offset](stt::ScribeCommitted committed) {
    if (auto live = current()) apply_committed_transcript(ctx, live, std::move(committed), offset->load());
  };
  callbacks.on_partial = [ctx, current](std::string text) {
    if (!current()) return;
    if (auto* transcript = ctx.transcript ? ctx.transcript() : nullptr) transcript->set_partial(std::move(text));
  };
  callbacks.on_close = [ctx, current, generation](bool requested) {
    if (requested) return;
    auto live = current();
    if (!live) return;
    live->connected.store(false);
    logger(kCommandsTarget)->warn("[scribe] unexpected close — signalling reconnect");
    // The dead handle leaves `scribe`, so the pipeline stops sending into it; it is released off
    // this callback's own task.
    std::optional<stt::ScribeSession> dead;
    {
      std::lock_guard lock(live->scribe_mutex);
      // The generation is checked again under the lock: a newer connection may have begun since
      // `current()` and be installed under this same mutex, and it must not be taken out by the
      // old one's close.
      if (live->scribe_generation.load() == generation) dead = std::exchange(live->scribe, std::nullopt);
    }
    if (dead && ctx.runtime) {
      auto holder = std::make_shared<std::optional<stt::ScribeSession>>(std::move(dead));
      ctx.runtime->spawn([holder] { holder->reset(); });
    }
    // Raised after the handle is out of `scribe`, so the reconnect task starts with the dead
    // connection already detached.
    live->reconnect_signal->raise();
  };
  callbacks.on_error = [current](stt::ScribeFrameAction action, std::string type) {
    auto live = current();
    if (!live) return;
    auto log = logger(kCommandsTarget);
    // Reconnect marks the session unconnected and wakes the reconnect task. Fatal marks it
    // unconnected without waking that task. A lost transcript leaves the connection running and
    // costs only a full re-transcription later.
    switch (action) {
      case stt::ScribeFrameAction::Reconnect:
        live->connected.store(false);
        log->warn("[scribe] error '{}' → reconnect", type);
        live->reconnect_signal->raise();
        break;
      case stt::ScribeFrameAction::Fatal:
        live->connected.store(false);
        live->needs_full_retranscription.store(true);
        log->error(
            "[scribe] fatal error '{}' — live transcription stopped; full re-transcription will run when recording "
            "stops",
            type);
        break;
      case stt::ScribeFrameAction::Ignore:
        break;
      case stt::ScribeFrameAction::TranscriptLost:
        live->needs_full_retranscription.store(true);
        log->warn("[scribe] unreadable '{}' frame — full re-transcription will run when recording stops", type);
        break;
    }
  };
  return callbacks;
}

boost::asio::awaitable<Result<void>> connect_live_transcription(LiveFeedContext ctx, std::shared_ptr<LiveSession> live,
                                                                std::string token, std::string language,
                                                                std::vector<std::string> secondary_languages,
                                                                std::optional<double> replay_start) {
  // The generation goes up before the connection is opened, which silences the callbacks of the
  // previous connection at once, even if this attempt then fails.
  const auto generation = live->scribe_generation.fetch_add(1) + 1;
  // Shared with the callbacks, which have to exist before the replay can tell the real starting
  // position.
  auto offset = std::make_shared<std::atomic<double>>(replay_start.value_or(0.0));
  auto callbacks = live_scribe_callbacks(ctx, live, generation, offset);
  auto endpoint = ctx.scribe_endpoint ? ctx.scribe_endpoint() : stt::ScribeEndpoint::from_environment();
  auto connected = co_await stt::connect_scribe(std::move(endpoint), token, std::optional<std::string>(language),
                                                       std::move(secondary_languages), std::move(callbacks), false);
  if (!connected) co_return fail(stt::redact_connect_error(connected.error(), token));
  std::optional<stt::ScribeSession> previous;
  bool installed = false;
  {
    // The stop check, the replay and the installation share one lock. The replayed audio therefore
    // enters the connection before anything sent through `scribe`, and a stop seen here keeps the
    // new connection from being installed.
    std::lock_guard lock(live->scribe_mutex);
    if (live->stopped->load()) {
      // Released with the lock let go below.
      previous.emplace(std::move(*connected));
    } else {
      // The times of this connection count from the first sample it actually hears.
      if (replay_start) offset->store(replay_audio_after_reconnect(*live, *connected, *replay_start));
      if (ctx.set_meeting_owned) ctx.set_meeting_owned();
      previous = std::exchange(live->scribe, std::move(*connected));
      live->connected.store(true);
      installed = true;
    }
  }
  // The replaced or unwanted connection is destroyed here, outside the mutex, so its teardown
  // cannot block or re-enter code that needs `scribe_mutex`.
  previous.reset();
  if (!installed) co_return fail(std::string("recording stopped while connecting"));
  co_return Result<void>{};
}

// The outer loop handles one signal at a time and starts the back-off afresh for each; the inner
// loop retries until it connects, the recording stops, or sign-in or a refusal blocks it.
boost::asio::awaitable<void> run_scribe_reconnect(LiveFeedContext ctx, std::shared_ptr<LiveSession> live) {
  auto log = logger(kCommandsTarget);
  for (;;) {
    co_await live->reconnect_signal->wait();
    if (live->stopped->load() || ctx.shutdown.stop_requested()) co_return;
    bool expected = false;
    // `reconnecting` is claimed atomically; a signal that finds it already set is dropped.
    if (!live->reconnecting.compare_exchange_strong(expected, true)) continue;
    log->info("[scribe-reconnect] starting");
    std::uint32_t attempt = 0;
    for (;;) {
      if (live->stopped->load()) {
        log->info("[scribe-reconnect] aborting (recording stopped)");
        break;
      }
      if (is_awaiting_sign_in(*live) || live->transcription_refused.load()) {
        live->needs_full_retranscription.store(true);
        log->info("[scribe-reconnect] paused; live transcription needs a new sign-in");
        break;
      }
      const auto delay = reconnect_wait(attempt);
      ++attempt;
      // Even the first attempt waits, by 1 s. The stop flags are read again afterwards because
      // they may have changed during the sleep.
      co_await sleep_on(ctx, delay);
      if (live->stopped->load() || ctx.shutdown.stop_requested()) {
        log->info("[scribe-reconnect] aborting (recording stopped)");
        break;
      }
      auto* api = live->api.get();
      const auto& rt = live->realtime_session_id;
      // `api` and `rt` point into the session, which stays alive because this coroutine holds
      // `live` while the blocking call runs.
      auto mint = [api, &rt]() -> RealtimeResult<stt::ScribeTokenRecord> {
        if (!api) return std::unexpected(no_service("elevenlabs_token request failed"));
        return mint_scribe_token(*api, rt);
      };
      auto token = co_await ctx.runtime->run_blocking(mint);
      if (!token) {
        const auto status = token.error().status;
        if (status == 401) {
          remember_rejected_token(*live, *ctx.store);
        } else if (status == 403 || status == 404) {
          log->warn("[scribe-reconnect] backend refused live transcription (Some({})); stopping retries", *status);
          // The flag takes effect at the top of the next round, where it ends the loop and asks
          // for full re-transcription.
          live->transcription_refused.store(true);
          mark_live_recording_rejected(*live, *ctx.store);
        } else {
          log->warn("[scribe-reconnect] token mint failed (attempt {}): {}", attempt, token.error().message);
        }
        continue;
      }
      // The token's language wins over the session's, while the session's secondary languages win
      // over the token's. A token with `swe` in a session set to `en` connects as `sv`.
      const auto language =
          token_language(*token, live->language.empty() ? kDefaultScribeLanguage : std::string_view(live->language));
      auto secondary = token_secondary(*live, *token);
      double start = 0.0;
      {
        // Read after the token has arrived, so that text committed during the wait is not covered
        // again by the replay.
        std::lock_guard lock(live->transcript_clock_mutex);
        start = live->transcript_clock;
      }
      auto connected = co_await connect_live_transcription(ctx, live, token->token, language, std::move(secondary), start);
      if (!connected) {
        log->warn("[scribe-reconnect] connect failed (attempt {}): {}", attempt, connected.error());
        continue;
      }
      log->info("[scribe-reconnect] success after {} attempts (offset {:.2f}s)", attempt, start);
      break;
    }
    live->reconnecting.store(false);
  }
}

boost::asio::awaitable<void> run_realtime_heartbeat(LiveFeedContext ctx, std::shared_ptr<LiveSession> live) {
  auto log = logger(kCommandsTarget);
  for (;;) {
    if (live->stopped->load()) co_return;
    // The sleep comes first, so the first heartbeat is sent 30 s after the task starts.
    co_await sleep_on(ctx, kHeartbeatInterval);
    if (live->stopped->load() || ctx.shutdown.stop_requested()) co_return;
    // A new sign-in restarts transcription only if the service has not refused it and no
    // connection is up.
    if (resume_after_sign_in(*live) && !live->transcription_refused.load() && !live->connected.load()) {
      log->info("[scribe-reconnect] account signed in again; resuming");
      live->reconnect_signal->raise();
    }
    if (is_awaiting_sign_in(*live)) continue;
    auto* api = live->api.get();
    const auto& rt = live->realtime_session_id;
    auto beat = [api, &rt]() -> RealtimeResult<void> {
      if (!api) return std::unexpected(no_service("heartbeat failed"));
      return post_realtime_heartbeat(*api, rt);
    };
    auto sent = co_await ctx.runtime->run_blocking(beat);
    // A failed beat does not end the task; the next one follows after the usual interval.
    if (!sent) {
      if (sent.error().status == 401) remember_rejected_token(*live, *ctx.store);
      log->warn("[realtime] heartbeat failed: {}", sent.error().message);
    }
  }
}

}  // namespace fenlo::meeting::live
