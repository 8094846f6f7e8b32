/*
 * Turns settings into JSON and back, and picks the default language from the user's preferred
 * ones. The writers share one builder and differ in how floats are written and in indentation. The
 * readers bring JSON text or an already parsed value to the same strict_json tree, then walk it
 * with shared helpers that stop at the first error. A setting is known by its index, so
 * kFieldNames, the cases of read_field, kRequiredFields and kAliases have to agree, and the
 * builder has to use the same key names.
 */
#include "settings/settings.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "base/strict_json.hpp"
#include "platform/text.hpp"

namespace fenlo::settings {

std::string_view to_string(AutoStopMode mode) {
  switch (mode) {
    case AutoStopMode::quick:
      return "quick";
    case AutoStopMode::ask:
      return "ask";
    case AutoStopMode::never:
      return "never";
  }
  // Reached only by a value outside the enumeration, which is then written as a name the reader
  // accepts.
  return "ask";
}

// Portuguese is listed by region, the others by bare language. What choose_default_language
// returns has to be in this list, so its own table must be kept in step.
const std::vector<std::string_view> kSupportedLanguages = {
    "en", "no", "sv", "de", "da", "es", "fr", "nl", "pt-BR", "pt-PT",
    "it", "fi", "ja", "ru", "pl", "tr", "uk", "ko", "zh"};

// ---- Default language -----------------------------------------------------------------------

namespace {

// Matches the base itself or the base followed by a hyphen: "pt-ao" matches "pt", "pts" does not.
// The size test comes first so that the index stays inside the tag.
bool is_tag_or_prefix(std::string_view tag, std::string_view base) {
  if (tag == base) return true;
  return tag.size() > base.size() && tag.starts_with(base) && tag[base.size()] == '-';
}

}  // namespace

// Expects a lowercase tag with hyphens. "zh-hant-hk" and "zh-tw" match; "zh-hans" and plain "zh"
// do not.
bool is_traditional_chinese_locale(std::string_view tag) {
  for (std::string_view base : {"zh-hant", "zh-tw", "zh-hk", "zh-mo"}) {
    if (is_tag_or_prefix(tag, base)) return true;
  }
  return false;
}

// Goes through the preferences in order and returns the first supported one, or "en" if there is
// none. Traditional Chinese is passed over rather than mapped to "zh", so the next preference
// decides: "zh-TW" then "ja-JP" gives "ja", and "zh-TW" alone gives "en".
std::string choose_default_language(const std::vector<std::string>& preferred_ui_languages) {
  static constexpr std::array<std::string_view, 17> kTwoLetter = {
      "en", "no", "sv", "de", "da", "es", "fr", "nl", "it",
      "fi", "ja", "ru", "pl", "tr", "uk", "ko", "zh"};
  for (const auto& name : preferred_ui_languages) {
    // Lowercase letters and hyphens bring "pt_BR" and "PT-br" to the same "pt-br", the form the
    // comparisons below expect.
    std::string tag = platform::unicode_lowercase(name);
    for (char& c : tag) {
      if (c == '_') c = '-';
    }
    // Has to come before the "pt" test, which would match it too. Any other Portuguese tag, bare
    // "pt" included, becomes "pt-PT".
    if (is_tag_or_prefix(tag, "pt-br")) return "pt-BR";
    if (is_tag_or_prefix(tag, "pt")) return "pt-PT";
    if (is_traditional_chinese_locale(tag)) continue;
    // Without a hyphen, find gives npos and the whole tag is the primary part.
    std::string_view primary = std::string_view(tag).substr(0, tag.find('-'));
    // "Two characters" counts characters, not bytes.
    std::size_t characters = 0;
    for (unsigned char c : primary) {
      // UTF-8 continuation bytes have the bits 10xxxxxx and are left out of the count.
      if ((c & 0xC0) != 0x80) ++characters;
    }
    if (characters != 2) continue;
    // Both written forms of Norwegian share one code, so "nb-NO" ends up as "no".
    if (primary == "nb" || primary == "nn") primary = "no";
    for (std::string_view code : kTwoLetter) {
      if (primary == code) return std::string(code);
    }
  }
  return "en";
}

// Only the language depends on the system; the other fields keep the values that Settings starts
// with.
Settings create_default_settings(const std::vector<std::string>& preferred_ui_languages) {
  Settings settings;
  settings.language = choose_default_language(preferred_ui_languages);
  return settings;
}

// ---- Writers --------------------------------------------------------------------------------

namespace {

// How a 32-bit float is written as a JSON number. For 0.3f, exact widening gives
// 0.30000001192092896 and the shortest text gives 0.3; both read back as the same float.
enum class FloatForm { exact_widening, shortest_text };

Json float_to_json(float value, FloatForm form) {
  return form == FloatForm::exact_widening ? strict_json::f32_for_value(value)
                                           : strict_json::f32_for_text(value);
}

template <typename T>
Json optional_to_json(const std::optional<T>& value) {
  // An unset value is written as null, so the key is there either way.
  if (!value) return nullptr;
  return Json(*value);
}

// Writes 28 of the 30 fields the reader knows. meeting_auto_stop_on_end and
// meeting_auto_stop_on_silence are read but not written, so they do not survive a save and reload.
Json build_settings_json(const Settings& s, FloatForm form) {
  Json j = Json::object();
  j["auto_stop_enabled"] = s.auto_stop_enabled;
  j["auto_stop_silence_seconds"] = float_to_json(s.auto_stop_silence_seconds, form);
  j["vad_sensitivity"] = float_to_json(s.vad_sensitivity, form);
  j["auto_inject"] = s.auto_inject;
  j["sound_feedback"] = s.sound_feedback;
  j["language"] = s.language;
  j["language_chosen"] = optional_to_json(s.language_chosen);
  j["hotkey"] = s.hotkey;
  j["push_to_talk"] = s.push_to_talk;
  j["onboarding_completed"] = s.onboarding_completed;
  j["dictation_onboarding_completed"] = optional_to_json(s.dictation_onboarding_completed);
  j["audio_device"] = optional_to_json(s.audio_device);
  j["meeting_record_system_audio"] = s.meeting_record_system_audio;
  Json snippets = Json::array();
  for (const auto& snippet : s.snippets) snippets.push_back(to_json(snippet));
  j["snippets"] = std::move(snippets);
  j["snippets_uploaded"] = s.snippets_uploaded;
  j["snippets_account"] = optional_to_json(s.snippets_account);
  j["vocabulary"] = Json::array();
  for (const auto& word : s.vocabulary) j["vocabulary"].push_back(word);
  j["smart_mode_enabled"] = s.smart_mode_enabled;
  j["default_meeting_folder_prefix"] = optional_to_json(s.default_meeting_folder_prefix);
  j["show_meetings_in_tray"] = s.show_meetings_in_tray;
  j["theme"] = s.theme;
  j["show_meeting_overlay"] = s.show_meeting_overlay;
  j["show_meeting_prompt"] = s.show_meeting_prompt;
  j["meeting_auto_stop"] = to_string(s.meeting_auto_stop);
  j["meeting_max_recording_hours"] = optional_to_json(s.meeting_max_recording_hours);
  Json apps = Json::array();
  for (const auto& app : s.ignored_meeting_apps) apps.push_back(to_json(app));
  j["ignored_meeting_apps"] = std::move(apps);
  // Both branches must have one type, hence the explicit Json around the null.
  j["meeting_overlay_position"] =
      s.meeting_overlay_position ? to_json(*s.meeting_overlay_position) : Json(nullptr);
  j["history_retention_days"] = optional_to_json(s.history_retention_days);
  return j;
}

std::string dump(const Json& j, int indent) { return strict_json::dump(j, indent); }

}  // namespace

// The keys must match the names in read_snippet, which requires all three, or a written snippet
// could not be read back.
Json to_json(const Snippet& snippet) {
  Json j = Json::object();
  j["id"] = snippet.id;
  j["trigger"] = snippet.trigger;
  j["expansion"] = snippet.expansion;
  return j;
}

// Uses the two keys that read_meeting_application requires.
Json to_json(const MeetingApplication& app) {
  Json j = Json::object();
  j["bundle_id"] = app.bundle_id;
  j["name"] = app.name;
  return j;
}

Json to_json(const MeetingOverlayPosition& position) {
  Json j = Json::object();
  j["x"] = strict_json::f64_value(position.x);
  j["y"] = strict_json::f64_value(position.y);
  return j;
}

Json to_json(const HotkeyOption& option) {
  Json j = Json::object();
  j["value"] = option.value;
  j["label"] = option.label;
  return j;
}

Json to_json(const AudioDevice& device) {
  Json j = Json::object();
  j["name"] = device.name;
  return j;
}

std::string to_json_text(const std::vector<Snippet>& snippets) {
  Json j = Json::array();
  for (const auto& snippet : snippets) j.push_back(to_json(snippet));
  return dump(j, -1);
}

std::string to_json_text(const std::vector<HotkeyOption>& options) {
  Json j = Json::array();
  for (const auto& option : options) j.push_back(to_json(option));
  return dump(j, -1);
}

// Keeps the exact widened floats, for callers that want a JSON value. The two text writers below
// use the short form instead.
Json serialize_settings_to_value(const Settings& settings) {
  return build_settings_json(settings, FloatForm::exact_widening);
}

std::string settings_to_json_text(const Settings& settings) {
  return dump(build_settings_json(settings, FloatForm::shortest_text), -1);
}

std::string settings_to_pretty_json_text(const Settings& settings) {
  return dump(build_settings_json(settings, FloatForm::shortest_text), 2);
}

// ---- Readers --------------------------------------------------------------------------------

namespace {

namespace sj = strict_json;
using sj::Kind;
using sj::Read;
using sj::Value;

// Values parsed from text carry positions; values converted from a JSON value do not. A few
// errors are worded differently for the two, as a streaming text reader words them.
bool from_text(const Value& v) { return v.end.line != 0; }

// Wraps the error afresh, so a failed Read of one type can be returned from a function that reads
// another.
std::unexpected<sj::Error> propagate(const sj::Error& e) { return std::unexpected<sj::Error>(e); }

// A number beyond the f32 range would be held as infinity, written as null and refused by the
// next read, which would set the whole file aside: refuse it where it enters instead.
Read<float> read_finite_f32(const Value& v) {
  // Tests both the double and its float form: 1e39 is a finite double but lies above the f32
  // maximum of about 3.4e38, so it is refused. Other kinds of value go straight to read_f32, which
  // also reports wrong types.
  if (v.kind == Kind::Float) {
    const auto f = static_cast<float>(v.number);
    if (!std::isfinite(v.number) || !std::isfinite(f)) {
      return std::unexpected(sj::invalid_value(v, "f32"));
    }
  }
  return sj::read_f32(v);
}

// Call it only when the array has more items than fields, since the text branch looks at the first
// surplus one: with 3 fields and 5 items it points at items[3].
std::unexpected<sj::Error> array_too_long(const Value& array, std::size_t fields) {
  if (!from_text(array)) {
    return std::unexpected(sj::Error{
        fmt::format("invalid length {}, expected fewer elements in array", array.items.size()), {}});
  }
  return sj::error("trailing characters", array.items[fields].start);
}

// A record whose fields are all required, from an object or an array of the field values.
template <std::size_t K, class Assign>
Read<void> read_record(const Value& v, std::string_view struct_name,
                       const std::array<std::string_view, K>& names, Assign assign) {
  // In object form the keys may come in any order. The reader notes which fields it met, and the
  // first absent one in the order of names is reported.
  if (v.is_object()) {
    auto seen = sj::read_fields(v, names, assign);
    if (!seen) return propagate(seen.error());
    for (std::size_t i = 0; i < K; ++i) {
      if (!(*seen)[i]) return std::unexpected(sj::missing_field(v, names[i]));
    }
    return {};
  }
  if (v.is_array()) {
    const std::size_t count = v.items.size();
    // In array form the position is the field index. Values are read before the count is judged,
    // so a bad value is reported ahead of a wrong length.
    for (std::size_t i = 0; i < count && i < K; ++i) {
      auto assigned = assign(i, v.items[i]);
      if (!assigned) return assigned;
    }
    // Too few and too many elements give different errors: a short array reports its count, a long
    // one the surplus.
    if (count < K) {
      return std::unexpected(sj::invalid_length(
          count, fmt::format("struct {} with {} elements", struct_name, K), v.end));
    }
    if (count > K) return array_too_long(v, K);
    return {};
  }
  return std::unexpected(sj::invalid_type(v, fmt::format("struct {}", struct_name)));
}

template <typename T, class ReadOne>
Read<std::vector<T>> read_list(const Value& v, ReadOne read_one) {
  if (!v.is_array()) return std::unexpected(sj::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  // One bad element fails the whole list; no partial list is returned.
  for (const auto& item : v.items) {
    auto one = read_one(item);
    if (!one) return propagate(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

// A record whose fields are all of one type: field i is read with `read_one` into `*fields[i]`.
template <std::size_t K, typename T, class ReadOne>
Read<void> read_uniform_record(const Value& v, std::string_view struct_name,
                               const std::array<std::string_view, K>& names, const std::array<T*, K>& fields,
                               ReadOne read_one) {
  // Pointer i must belong to name i, since both are picked by the same index. Fields read before
  // an error are already stored in the caller's object, so callers drop that object when the read
  // fails.
  return read_record(v, struct_name, names, [&](std::size_t i, const Value& f) -> Read<void> {
    auto one = read_one(f);
    if (!one) return propagate(one.error());
    *fields[i] = std::move(*one);
    return {};
  });
}

// Takes an object with the three keys or an array in the order of kNames: ["a", "b", "c"] gives id
// "a", trigger "b" and expansion "c".
Read<Snippet> read_snippet(const Value& v) {
  static constexpr std::array<std::string_view, 3> kNames = {"id", "trigger", "expansion"};
  Snippet snippet;
  auto done = read_uniform_record(v, "Snippet", kNames,
                                  std::array{&snippet.id, &snippet.trigger, &snippet.expansion}, sj::read_string);
  if (!done) return propagate(done.error());
  return snippet;
}

Read<MeetingApplication> read_meeting_application(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"bundle_id", "name"};
  MeetingApplication app;
  auto done = read_uniform_record(v, "MeetingApplication", kNames, std::array{&app.bundle_id, &app.name},
                                  sj::read_string);
  if (!done) return propagate(done.error());
  return app;
}

// Both coordinates are required, so a position cannot be half set.
Read<MeetingOverlayPosition> read_overlay_position(const Value& v) {
  static constexpr std::array<std::string_view, 2> kNames = {"x", "y"};
  MeetingOverlayPosition position;
  auto done = read_uniform_record(v, "MeetingOverlayPosition", kNames, std::array{&position.x, &position.y},
                                  sj::read_f64);
  if (!done) return propagate(done.error());
  return position;
}

// Listed in the error for an unknown mode. The names must match auto_stop_mode_named and
// to_string, or a written mode could not be read again.
constexpr std::array<std::string_view, 3> kAutoStopNames = {"quick", "ask", "never"};

std::optional<AutoStopMode> auto_stop_mode_named(std::string_view name) {
  if (name == "quick") return AutoStopMode::quick;
  if (name == "ask") return AutoStopMode::ask;
  if (name == "never") return AutoStopMode::never;
  return std::nullopt;
}

// A string naming the mode, or an object of one member `{"<mode>": null}`.
Read<AutoStopMode> read_auto_stop_mode(const Value& v) {
  if (v.is_string()) {
    auto mode = auto_stop_mode_named(v.string);
    if (!mode) return std::unexpected(sj::unknown_variant(v, kAutoStopNames));
    return *mode;
  }
  const bool text = from_text(v);
  if (!v.is_object()) {
    if (text) return sj::error("expected value", v.start);
    return std::unexpected(sj::invalid_type(v, "string or map"));
  }
  // An object has to name exactly one mode. In text, an empty object is reported at its end and
  // one with several members just after the first value.
  if (v.members.size() != 1) {
    if (text) return sj::error("expected value", v.members.empty() ? v.end : v.items[0].end);
    return std::unexpected(sj::invalid_value(v, "map with a single key"));
  }
  auto mode = auto_stop_mode_named(v.members[0].key);
  if (!mode) {
    // The error helper takes a Value, but a member's key is plain text, so the key is wrapped as a
    // string with its end position.
    Value key;
    key.kind = Kind::String;
    key.string = v.members[0].key;
    key.end = v.members[0].key_end;
    return std::unexpected(sj::unknown_variant(key, kAutoStopNames));
  }
  // Only null may follow the name: {"ask": null} is accepted, {"ask": true} is not.
  if (!v.items[0].is_null()) return std::unexpected(sj::invalid_type(v.items[0], "unit"));
  return *mode;
}

// The length error in read_settings spells out this number too, so a change here has to be made
// there as well.
constexpr std::size_t kFieldCount = 30;
// A name's position is its index, in the array form of the settings too. A name put in the middle
// would shift the later ones and change what stored arrays mean, so new names belong at the end.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "auto_stop_enabled",
    "auto_stop_silence_seconds",
    "vad_sensitivity",
    "auto_inject",
    "sound_feedback",
    "language",
    "language_chosen",
    "hotkey",
    "push_to_talk",
    "onboarding_completed",
    "dictation_onboarding_completed",
    "audio_device",
    "meeting_record_system_audio",
    "snippets",
    "snippets_uploaded",
    "snippets_account",
    "vocabulary",
    "smart_mode_enabled",
    "default_meeting_folder_prefix",
    "show_meetings_in_tray",
    "theme",
    "show_meeting_overlay",
    "show_meeting_prompt",
    "meeting_auto_stop",
    "meeting_max_recording_hours",
    "meeting_auto_stop_on_end",
    "meeting_auto_stop_on_silence",
    "ignored_meeting_apps",
    "meeting_overlay_position",
    "history_retention_days",
};
// Index 17 is smart_mode_enabled, which is therefore also read from the key command_mode_enabled.
constexpr std::array<sj::FieldAlias, 1> kAliases = {sj::FieldAlias{"command_mode_enabled", 17}};
// The first ten fields except index 6, language_chosen, which may be absent. An absent field that
// is not listed here causes no error.
constexpr std::array<std::size_t, 9> kRequiredFields = {0, 1, 2, 3, 4, 5, 7, 8, 9};

// Assigns only on success, so a failed read leaves the field as it was.
template <typename T>
Read<void> put(T& field, Read<T> value) {
  if (!value) return propagate(value.error());
  field = std::move(*value);
  return {};
}

// Reads one value into the field with this index, for the object and the array form alike. The
// lambdas give the plain readers a form that can be handed to read_optional and read_list.
Read<void> read_field(Settings& s, std::size_t index, const Value& v) {
  auto boolean = [](const Value& x) { return sj::read_bool(x); };
  auto string = [](const Value& x) { return sj::read_string(x); };
  auto u32 = [](const Value& x) { return sj::read_u32(x); };
  switch (index) {
    case 0: return put(s.auto_stop_enabled, sj::read_bool(v));
    // Both float settings go through the finite check, since an infinity could not be read back
    // after saving.
    case 1: return put(s.auto_stop_silence_seconds, read_finite_f32(v));
    case 2: return put(s.vad_sensitivity, read_finite_f32(v));
    case 3: return put(s.auto_inject, sj::read_bool(v));
    case 4: return put(s.sound_feedback, sj::read_bool(v));
    case 5: return put(s.language, sj::read_string(v));
    case 6: return put(s.language_chosen, sj::read_optional<bool>(v, boolean));
    case 7: return put(s.hotkey, sj::read_string(v));
    case 8: return put(s.push_to_talk, sj::read_bool(v));
    case 9: return put(s.onboarding_completed, sj::read_bool(v));
    case 10: return put(s.dictation_onboarding_completed, sj::read_optional<bool>(v, boolean));
    case 11: return put(s.audio_device, sj::read_optional<std::string>(v, string));
    case 12: return put(s.meeting_record_system_audio, sj::read_bool(v));
    case 13: return put(s.snippets, read_list<Snippet>(v, read_snippet));
    case 14: return put(s.snippets_uploaded, sj::read_bool(v));
    case 15: return put(s.snippets_account, sj::read_optional<std::string>(v, string));
    case 16: return put(s.vocabulary, read_list<std::string>(v, string));
    case 17: return put(s.smart_mode_enabled, sj::read_bool(v));
    case 18: return put(s.default_meeting_folder_prefix, sj::read_optional<std::string>(v, string));
    case 19: return put(s.show_meetings_in_tray, sj::read_bool(v));
    case 20: return put(s.theme, sj::read_string(v));
    case 21: return put(s.show_meeting_overlay, sj::read_bool(v));
    case 22: return put(s.show_meeting_prompt, sj::read_bool(v));
    case 23: return put(s.meeting_auto_stop, read_auto_stop_mode(v));
    case 24: return put(s.meeting_max_recording_hours, sj::read_optional<std::uint32_t>(v, u32));
    case 25: return put(s.meeting_auto_stop_on_end, sj::read_optional<bool>(v, boolean));
    case 26: return put(s.meeting_auto_stop_on_silence, sj::read_optional<bool>(v, boolean));
    case 27:
      return put(s.ignored_meeting_apps,
                 read_list<MeetingApplication>(v, read_meeting_application));
    case 28:
      return put(s.meeting_overlay_position,
                 sj::read_optional<MeetingOverlayPosition>(v, read_overlay_position));
    case 29: return put(s.history_retention_days, sj::read_optional<std::uint32_t>(v, u32));
    // An index without a case is accepted and changes nothing, so a name added without its case
    // would be dropped in silence.
    default: return {};
  }
}

Read<Settings> read_settings(const Value& v) {
  // What a reader gives for an absent key; the required fields are read or the read fails.
  Settings s;
  // Cleared so that a missing key reads as unset, whatever Settings starts with. Other absent
  // fields that are not required keep their starting values.
  s.language_chosen.reset();
  if (v.is_object()) {
    auto seen = sj::read_fields(
        v, kFieldNames, [&](std::size_t i, const Value& f) { return read_field(s, i, f); },
        kAliases);
    if (!seen) return propagate(seen.error());
    // Checked after the whole object has been read, so a bad value is reported before a missing
    // key.
    for (std::size_t index : kRequiredFields) {
      if (!(*seen)[index]) return std::unexpected(sj::missing_field(v, kFieldNames[index]));
    }
    return s;
  }
  if (v.is_array()) {
    const std::size_t count = v.items.size();
    // Stops at the last known field; surplus elements are not read and are refused further down.
    for (std::size_t i = 0; i < count && i < kFieldCount; ++i) {
      auto read = read_field(s, i, v.items[i]);
      if (!read) return propagate(read.error());
    }
    // A short array passes if it reaches the last required index, 9, so ten elements are the
    // least. The error carries the first required index past the end: 6 elements report 7, because
    // index 6 may be absent.
    for (std::size_t index : kRequiredFields) {
      if (index >= count) {
        return std::unexpected(
            sj::invalid_length(index, "struct Settings with 30 elements", v.end));
      }
    }
    if (count > kFieldCount) return array_too_long(v, kFieldCount);
    return s;
  }
  return std::unexpected(sj::invalid_type(v, "struct Settings"));
}

}  // namespace

// Positions from the text stay in the tree, so errors here can point to a place in the input.
Result<Settings> settings_from_json_text(std::string_view text) {
  auto settings = sj::read_text(text, read_settings);
  if (!settings) return fail(settings.error().text());
  return *settings;
}

// Two steps can fail, the conversion to a tree and the reading of the fields, and both come back
// as plain error text. The tree has no positions, so some errors are worded differently from those
// for text.
Result<Settings> settings_from_json_value(const Json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  auto settings = read_settings(*tree);
  if (!settings) return fail(settings.error().text());
  return *settings;
}

// A single bad snippet refuses the whole list, which is why the "Snippet" record reader can use a
// list of one as its check. An empty array is accepted and gives an empty list.
Result<std::vector<Snippet>> snippets_from_json_value(const Json& value) {
  auto tree = sj::from_json(value);
  if (!tree) return fail(tree.error().text());
  auto snippets = read_list<Snippet>(*tree, read_snippet);
  if (!snippets) return fail(snippets.error().text());
  return *snippets;
}

}  // namespace fenlo::settings
