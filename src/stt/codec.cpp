/*
 * Translates between the speech service's JSON text frames and typed values. Outgoing samples
 * become little-endian PCM bytes, then base64 inside a hand-written frame, while scribe_target
 * builds the query that opens the link. An incoming frame enters at handle_scribe_frame, is parsed
 * strictly, and ends in a transcript callback, a log line, silence, or an error action chosen from
 * its message type. Parse failures travel as Result values, so the JSON library's exceptions stop
 * at the parser. No session state is kept between calls.
 */
#include "stt/codec.hpp"

#include <cmath>
#include <regex>
#include <set>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/log.hpp"
#include "base/pcm16.hpp"
#include "base/strict_json.hpp"
#include "net/web_url.hpp"
#include "text/white_space.hpp"

namespace fenlo::stt {
namespace {

using json = nlohmann::json;

std::shared_ptr<spdlog::logger> log() { return logger("fenlo_lib::elevenlabs"); }

// Parses one JSON text, refusing a key that occurs twice in the same object (the library alone
// would keep the last one).
Result<json> parse_strict(std::string_view text) {
  // One set of seen keys for each open container. The key "a" may therefore occur in an outer and
  // in an inner object, as in {"a":1,"b":{"a":2}}, because the inner one is checked against its
  // own set. Arrays push a set that stays empty, which keeps pushes and pops paired.
  std::vector<std::set<std::string>> keys;
  try {
    json value = json::parse(
        text.begin(), text.end(),
        [&keys](int, json::parse_event_t event, json& parsed) {
          switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
              keys.emplace_back();
              break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
              if (!keys.empty()) keys.pop_back();
              break;
            case json::parse_event_t::key:
              // insert reports false in second when the key is already there. The exception leaves
              // json::parse and ends in the catch below, like a syntax error.
              if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second) {
                throw std::runtime_error(fmt::format("duplicate key \"{}\"", parsed.get<std::string>()));
              }
              break;
            case json::parse_event_t::value:
              break;
          }
          // Keeps the element just parsed; false would make the library discard it.
          return true;
        });
    return value;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

// Reads an optional member: absent or null gives nothing, the wrong type an error.
template <typename T>
Result<std::optional<T>> optional_member(const json& object, const char* key) {
  // Three outcomes reach the caller: an error, a success holding nothing, and a success holding a
  // value. Test the Result before looking at the optional inside it.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return fail(fmt::format("\"{}\" is not a string", key));
    return std::optional<T>(it->get<std::string>());
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return fail(fmt::format("\"{}\" is not a boolean", key));
    return std::optional<T>(it->get<bool>());
  } else {
    // Integers pass this test too, so a time sent as 3 is read as 3.0.
    if (!it->is_number()) return fail(fmt::format("\"{}\" is not a number", key));
    return std::optional<T>(it->get<double>());
  }
}

// Declares two variables in the calling scope: FENLO_READ(start, ...) makes start_read and start,
// the latter an optional. On a wrong type it returns from the enclosing function, which must
// itself return a Result. As it expands to several statements, it cannot be the body of an if
// without braces.
#define FENLO_READ(var, type, object, key)                 \
  auto var##_read = optional_member<type>(object, key);   \
  if (!var##_read) return fail(var##_read.error());       \
  auto var = std::move(*var##_read)

// Only "text" is required. The other members may be absent or null, but one of the wrong type
// fails the word, and parse_incoming_msg then refuses the whole frame.
Result<ScribeWord> read_word(const json& value) {
  if (!value.is_object()) return fail("a word is not an object");
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return fail("a word has no \"text\" string");
  ScribeWord word;
  word.text = text->get<std::string>();
  FENLO_READ(start, double, value, "start");
  FENLO_READ(end, double, value, "end");
  FENLO_READ(type, std::string, value, "type");
  FENLO_READ(logprob, double, value, "logprob");
  word.start = start;
  word.end = end;
  word.type = std::move(type);
  word.logprob = logprob;
  return word;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + strict_json::debug_quote(*value) + ")" : "None";
}

std::string debug_list(const std::vector<std::string>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ", ";
    out += strict_json::debug_quote(values[i]);
  }
  return out + "]";
}

// The token and languages are percent-encoded so that a character such as & or = inside them
// cannot start another parameter. Language "sv" with secondary "en" adds
// &language_code=sv&secondary_languages=en after the fixed part.
std::string scribe_target(std::string_view token, const std::optional<std::string>& language,
                          const std::vector<std::string>& secondary_languages,
                          bool include_language_detection) {
  std::string out(kScribePath);
  out += fmt::format("?model_id={}&token={}&commit_strategy=vad&audio_format={}&include_timestamps=true",
                     kScribeModel, net::percent_encode(token), kScribeAudioFormat);
  // Absent, empty and "auto" all mean the same here: no language_code parameter is sent.
  if (language && !language->empty() && *language != "auto") {
    out += "&language_code=" + net::percent_encode(*language);
  }
  // The parameter name is repeated for each language; the values are not joined into one list.
  for (const auto& secondary : secondary_languages) {
    out += "&secondary_languages=" + net::percent_encode(secondary);
  }
  if (include_language_detection) out += "&include_language_detection=true";
  return out;
}

namespace {

// Little-endian, whatever the machine's order.
void write_pcm16_bytes(std::span<const std::int16_t> samples, std::uint8_t* out) {
  // The caller must provide two bytes in out for each sample. Going through the unsigned type
  // keeps sign bits out of the shift: -2 is 0xFFFE and is written as FE, then FF.
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(bits & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(bits >> 8);
  }
}

}  // namespace

std::vector<std::uint8_t> convert_f32_to_pcm16(std::span<const float> samples) {
  // Sized once and written in place: a meeting streams every sample through here.
  std::vector<std::uint8_t> out(samples.size() * 2);
  // A fixed stack block holds the intermediate 16-bit samples, so the output is the one heap
  // buffer needed whatever the input length.
  std::int16_t block[1024];
  for (std::size_t at = 0; at < samples.size(); at += std::size(block)) {
    // The last block may be short: 2500 samples are handled as 1024, 1024 and 452.
    const std::size_t n = std::min(std::size(block), samples.size() - at);
    fenlo::to_pcm16(samples.data() + at, block, n);
    // The byte offset is twice the sample offset, so the block that starts at sample 1024 is
    // written from byte 2048.
    write_pcm16_bytes(std::span<const std::int16_t>(block, n), out.data() + 2 * at);
  }
  return out;
}

std::vector<std::uint8_t> pcm16_bytes(std::span<const std::int16_t> samples) {
  std::vector<std::uint8_t> out(samples.size() * 2);
  write_pcm16_bytes(samples, out.data());
  return out;
}

namespace {

// The audio text is inserted without JSON escaping, so it must be base64 or empty; that alphabet
// has no quote or backslash. Doubled braces are how fmt writes a literal brace. The fixed sample
// rate has to agree with kScribeAudioFormat.
std::string chunk_frame(std::string_view audio_base_64, bool commit) {
  // Written by hand so the key order and the compact form are exactly what the service reads.
  return fmt::format(R"({{"message_type":"input_audio_chunk","audio_base_64":"{}","commit":{},"sample_rate":16000}})",
                     audio_base_64, commit ? "true" : "false");
}

}  // namespace

// Expects bytes that are already 16-bit little-endian PCM, as convert_f32_to_pcm16 and pcm16_bytes
// return them. The cast only views them as characters for the encoder.
std::string audio_chunk_frame(std::span<const std::uint8_t> pcm) { return chunk_frame(encode_base64({reinterpret_cast<const char*>(pcm.data()), pcm.size()}), false); }

// A commit is an ordinary audio chunk message with no audio and the commit flag set.
std::string commit_frame() { return chunk_frame("", true); }

std::string_view action_name(ScribeFrameAction action) {
  switch (action) {
    case ScribeFrameAction::Reconnect: return "Reconnect";
    case ScribeFrameAction::Fatal: return "Fatal";
    case ScribeFrameAction::Ignore: return "Ignore";
    case ScribeFrameAction::TranscriptLost: return "TranscriptLost";
  }
  // Reached only for a value outside the enumeration. The switch has no default case, which lets a
  // compiler warn when a new action lacks a name.
  return "Ignore";
}

// An unknown message type is not a failure: it comes back as OtherOrError. An error therefore
// means broken JSON, a repeated key, or a missing or mistyped field.
Result<IncomingMsg> parse_incoming_msg(std::string_view frame) {
  auto parsed = parse_strict(frame);
  if (!parsed) return fail(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return fail("the frame is not a JSON object");
  auto tag = v.find("message_type");
  if (tag == v.end()) return fail("missing field \"message_type\"");
  if (!tag->is_string()) return fail("\"message_type\" is not a string");
  const std::string type = tag->get<std::string>();

  if (type == "session_started") {
    FENLO_READ(session_id, std::string, v, "session_id");
    return SessionStarted{std::move(session_id)};
  }
  if (type == "partial_transcript") {
    FENLO_READ(text, std::string, v, "text");
    FENLO_READ(final_flag, bool, v, "final");
    return PartialTranscript{std::move(text), final_flag};
  }
  if (type == "committed_transcript" || type == "committed_transcript_with_timestamps") {
    FENLO_READ(text, std::string, v, "text");
    FENLO_READ(start_time, double, v, "start_time");
    FENLO_READ(end_time, double, v, "end_time");
    // The plain form returns before the language and words are looked at, so a wrong type in those
    // fields cannot fail it.
    if (type == "committed_transcript") return CommittedTranscript{std::move(text), start_time, end_time};
    FENLO_READ(language_code, std::string, v, "language_code");
    // Absent or null words leave this empty, while an empty array gives a present but empty list.
    std::optional<std::vector<ScribeWord>> words;
    auto w = v.find("words");
    if (w != v.end() && !w->is_null()) {
      if (!w->is_array()) return fail("\"words\" is not an array");
      words.emplace();
      for (const auto& item : *w) {
        auto word = read_word(item);
        if (!word) return fail(word.error());
        words->push_back(std::move(*word));
      }
    }
    return CommittedTranscriptWithTimestamps{std::move(text), start_time, end_time, std::move(words),
                                             std::move(language_code)};
  }
  return OtherOrError{type};
}

// The order of the tests decides when several could match. Apart from the "committed" prefix and
// the exact word "error", names are matched anywhere in the type, so "Scribe_Auth_Error" is Fatal,
// while "some_error" matches nothing and is ignored.
ScribeFrameAction classify_message_type(std::string_view message_type) {
  std::string l(message_type);
  for (char& c : l) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // From handle_scribe_frame, such a type arrives here when the frame was refused or its type is
  // not a known one, so its text did not reach on_committed.
  if (l.size() >= 9 && l.starts_with("committed")) return ScribeFrameAction::TranscriptLost;
  if (contains_any(l, {"session_time_limit", "insufficient_audio_activity"})) return ScribeFrameAction::Reconnect;
  if (contains_any(l, {"auth_error", "quota_exceeded", "unaccepted_terms", "input_error", "chunk_size_exceeded"})) {
    return ScribeFrameAction::Fatal;
  }
  if (contains_any(l, {"rate_limited", "queue_overflow", "resource_exhausted", "transcriber_error"})) {
    return ScribeFrameAction::Reconnect;
  }
  if (l == "error") return ScribeFrameAction::Reconnect;
  return ScribeFrameAction::Ignore;
}

void classify_scribe_error_frame(std::string_view frame, const ErrorCallback& on_error) {
  std::string type;
  // Parses again without exceptions and without the duplicate-key check, so a frame the strict
  // parser refused can still give up its type. If even this fails, the type stays empty and the
  // action is Ignore; on_error is called all the same.
  json value = json::parse(frame.begin(), frame.end(), nullptr, false);
  if (!value.is_discarded() && value.is_object()) {
    auto tag = value.find("message_type");
    if (tag != value.end() && tag->is_string()) type = tag->get<std::string>();
  }
  const ScribeFrameAction action = classify_message_type(type);
  log()->warn("[scribe] error/unknown frame: type='{}' action={} ({} bytes)", type, action_name(action),
              frame.size());
  if (on_error) on_error(action, type);
}

void handle_scribe_frame(std::string_view frame, const CommittedCallback& on_committed,
                         const PartialCallback& on_partial, const ErrorCallback& on_error) {
  auto msg = parse_incoming_msg(frame);
  if (!msg) {
    log()->debug("[scribe] parse error: {}", msg.error());
    classify_scribe_error_frame(frame, on_error);
    return;
  }
  if (auto* started = std::get_if<SessionStarted>(&*msg)) {
    log()->info("[scribe] session_started: {}", debug_optional(started->session_id));
  } else if (auto* partial = std::get_if<PartialTranscript>(&*msg)) {
    if (partial->text && !partial->text->empty() && on_partial) on_partial(std::move(*partial->text));
  } else if (auto* committed = std::get_if<CommittedTranscriptWithTimestamps>(&*msg)) {
    // Text of nothing but white space is dropped without a callback. Trimming serves only this
    // test: the text is passed on as received.
    if (!committed->text || text::trim_white_space(*committed->text).empty()) return;
    ScribeCommitted out;
    out.text = std::move(*committed->text);
    if (committed->words) out.words = std::move(*committed->words);
    out.start_time = committed->start_time;
    // Missing times are taken from the first and last word. With words running from 1.2 to 3.4 and
    // no frame times, the result is 1.2 and 3.4; it stays empty if that word has no time either.
    if (!out.start_time && !out.words.empty()) out.start_time = out.words.front().start;
    out.end_time = committed->end_time;
    if (!out.end_time && !out.words.empty()) out.end_time = out.words.back().end;
    out.language_code = std::move(committed->language_code);
    if (on_committed) on_committed(std::move(out));
  } else if (std::holds_alternative<OtherOrError>(*msg)) {
    classify_scribe_error_frame(frame, on_error);
  }
  // A committed transcript without timestamps is dropped: its text arrives again with them.
}

Result<ScribeTokenRecord> read_scribe_token_record(std::string_view body) {
  auto parsed = parse_strict(body);
  if (!parsed) return fail(parsed.error());
  const json& v = *parsed;
  if (!v.is_object()) return fail("the token reply is not a JSON object");
  ScribeTokenRecord record;
  auto token = v.find("token");
  if (token == v.end()) return fail("missing field \"token\"");
  if (!token->is_string()) return fail("\"token\" is not a string");
  record.token = token->get<std::string>();
  FENLO_READ(language, std::string, v, "language");
  record.language = std::move(language);
  auto secondary = v.find("secondaryLanguages");
  // Absent gives an empty list, but null is an error here, unlike for "language".
  if (secondary != v.end()) {
    if (!secondary->is_array()) return fail("\"secondaryLanguages\" is not an array");
    for (const auto& item : *secondary) {
      if (!item.is_string()) return fail("\"secondaryLanguages\" holds a value that is not a string");
      record.secondary_languages.push_back(item.get<std::string>());
    }
  }
  return record;
}

std::string redact_connect_error(std::string_view text, std::string_view token) {
  std::string out(text);
  auto replace_all = [&out](const std::string& needle) {
    // An empty needle is found at every position, so the loop below would never end.
    if (needle.empty()) return;
    for (std::size_t at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) {
      out.replace(at, needle.size(), "[redacted]");
      // Skips the ten characters of "[redacted]". Otherwise a token that occurs inside that word
      // would be found again in its own replacement, without end.
      at += 10;
    }
  };
  replace_all(std::string(token));
  // Covers the form the token has in the URL: "a+b" appears there as "a%2Bb".
  replace_all(net::percent_encode(token));
  // Catches token values that differ from the given one, up to the next ampersand, white space or
  // quote. A value already replaced comes out unchanged.
  static const std::regex kTokenParam("token=[^&\\s\"']*");
  return std::regex_replace(out, kTokenParam, "token=[redacted]");
}

}  // namespace fenlo::stt
