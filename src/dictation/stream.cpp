#include "dictation/stream.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "dictation/app.hpp"

namespace fenlo::dictation {
namespace {

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::dictation_commands"); }
std::shared_ptr<spdlog::logger> api_log() { return logger("fenlo_lib::fenlo_api"); }

constexpr std::string_view kNoLongerWanted = "dictation stream no longer wanted";

// A start that fails while the user still speaks ends the dictation itself; once the state has
// left Listening the completion finds Failed in the status cell instead.
boost::asio::awaitable<void> cancel_failed_start(Dictation& app, std::uint64_t session,
                                                 const std::string& message) {
  log()->error("[dictaphone] stream start failed: {}", message);
  auto& manager = app.records().manager;
  auto ending = app.session().run_on_sequence([&manager, session] {
    return manager.set_dictation_state_if(session, DictationState::Listening, DictationState::Idle);
  });
  if (!co_await std::move(ending)) co_return;
  // Stopping the recorder waits for its thread: not on a runtime thread.
  auto stopping = app.session().stop_dictation_session_on(app.runtime().blocking_executor(), session, false);
  co_await std::move(stopping);
  app.tray().set_tray_state(app::TrayState::Idle);
  (void)app.desktop().emit(kStateChangedEvent, to_json(DictationStatus{}));
  app.overlay().hide_dictation_overlay();
  app.notices().emit_dictation_error("stream-start-failed", message, desktop::json::object());
}

// The stream's language: the token's own unless it is empty or "auto", else the setting as is.
std::string choose_stream_language(const DictaphoneTokenResponse& token, const std::string& setting) {
  if (token.language && !token.language->empty() && *token.language != "auto") return *token.language;
  return setting;
}

// The body of the stream start up to the install; the failure message otherwise.
boost::asio::awaitable<Result<void>> open_stream(Dictation& app, const std::string& language_setting,
                                                 std::uint64_t session, const std::atomic<bool>& aborted) {
  if (app.stream().status() == stt::StreamStatus::MeetingOwned) {
    co_return fail("a meeting owns the transcription stream");
  }
  app.stream().shutdown_dictation_stream();
  app.stream().set_dictation_language(std::nullopt);

  auto token = co_await app.runtime().run_blocking([&app] { return mint_dictaphone_token(app); });
  if (aborted.load()) co_return fail(std::string(kNoLongerWanted));
  if (!token) co_return fail(token.error());

  std::string language = choose_stream_language(*token, language_setting);
  app.stream().set_dictation_language(language);

  // Built as a named value: GCC 12 mishandles non-trivial temporaries inside a co_await operand.
  auto connecting = stt::connect_scribe(app.scribe_endpoint(), token->token, language,
                                               token->secondary_languages, app.stream().dictation_callbacks(session),
                                               true);
  auto connected = co_await std::move(connecting);
  if (!connected) {
    if (aborted.load()) co_return fail(std::string(kNoLongerWanted));
    co_return fail("scribe connect: " + connected.error());
  }
  // On the sequence, where a stop clears the wanted id: a stop either comes first and the
  // install is refused, or comes after and shuts the installed stream down.
  auto installing = app.session().run_on_sequence([&app, &connected, &aborted, session] {
    return !aborted.load() && app.stream().try_install_if(session, *connected, [&app, session] {
      return app.session().stream_wanted_session() == session;
    });
  });
  const bool installed = co_await std::move(installing);
  if (!installed) {
    boost::asio::co_spawn(app.runtime().executor(),
                          stt::close_previous_scribe_session(std::move(*connected)),
                          boost::asio::detached);
    co_return fail(std::string(kNoLongerWanted));
  }
  co_return Result<void>{};
}

}  // namespace

void send_in_pieces(stt::DictationStream& stream, std::span<const float> samples) {
  while (!samples.empty()) {
    const std::size_t n = std::min(samples.size(), kMaxSendSamples);
    stream.send_dictation_audio(samples.first(n));
    samples = samples.subspan(n);
  }
}

void spawn_dictation_stream(Dictation& app, std::uint64_t session) {
  std::string language;
  {
    auto settings = app.settings().lock();
    language = settings->language;
  }
  auto [writer, receiver] = StatusCell::create();
  auto aborted = std::make_shared<std::atomic<bool>>(false);
  app.runtime().spawn(start_dictation_stream(app, std::move(language), std::move(writer), session, aborted));
  // A previous entry is dropped here: its task runs on and its install is refused.
  app.session().store_stream_task(
      DictationStreamTask{std::move(receiver), [aborted] { aborted->store(true); }, session});
}

boost::asio::awaitable<void> start_dictation_stream(Dictation& app, std::string language,
                                                    StatusCell::Writer status, std::uint64_t session,
                                                    std::shared_ptr<std::atomic<bool>> aborted) {
  auto opening = open_stream(app, language, session, *aborted);
  auto opened = co_await std::move(opening);
  if (aborted->load()) co_return;  // an aborted task decides nothing: its writer just closes
  if (opened) {
    log()->info("[dictaphone] stream started, launching audio feeder");
    status.set(StreamStartStatus::Ready);
    boost::asio::co_spawn(app.session().sequence(), run_audio_feeder(app, session), [](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        log()->error("[dictaphone] audio feeder failed: {}", e.what());
      } catch (...) {
        log()->error("[dictaphone] audio feeder failed");
      }
    });
    co_return;
  }
  status.set(StreamStartStatus::Failed);
  if (opened.error() == kNoLongerWanted) co_return;
  auto cancelling = cancel_failed_start(app, session, opened.error());
  co_await std::move(cancelling);
}

Result<DictaphoneTokenResponse> mint_dictaphone_token(Dictation& app) {
  api_log()->info("[dictaphone] minting EL token via {} (signed_in={})", app.api().get_api_base_url(),
                  app.api().has_session_token());
  auto body = post_dictaphone(app.api(), app.http_trust(), kTokenPath, "{}", app.limits().token_timeout);
  if (!body) return fail(body.error());
  auto token = read_token_response(*body);
  if (!token) return fail("Failed to parse response: " + token.error());
  api_log()->info("[dictaphone] EL token minted ({} chars)", token->token.size());
  return token;
}

boost::asio::awaitable<void> run_audio_feeder(Dictation& app, std::uint64_t session) {
  // Runs on the session's sequence, like every other reader and writer of the cursor.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    timer.expires_after(app.limits().feeder_interval);
    co_await timer.async_wait(boost::asio::use_awaitable);
    if (!app.stream().is_active()) break;
    if (!app.stream().is_active_for(session)) break;
    if (!feed_audio_tick(app, session)) break;
  }
  log()->info("WebSocket audio feeder stopped");
}

bool feed_audio_tick(Dictation& app, std::uint64_t session) {
  auto& c = app.session().cursor();
  if (c.session_id != session || c.stopped) return false;
  if (!c.chunks) return true;
  // Everything that arrived since the last tick goes out as one run, split only by the send limit.
  std::vector<float> fresh;
  std::uint64_t end = c.sent_position;
  audio::RecordedChunk chunk;
  while (c.chunks->try_recv(chunk) == RecvStatus::Value) {
    const std::uint64_t chunk_end = chunk.start_16k + chunk.samples.size();
    if (chunk_end <= end) continue;
    // A piece trimmed off before it could be taken leaves a gap; nothing is sent twice.
    const auto skip = static_cast<std::size_t>(end > chunk.start_16k ? end - chunk.start_16k : 0);
    fresh.insert(fresh.end(), chunk.samples.begin() + static_cast<std::ptrdiff_t>(skip), chunk.samples.end());
    end = chunk_end;
  }
  if (!fresh.empty()) {
    send_in_pieces(app.stream(), fresh);
    c.sent_position = end;
  }
  return true;
}

}  // namespace fenlo::dictation
