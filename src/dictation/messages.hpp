// The dictation's three service calls: their request bodies, how their answers are read, and the
// one blocking POST they share.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/connection.hpp"
#include "base/result.hpp"

namespace fenlo::dictation {

inline constexpr std::string_view kTokenPath = "/dictaphone/token";
inline constexpr std::string_view kPolishPath = "/dictaphone/polish";
inline constexpr std::string_view kSmartPath = "/dictaphone/smart";

struct PolishRequest {
  std::string text;
  std::string category;
  std::string language;
  std::optional<nlohmann::json> context;
  std::optional<std::vector<std::string>> session_history;
  std::optional<std::vector<std::string>> vocabulary;
};

struct SmartRequest {
  std::string transcribed_text;
  std::optional<std::string> selected_text;
  std::string category;
  std::string language;
  std::optional<nlohmann::json> context;
  std::optional<std::vector<std::string>> session_history;
  std::optional<std::vector<std::string>> vocabulary;
};

struct PolishResponse {
  std::string polished;
  std::string raw;
  std::optional<std::string> error;
  bool operator==(const PolishResponse&) const = default;
};

struct SmartResponse {
  std::string intent;
  std::string result_text;
  std::optional<std::string> error;
  std::optional<std::string> original_text;
  bool operator==(const SmartResponse&) const = default;
};

struct DictaphoneTokenResponse {
  std::string token;
  std::optional<std::string> language;
  std::vector<std::string> secondary_languages;  // "secondaryLanguages"
  bool operator==(const DictaphoneTokenResponse&) const = default;
};

// Compact JSON, keys in record order, absent optionals left out (never null).
std::string to_json_text(const PolishRequest& request);
std::string to_json_text(const SmartRequest& request);

// Reads a whole response body. A known key given twice, a missing required key, a value of the
// wrong type or a body that is not an object fails with the reader's message; unknown keys are
// skipped.
Result<PolishResponse> read_polish_response(std::string_view body);
Result<SmartResponse> read_smart_response(std::string_view body);
Result<DictaphoneTokenResponse> read_token_response(std::string_view body);

// POSTs `body` to the service path with the service headers and `timeout`; answers the response
// body of a 2xx. Blocks on the network: call it from the blocking pool. Errors: "Not signed in",
// "HTTP request failed: {}", "{path} returned {status}: {body}".
Result<std::string> post_dictaphone(const api::ApiConnection& api, const api::HttpTrust& trust, std::string_view path,
                                    std::string body, std::chrono::milliseconds timeout);

}  // namespace fenlo::dictation
