/*
 * Takes a recording online in a fixed order: create the service's session, save the recovery link,
 * publish the live session in the slot, connect transcription, then spawn the background tasks. A
 * failure up to the saved link ends the setup with an error. Once the slot is filled, a failed
 * connection only sets flags on the shared session and is left to the reconnect task. The API
 * client is shared by the live session, the speaker separation and the folder sync, which may all
 * go on after the setup has returned.
 */
#include "meeting/recording/live_setup.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/diarization.hpp"
#include "meeting/live/realtime_client.hpp"
#include "meeting/live/transcription.hpp"
#include "meeting/live/module.hpp"
#include "text/white_space.hpp"

namespace fenlo::meeting::recording {

void sync_folder_at_recording_start(const LiveSetupPeers& peers, const std::string& session_id,
                                    const std::string& notebook_id, const api::ApiClient& api) {
  // A failed move is only logged, so neither the recording nor the rest of the setup depends on
  // it.
  if (auto synced = upload::sync_recording_folder(*peers.ctx.store, peers.folder_lock, session_id, api, notebook_id); !synced) {
    logger(live::kCommandsTarget)->warn("[meeting] startup folder move needs retry: {}", synced.error());
  }
  if (peers.ctx.emit_to_all) peers.ctx.emit_to_all(kMeetingViewRefreshEvent, nullptr);
}

namespace {

boost::asio::awaitable<Result<live::RealtimeSession>> create_realtime_session(LiveSetupPeers& peers,
                                                                        const std::string& session_id,
                                                                        const MeetingRecordingStartArgs& args,
                                                                        const std::string& language,
                                                                        const api::ApiClient& api) {
  // The folder is dereferenced without a test here and in open_live_session; set_up_live_session
  // has already turned away a start without one.
  live::RealtimeSessionRequest request{.client_recording_id = session_id,
                                 .live = true,
                                 .language = language,
                                 .title = args.title,
                                 .folder_id = *args.folder_prefix,
                                 .meeting_url = args.meeting_url,
                                 .calendar_invite_id = args.calendar_invite_id};
  // Capturing by reference works because the coroutine waits for the blocking call, so its frame,
  // with the request in it, outlives the lambda. The other awaited lambdas here rely on the same.
  auto create = [&api, &request] { return live::create_session(api, request); };
  auto created = co_await peers.ctx.runtime->run_blocking(create);
  if (!created) co_return fail(created.error().message);
  logger(live::kCommandsTarget)->info("[realtime] session created: {} meeting={} notebook={}", created->session_id,
                                created->meeting_id, created->notebook_id);
  co_return *created;
}

// 5. Without the recovery link on disk an interrupted recording could not be completed later:
// the service's session is stopped again when the link cannot be saved.
boost::asio::awaitable<Result<void>> save_recovery_link(LiveSetupPeers& peers, const std::string& session_id,
                                                        const api::ApiClient& api, const live::RealtimeSession& session) {
  // Two ids meet here: the link holds the service's session id but is filed under the local
  // recording's id. The API base goes with it, so the link also names the server on which the
  // session was created.
  store::RealtimeRecording link{.session_id = session.session_id,
                                .meeting_id = session.meeting_id,
                                .api_base = api.base_url,
                                .notebook_id = session.notebook_id};
  auto* store = peers.ctx.store;
  auto save = [store, &session_id, &link] { return store->save_recording_recovery_link(session_id, link); };
  auto saved = co_await peers.ctx.runtime->run_blocking(save);
  if (saved) co_return Result<void>{};
  auto stop = [&api, &session] { return live::stop_realtime_session(api, session.session_id, true, false, false); };
  auto stopped = co_await peers.ctx.runtime->run_blocking(stop);
  // A failed stop is only logged; the caller gets the link's error either way, because that is
  // what ended the setup.
  if (!stopped) {
    logger(live::kCommandsTarget)
        ->warn("[realtime] failed to stop session after recovery-link persistence failure: {}", stopped.error().message);
  }
  co_return fail(fmt::format("failed to persist recording recovery link: {}", saved.error()));
}

// 6. From here on the pipeline finds the session and sends live audio; the recording's folder
// is synced beside it.
std::shared_ptr<live::LiveSession> open_live_session(LiveSetupPeers& peers, const std::string& session_id,
                                               const MeetingRecordingStartArgs& args,
                                               const std::string& start_language, std::shared_ptr<capture::CaptureStats> stats,
                                               std::shared_ptr<api::ApiClient> api, const live::RealtimeSession& session,
                                               std::shared_ptr<live::DiarizationState> diarization) {
  auto& ctx = peers.ctx;
  std::vector<std::string> secondary;
  // No list counts as an empty one, and an empty result later lets connect_transcription use the
  // token's languages instead.
  for (const auto& l : args.secondary_languages.value_or(std::vector<std::string>{})) {
    secondary.push_back(live::to_scribe_language_code(l));
  }
  auto live = std::make_shared<live::LiveSession>(live::LiveSessionStart{.realtime_session_id = session.session_id,
                                                             .meeting_id = session.meeting_id,
                                                             .notebook_id = session.notebook_id,
                                                             .session_id = session_id,
                                                             .folder_prefix = *args.folder_prefix,
                                                             .secondary_languages = std::move(secondary),
                                                             .language = start_language,
                                                             .api = api,
                                                             .capture = std::move(stats),
                                                             .diarization = std::move(diarization)},
                                            ctx.clock->now());
  // The session is filled in completely before this, since other tasks can reach it through the
  // slot as soon as it is there. It goes in ahead of the transcription connection, so audio does
  // not wait for a token.
  ctx.slot->put(live);
  // The task may run after this function and the whole setup have ended, so it holds its own
  // copies of the ids and a share of the client. The peers are held by reference and have to
  // outlive it.
  ctx.runtime->spawn_blocking([&peers, session_id, notebook = session.notebook_id, api] {
    sync_folder_at_recording_start(peers, session_id, notebook, *api);
  });
  return live;
}

// 8. - 11. The live transcription's token and connection.
// 12. The recording and its live audio go on without it; the reconnect task retries.
boost::asio::awaitable<void> connect_transcription(LiveSetupPeers& peers, const std::shared_ptr<live::LiveSession>& live,
                                                   const api::ApiClient& api, const live::RealtimeSession& session,
                                                   const std::string& start_language) {
  auto& ctx = peers.ctx;
  auto mint = [&api, &session] { return live::mint_scribe_token(api, session.session_id); };
  auto token = co_await ctx.runtime->run_blocking(mint);
  // Both ways to fail, no token and no connection, end up in this one value and are then handled
  // alike.
  std::optional<std::string> failure;
  if (!token) {
    failure = fmt::format("elevenlabs_token: {}", token.error().message);
  } else {
    // The token has precedence for the main language and the caller for the secondary ones: a
    // token that names a language replaces the start language, while its secondary list is used
    // only when the session has none of its own.
    const auto code = token->language ? live::to_scribe_language_code(*token->language) : start_language;
    auto languages = live->secondary_languages.empty() ? token->secondary_languages : live->secondary_languages;
    auto connected = co_await live::connect_live_transcription(ctx, live, token->token, code, std::move(languages), 0.0);
    if (!connected) failure = connected.error();
  }
  if (failure) {
    logger(live::kCommandsTarget)
        ->warn("[realtime] live transcription unavailable; retaining audio and retrying: {}", *failure);
    // The flags are set before the signal is raised, so whoever acts on the signal finds them in
    // place. On this path run_scribe_reconnect is spawned only afterwards, so the request has to
    // be still standing when that task first looks.
    live->needs_full_retranscription.store(true);
    live->connected.store(false);
    live->reconnect_signal->raise();
  }
}

// The session's background work: reconnects, speaker separation, heartbeat and audio batches.
void start_live_tasks(LiveSetupPeers& peers, const std::shared_ptr<live::LiveSession>& live,
                      const std::shared_ptr<live::DiarizationState>& diarization) {
  auto& ctx = peers.ctx;
  // These tasks start after a failed connection too; the reconnect task is then what brings
  // transcription back.
  ctx.runtime->spawn(live::run_scribe_reconnect(ctx, live));
  if (peers.start_diarization) {
    peers.start_diarization(diarization, peers.diarization);
  } else {
    live::start_diarization_stream(diarization, peers.diarization);
  }
  ctx.runtime->spawn(live::run_realtime_heartbeat(ctx, live));
  ctx.runtime->spawn(live::run_audio_batch_sender(ctx, live));
}

}  // namespace

boost::asio::awaitable<LiveSetupOutcome> set_up_live_session(LiveSetupPeers& peers, std::string_view session_id_view,
                                                            const MeetingRecordingStartArgs& args, std::string language,
                                                            std::shared_ptr<capture::CaptureStats> stats) {
  // The id is copied into the coroutine's frame because the view may not last across the waits
  // below. The arguments remain a reference, so the caller must keep them until the setup has
  // finished.
  const std::string session_id(session_id_view);
  // 1. Nothing to do without an account, a folder or an API version.
  if (!args.token || !args.folder_prefix || !args.api_version || text::trim_white_space(*args.folder_prefix).empty()) {
    // An empty optional is a success without a live side, which the caller can tell from an error.
    // A folder made only of white space ends here as well.
    co_return std::optional<std::string>();
  }
  auto built = api::build_api_client(peers.api, *args.token, *args.api_version);
  if (!built) co_return fail(built.error());
  auto api = std::make_shared<api::ApiClient>(std::move(*built));
  auto created = co_await create_realtime_session(peers, session_id, args, language, *api);
  if (!created) co_return fail(created.error());
  const live::RealtimeSession session = *created;
  auto saved = co_await save_recovery_link(peers, session_id, *api, session);
  if (!saved) co_return fail(saved.error());
  // The state is created now because the live session stores it, but its stream starts only in
  // start_live_tasks.
  auto diarization = live::new_diarization_state(api, session.session_id);
  const std::string start_language = live::to_scribe_language_code(language);
  auto live = open_live_session(peers, session_id, args, start_language, std::move(stats), api, session, diarization);
  // Waiting for the first attempt before the tasks are spawned keeps the reconnect task from
  // connecting at the same time.
  co_await connect_transcription(peers, live, *api, session, start_language);
  start_live_tasks(peers, live, diarization);
  // The meeting id is returned even when transcription did not connect, because the service's
  // session exists by then.
  co_return std::optional<std::string>(session.meeting_id);
}

}  // namespace fenlo::meeting::recording
