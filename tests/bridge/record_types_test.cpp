// The records the interface is told about are the records the core writes and reads: each writer's
// keys and value kinds match the declared fields, and each strict reader takes a value made from
// the declaration, with its nullable fields null and filled.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "meeting/capture/stats.hpp"
#include "meeting/store/recording_meta.hpp"
#include "bridge/record_types.hpp"
#include "dictation/finish.hpp"
#include "dictation/notices.hpp"
#include "dictation/state.hpp"
#include "dictation/voice_activity.hpp"
#include "history/store.hpp"
#include "settings/settings.hpp"

namespace fenlo::bridge {
namespace {

using Json = nlohmann::ordered_json;

// Checks the declared records against real JSON in both directions. The matches functions walk a
// value along a type text and say whether it fits, while the sample functions walk the same kind
// of text and build a fitting value. Both split unions with alternatives and look up names that
// are not built in with find_record, so nested records and arrays recurse. One test passes what
// the writers produce to the matcher; the other passes built samples to the strict readers.
std::vector<std::string> alternatives(std::string_view type) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    // For "string | null" the bar is found at 6, giving "string"; the search resumes at 9, finds
    // no bar and adds "null". A type without a bar yields itself, so the result has at least one
    // element, which sample relies on when it takes the front.
    auto bar = type.find(" | ", start);
    out.emplace_back(type.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 3;
  }
}

// An entry whose key starts with "[" stands for arbitrary keys, so it cannot be looked up in a
// value by name.
bool is_index_signature(const FieldSpec& field) { return field.key.starts_with("["); }

// Declared ahead because the check is mutually recursive: matches_record calls matches, which
// reaches matches_record again through matches_one.
bool matches(const Json& value, std::string_view type);

// On failure the reason is left in why; on success why is untouched. Key order counts: the keys
// are compared as sequences and Json keeps insertion order, so {b, a} does not match a record
// declaring a, then b.
bool matches_record(const Json& value, const RecordSpec& record, std::string& why) {
  // The comma expression stores the reason and then yields false as the return value.
  if (!value.is_object()) return why = "not an object", false;
  std::vector<std::string> keys;
  for (const auto& [key, _] : value.items()) keys.push_back(key);
  std::vector<std::string> declared;
  bool open = false;
  for (const auto& field : record.fields) {
    if (is_index_signature(field)) {
      // An index signature turns the key comparison off for the whole record. Named fields are
      // still checked for type when they are present.
      open = true;
      continue;
    }
    // An optional field joins the expected keys just when the value has it, so leaving it out
    // passes while an undeclared key still fails.
    if (!field.optional || value.contains(field.key)) declared.emplace_back(field.key);
  }
  if (!open && keys != declared) {
    why = "keys " + Json(keys).dump() + " but declared " + Json(declared).dump();
    return false;
  }
  for (const auto& field : record.fields) {
    // A field absent at this point is either optional or belongs to an open record, so there is no
    // value to check.
    if (is_index_signature(field) || !value.contains(field.key)) continue;
    if (!matches(value.at(std::string(field.key)), field.type)) {
      why = std::string(field.key) + " = " + value.at(std::string(field.key)).dump() + " is no " + std::string(field.type);
      return false;
    }
  }
  return true;
}

// Tests one alternative without a bar. The built-in names come first, then quoted literals, arrays
// and finally record names.
bool matches_one(const Json& value, std::string_view type) {
  if (type == "unknown") return true;
  if (type == "string") return value.is_string();
  if (type == "number") return value.is_number();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  // The value is put in quotes to compare with the literal as declared: the string main becomes
  // 'main' and equals the type text 'main'.
  if (type.starts_with("'")) return value.is_string() && "'" + value.get<std::string>() + "'" == type;
  // An empty array fits any element type, so a writer's list has to hold something for its element
  // type to be tested. The union was split earlier, so in "string | number[]" the brackets belong
  // to number alone.
  if (type.ends_with("[]")) {
    if (!value.is_array()) return false;
    for (const auto& e : value) {
      if (!matches(e, type.substr(0, type.size() - 2))) return false;
    }
    return true;
  }
  // A name with no record matches nothing. The nested reason stays in this local, so the caller
  // reports the outer field with its whole value.
  const auto* record = find_record(type);
  std::string why;
  return record && matches_record(value, *record, why);
}

bool matches(const Json& value, std::string_view type) {
  for (const auto& alternative : alternatives(type)) {
    if (matches_one(value, alternative)) return true;
  }
  return false;
}

// A value of the declared type: nullable fields null, or given a value of their other type.
Json sample(std::string_view type, bool filled);

// Leaves optional fields out of the unfilled sample and includes them in the filled one, so the
// readers meet both shapes. The flag is handed down to nested records.
Json sample_record(const RecordSpec& record, bool filled) {
  Json out = Json::object();
  for (const auto& field : record.fields) {
    if (is_index_signature(field) || (field.optional && !filled)) continue;
    out[std::string(field.key)] = sample(field.type, filled);
  }
  return out;
}

// Unfilled, a type that allows null becomes null; otherwise the first alternative decides the
// value. Thus "string | null" gives null unfilled and "text" filled, while a plain "string" gives
// "text" both times.
Json sample(std::string_view type, bool filled) {
  auto options = alternatives(type);
  if (!filled && std::ranges::find(options, "null") != options.end()) return nullptr;
  const std::string& t = options.front();
  if (t == "string") return "text";
  if (t == "number") return 2;
  if (t == "boolean") return true;
  if (t.starts_with("'")) return t.substr(1, t.size() - 2);
  // One element is enough to make the reader go through the element type.
  if (t.ends_with("[]")) return Json::array({sample(std::string_view(t).substr(0, t.size() - 2), filled)});
  const auto* record = find_record(t);
  // A name without a record turns into null instead of stopping the test here.
  return record ? sample_record(*record, filled) : Json();
}

// Throws on an unknown name, so a misspelled record fails the test instead of dereferencing null.
const RecordSpec& record(std::string_view name) {
  const auto* r = find_record(name);
  if (!r) throw std::runtime_error("no record " + std::string(name));
  return *r;
}

// Uses a non-fatal check, so one mismatch does not hide those of the records after it.
void expect_written_as(std::string_view name, const Json& written) {
  std::string why;
  EXPECT_TRUE(matches_record(written, record(name), why)) << name << ": " << why << "\n" << written.dump();
}

TEST(RecordTypes, AreWhatTheCoreWrites) {
  settings::Settings filled;
  // The lists are given an element because an empty one would match without its element type being
  // looked at.
  filled.snippets = {{"s1", "brb", "be right back"}};
  filled.ignored_meeting_apps = {{"com.example.call", "Call"}};
  filled.meeting_overlay_position = settings::MeetingOverlayPosition{10, 20};
  filled.audio_device = "USB";
  filled.snippets_account = "a";
  filled.default_meeting_folder_prefix = "f/";
  filled.dictation_onboarding_completed = true;
  filled.meeting_auto_stop_on_end = true;
  filled.meeting_auto_stop_on_silence = false;
  filled.vocabulary = {"word"};
  // The default record shows the unset fields as written and the filled one shows their values, so
  // both sides of a nullable type are tested.
  for (const auto& s : {settings::Settings{}, filled}) {
    expect_written_as("Settings", settings::serialize_settings_to_value(s));
  }
  expect_written_as("HotkeyOption", settings::to_json(settings::HotkeyOption{"ctrl_win", "Ctrl + Win"}));
  expect_written_as("AudioDevice", settings::to_json(settings::AudioDevice{"USB"}));

  history::HistoryEntry entry{"id", "text", "raw", true, "ctx", 1.5f, true, "en", "2024-01-01T00:00:00+00:00",
                              "app", true, "instr", "orig"};
  for (const auto& e : {history::HistoryEntry{}, entry}) expect_written_as("HistoryEntry", history::to_json(e));
  expect_written_as("CumulativeStats", history::to_json(history::CumulativeStats{3, 10, 4.5}));

  dictation::DictationStatus status;
  status.partial_text = "part";
  status.intent = "dictate";
  for (const auto& s : {dictation::DictationStatus{}, status}) expect_written_as("DictationStatus", dictation::to_json(s));
  for (const auto& r : {dictation::DictationResult{}, dictation::DictationResult{"t", "r", true, 1.0f, true}}) {
    expect_written_as("DictationResult", dictation::to_json(r));
  }
  expect_written_as("AudioLevel", dictation::to_json(dictation::AudioLevel{}));
  for (const auto& t : {dictation::DictationTimings{}, dictation::DictationTimings{1, 2, 3, 4, 5}}) {
    expect_written_as("DictationTimings", dictation::to_json(t));
  }

  meeting::store::RecordingMeta meta;
  meta.session_id = "s";
  meta.started_at = meeting::store::WallTime{} + std::chrono::seconds(1'700'000'000);
  meeting::store::RecordingMeta full = meta;
  full.owner = fenlo::api::RecordingOwner{7, 9, "t", "https://api.example.org"};
  full.platform = "Meet";
  full.mixed_path = "/tmp/mixed.wav";
  full.uploaded_at = meta.started_at;
  full.realtime = meeting::store::RealtimeRecording{};
  full.realtime->missing_chunks = {{3, 2}};
  for (const auto& m : {meta, full}) {
    auto written = meeting::store::recording_meta_to_json(m);
    ASSERT_TRUE(written) << written.error();
    // Going through text turns the writer's value into this test's ordered Json, with the keys in
    // the order they were written.
    expect_written_as("RecordingMeta", Json::parse(written->dump()));
  }
  meeting::capture::CaptureHealth health;
  health.session_id = "s";
  expect_written_as("CaptureHealth", Json::parse(meeting::capture::to_json(health).dump()));
}

TEST(RecordTypes, AreWhatTheStrictReadersTake) {
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "nullable fields filled" : "nullable fields null");
    auto settings = settings::settings_from_json_value(sample_record(record("Settings"), filled));
    EXPECT_TRUE(settings) << settings.error();
    auto snippets = settings::snippets_from_json_value(sample("Snippet[]", filled));
    EXPECT_TRUE(snippets) << snippets.error();
    // The history reader takes the text of a whole file, so the sample list is wrapped in an
    // object under "entries".
    Json history = {{"entries", sample("HistoryEntry[]", filled)}};
    auto entries = history::parse_history_file(history.dump());
    EXPECT_TRUE(entries) << entries.error();
    auto stats = history::parse_stats_file(sample_record(record("CumulativeStats"), filled).dump());
    EXPECT_TRUE(stats) << stats.error();
  }
}

}  // namespace
}  // namespace fenlo::bridge
