// The logging facade: one spdlog logger per target, named after the module
// ("fenlo_lib::meeting::commands"). Every record, whichever logger writes it (spdlog's default
// logger included), passes one redaction step before any sink sees it, so secrets never reach a
// log line.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace fenlo {

// The logger of one target; created on first use with the process's sinks. Thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

namespace logging {

// Targets of the network libraries: their level is held at Info or above whatever the
// process level, so request and frame dumps never reach the log.
inline constexpr std::string_view kHttpTarget = "http";
inline constexpr std::string_view kTlsTarget = "tls";
inline constexpr std::string_view kWebSocketTarget = "websocket";
// True for the three targets above and targets below them ("http::pool").
bool is_network_target(std::string_view target);

// Replaces where records go (empty: standard error). Records are redacted before these sinks.
void set_sinks(std::vector<spdlog::sink_ptr> sinks);
// Sets the level of every logger, keeping the network targets at Info or above.
void set_level(spdlog::level::level_enum level);

// Masks the bearer token of an Authorization header, token= / code= / verifier= style query or
// form values, the same keys as JSON members, and sign-in callback URLs (zidodad-ozarozi:...).
std::string redact(std::string_view text);

}  // namespace logging
}  // namespace fenlo
