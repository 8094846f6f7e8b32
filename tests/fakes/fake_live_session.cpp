/*
 * Answers the token, heartbeat and transcript calls of a live session through one check that
 * refuses requests without an Authorization header.
 */
#include "fakes/fake_live_session.hpp"

namespace fenlo::fakes {

namespace {

// Any value of the header passes, and nothing is kept between calls.
Response unless_unauthorized(const Request& request, const nlohmann::json& answer) {
  if (!request.header("Authorization")) return Response::json({{"error", "unauthorized"}}, 401);
  return Response::json(answer);
}

}  // namespace

void install_live_session(FakeCloud& cloud) {
  cloud.route("POST", "/api/realtime/sessions/{id}/elevenlabs-token",
              [](const Request& r) { return unless_unauthorized(r, {{"token", kFakeLiveSttToken}}); });
  for (const char* call : {"heartbeat", "transcript"}) {
    cloud.route("POST", std::string("/api/realtime/sessions/{id}/") + call,
                [](const Request& r) { return unless_unauthorized(r, nlohmann::json::object()); });
  }
}

}  // namespace fenlo::fakes
