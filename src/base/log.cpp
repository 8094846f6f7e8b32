#include "base/log.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <regex>
#include <string>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace fenlo {
namespace logging {
namespace {


// Sits in front of the real sinks of the process; no logger writes anywhere else.
class RedactingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit RedactingSink(std::vector<spdlog::sink_ptr> inner) : inner_(std::move(inner)) {}

  void replace(std::vector<spdlog::sink_ptr> inner) {
    std::lock_guard lock(mutex_);
    inner_ = std::move(inner);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    std::string clean = redact(payload);
    spdlog::details::log_msg copy = msg;
    copy.payload = spdlog::string_view_t(clean.data(), clean.size());
    // Flushed record by record: a file sink would otherwise hold the last lines in its buffer, and
    // a crash or a kill, when they matter most, would lose them.
    for (auto& sink : inner_) {
      if (!sink->should_log(copy.level)) continue;
      sink->log(copy);
      sink->flush();
    }
  }
  void flush_() override {
    for (auto& sink : inner_) sink->flush();
  }

 private:
  std::vector<spdlog::sink_ptr> inner_;
};

std::vector<spdlog::sink_ptr> default_sinks() {
  return {std::make_shared<spdlog::sinks::stderr_color_sink_mt>()};
}

// The one redacting sink of the process, installed into spdlog's default logger on first use.
// Its inner sinks are what tests and the composition root replace.
const std::shared_ptr<RedactingSink>& process_sink() {
  static const std::shared_ptr<RedactingSink> sink = [] {
    auto s = std::make_shared<RedactingSink>(default_sinks());
    auto fallback = std::make_shared<spdlog::logger>("fenlo", s);
    fallback->set_level(spdlog::level::info);
    spdlog::set_default_logger(fallback);
    return s;
  }();
  return sink;
}

spdlog::level::level_enum capped(std::string_view target, spdlog::level::level_enum level) {
  if (is_network_target(target) && level < spdlog::level::info) return spdlog::level::info;
  return level;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Rule {
  std::regex pattern;
  const char* replacement;
};

const std::vector<Rule>& rules() {
  static const std::vector<Rule> r = [] {
    constexpr auto icase = std::regex::ECMAScript | std::regex::icase;
    const std::string keys =
        "token|access_token|refresh_token|id_token|session_token|code|code_verifier|verifier|"
        "client_secret|password";
    const std::string json_keys = keys + "|idToken|accessToken|refreshToken|sessionToken|codeVerifier|authorization";
    std::vector<Rule> v;
    // The whole sign-in callback URL: its path and query carry the authorization code.
    v.push_back({std::regex(R"((zidodad-ozarozi:)[^\s"'<>]*)", icase), "$1[REDACTED]"});
    // Authorization header values, with or without a scheme word.
    v.push_back({std::regex(R"((authorization"?\s*[:=]\s*"?)((?:bearer|basic)\s+)?[^\s",;}\]]+)", icase),
                 "$1$2[REDACTED]"});
    // A bearer token anywhere else.
    v.push_back({std::regex(R"((bearer\s+)[A-Za-z0-9\-._~+/=]+)", icase), "$1[REDACTED]"});
    // JSON members holding secrets.
    v.push_back({std::regex("(\"(?:" + json_keys + ")\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*\"", icase),
                 "$1[REDACTED]\""});
    // Query and form values.
    v.push_back({std::regex("(^|[?&#;,\\s(\"'])(" + keys + ")=[^&\\s\"'#,;)]*", icase), "$1$2=[REDACTED]"});
    return v;
  }();
  return r;
}

}  // namespace

bool is_network_target(std::string_view target) {
  for (std::string_view base : {kHttpTarget, kTlsTarget, kWebSocketTarget}) {
    if (target == base) return true;
    if (target.size() > base.size() + 2 && target.substr(0, base.size()) == base &&
        target.substr(base.size(), 2) == "::") {
      return true;
    }
  }
  return false;
}

void set_sinks(std::vector<spdlog::sink_ptr> sinks) {
  process_sink()->replace(sinks.empty() ? default_sinks() : std::move(sinks));
}

void set_level(spdlog::level::level_enum level) {
  process_sink();
  spdlog::apply_all([level](std::shared_ptr<spdlog::logger> l) { l->set_level(capped(l->name(), level)); });
}

std::string redact(std::string_view text) {
  const std::string low = lower(text);
  bool suspicious = false;
  for (std::string_view word : {"zidodad", "authorization", "bearer", "token", "code", "verifier", "secret",
                                "password"}) {
    if (low.find(word) != std::string::npos) {
      suspicious = true;
      break;
    }
  }
  std::string out(text);
  if (!suspicious) return out;
  for (const auto& rule : rules()) out = std::regex_replace(out, rule.pattern, rule.replacement);
  return out;
}

}  // namespace logging

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto created = std::make_shared<spdlog::logger>(name, logging::process_sink());
  created->set_level(logging::capped(target, spdlog::default_logger_raw()->level()));
  try {
    spdlog::register_logger(created);
  } catch (const spdlog::spdlog_ex&) {
    // Another thread registered the same target first: use that one.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return created;
}

}  // namespace fenlo
