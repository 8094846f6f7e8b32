// fuzz-label: api
// Deep-link payloads, account tokens and the URL reader they share: outside input that must never
// crash the core, and whose accepted forms keep their promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "api/auth_server.hpp"
#include "api/connection.hpp"
#include "net/web_url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);

  auto payload = nlohmann::json::parse(text, nullptr, false);
  if (!payload.is_discarded()) {
    if (auto batch = fenlo::api::auth_deep_links(payload)) {
      if (batch->callbacks.size() > batch->total) std::abort();
      for (const auto& url : batch->callbacks) {
        if (!url.starts_with(fenlo::api::kAuthSchemePrefix)) std::abort();
        // The script must hand the page exactly this text.
        std::string script = fenlo::api::auth_callback_script(url);
        auto start = script.find("detail: ") + 8;
        auto literal = script.substr(start, script.size() - start - 5);
        if (nlohmann::json::parse(literal).get<std::string>() != url) std::abort();
      }
    }
  }

  if (auto owner = fenlo::api::decode_recording_owner_from_token(text)) {
    const auto& url = owner->backend_public_url;
    if (!url.starts_with("http://") && !url.starts_with("https://")) std::abort();
  }

  if (auto bytes = fenlo::api::decode_base64url_strict(text)) {
    if (bytes->size() != text.size() * 3 / 4) std::abort();
  }

  if (auto url = fenlo::net::parse_web_url(text)) {
    // A normalized URL reads back as itself.
    auto again = fenlo::net::parse_web_url(url->buffer());
    if (!again || again->buffer() != url->buffer()) std::abort();
  }
  return 0;
}
