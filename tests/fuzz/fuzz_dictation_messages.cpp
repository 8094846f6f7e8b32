// fuzz-label: dictation
// Answers of the service's dictation calls: outside input that must never crash the core, and
// whose accepted forms survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "dictation/messages.hpp"

using namespace fenlo::dictation;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The replay runner calls with a null pointer, so the length is forced to zero there and the
  // view stays valid.
  std::string_view text(reinterpret_cast<const char*>(data), data == nullptr ? 0 : size);

  if (auto polish = read_polish_response(text)) {
    // The two plain fields are written in every case, the optional ones below only when set, so an
    // absent error stays absent instead of turning into a null.
    nlohmann::ordered_json again{{"polished", polish->polished}, {"raw", polish->raw}};
    if (polish->error) again["error"] = *polish->error;
    auto reread = read_polish_response(again.dump());
    // The whole record is compared: a field added to it must also be written above, or inputs
    // carrying it abort here.
    if (!reread || !(*reread == *polish)) std::abort();
  }
  if (auto smart = read_smart_response(text)) {
    nlohmann::ordered_json again{{"intent", smart->intent}, {"result_text", smart->result_text}};
    if (smart->error) again["error"] = *smart->error;
    if (smart->original_text) again["original_text"] = *smart->original_text;
    auto reread = read_smart_response(again.dump());
    if (!reread || !(*reread == *smart)) std::abort();
  }
  if (auto token = read_token_response(text)) {
    // Keys must match the reader's spelling, camel case here but snake case in the smart answer.
    nlohmann::ordered_json again{{"token", token->token}, {"secondaryLanguages", token->secondary_languages}};
    if (token->language) again["language"] = *token->language;
    auto reread = read_token_response(again.dump());
    if (!reread || !(*reread == *token)) std::abort();
  }
  return 0;
}
