// The settings record's JSON forms: what each file reads as, the exact error texts, and the
// written forms.
#include <functional>
#include <regex>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "settings/settings.hpp"

namespace fenlo::settings {
namespace {

// The nine keys every file must hold.
const std::string kRequired =
    R"("auto_stop_enabled":true,"auto_stop_silence_seconds":3,"vad_sensitivity":0.3,)"
    R"("auto_inject":true,"sound_feedback":true,"language":"en","hotkey":"ctrl_win",)"
    R"("push_to_talk":true,"onboarding_completed":false)";

// Splices `extra` in as raw text after the required keys, so a case can hold repeated keys, an
// alias or broken JSON, which a parsed Json object could not carry. The comma is left out for an
// empty `extra`, because a comma before the closing brace would be a syntax error.
std::string file_with(std::string_view extra) {
  return "{" + kRequired + (extra.empty() ? "" : ",") + std::string(extra) + "}";
}

// The required keys with `vad_sensitivity` given as `number`.
std::string with_vad(std::string_view number) {
  std::string text = file_with("");
  // This has to match the spelling in kRequired character for character. If it were not found,
  // replace() would get npos as its position and throw std::out_of_range.
  const std::string from = R"("vad_sensitivity":0.3)";
  // The number goes in as text, so `1e39` reaches the reader as spelled and the reader itself has
  // to deal with the range.
  text.replace(text.find(from), from.size(), "\"vad_sensitivity\":" + std::string(number));
  return text;
}

// What a reader gives for a file of only the required keys.
Settings read_defaults() {
  Settings s;
  // A file without `language_chosen` reads as "not recorded", an empty optional, which differs
  // from the `false` that create_default_settings() gives. The other absent keys are expected to
  // take the defaults of the Settings type.
  s.language_chosen.reset();
  return s;
}

// Error texts from text end in " at line L column C"; the table pins the message before it.
std::string without_position(const std::string& error) {
  // Built once and shared by later calls, since compiling a regex is slow. The `$` limits the
  // match to the end of the message, and a text without a position comes back unchanged.
  static const std::regex kPosition(" at line [0-9]+ column [0-9]+$");
  return std::regex_replace(error, kPosition, "");
}

// One row of the table. A callable `expect_record` marks a file that must be read, and nullptr
// marks one that must be refused, so a row needs just one of the two expectations.
struct ReadCase {
  std::string name;
  std::string text;
  // Either the record expected (built from read_defaults()) or the error text before its position.
  std::function<void(Settings&)> expect_record;
  // Empty in a refused row means that the message is not compared; the reader must still fail and
  // still give a position.
  std::string expect_error;
};

// The rows also pin when an error is raised. A repeated key is reported as soon as its name is
// seen, so `{"theme":"dark","theme":tru}` gives the duplicate error and not a syntax error, and an
// alias counts as the same field in either order. With several keys missing, the first in
// declaration order is named, whatever order the file uses.
TEST(SettingsRecord, ReadsFilesByTable) {
  const std::vector<ReadCase> cases = {
      {"only the required keys", file_with(""), [](Settings&) {}, ""},
      {"null optional stays empty", file_with(R"("meeting_max_recording_hours":null)"),
       [](Settings& s) { s.meeting_max_recording_hours.reset(); }, ""},
      {"explicit values", file_with(R"("language_chosen":true,"history_retention_days":0,"theme":"dark")"),
       [](Settings& s) {
         s.language_chosen = true;
         // Zero is kept as a value of its own and is not turned into an empty optional.
         s.history_retention_days = 0;
         s.theme = "dark";
       },
       ""},
      {"integer float", R"({"auto_stop_enabled":true,"auto_stop_silence_seconds":5,"vad_sensitivity":1,)"
                        R"("auto_inject":true,"sound_feedback":true,"language":"en","hotkey":"ctrl_win",)"
                        R"("push_to_talk":true,"onboarding_completed":false})",
       [](Settings& s) {
         // Float fields accept JSON integers, here 5 and 1. The reverse does not hold: `3.0` for a
         // u32 count is refused in a later row, although it has no fractional part.
         s.auto_stop_silence_seconds = 5.0F;
         s.vad_sensitivity = 1.0F;
       },
       ""},
      {"alias alone", file_with(R"("command_mode_enabled":false)"),
       [](Settings& s) { s.smart_mode_enabled = false; }, ""},
      {"alias then field", file_with(R"("command_mode_enabled":false,"smart_mode_enabled":true)"),
       nullptr, "duplicate field `smart_mode_enabled`"},
      {"field then alias", file_with(R"("smart_mode_enabled":true,"command_mode_enabled":false)"),
       nullptr, "duplicate field `smart_mode_enabled`"},
      {"key twice, first null", file_with(R"("audio_device":null,"audio_device":"Mic")"), nullptr,
       "duplicate field `audio_device`"},
      {"key twice, then the text ends", R"({"theme":"dark","theme":"light",)", nullptr,
       "duplicate field `theme`"},
      {"key twice, cut off before its value", R"({"theme":"dark","theme":)", nullptr, "duplicate field `theme`"},
      {"key twice, broken value", R"({"theme":"dark","theme":tru})", nullptr, "duplicate field `theme`"},
      {"unknown key skipped", file_with(R"("future_key":{"a":[1,2]})"), [](Settings&) {}, ""},
      {"unknown key with bad JSON", file_with(R"("future_key":[1,})"), nullptr, ""},
      {"legacy keys read", file_with(R"("meeting_auto_stop_on_end":false,"meeting_auto_stop_on_silence":true)"),
       [](Settings& s) {
         // The reader stores the two legacy keys as they stand and leaves `meeting_auto_stop` at
         // its default. Folding them into that mode belongs to the store's load, not to this step.
         s.meeting_auto_stop_on_end = false;
         s.meeting_auto_stop_on_silence = true;
       },
       ""},
      {"nested records", file_with(R"("snippets":[{"id":"1","trigger":"brb","expansion":"be right back","x":1},["2","a","b"]],)"
                                   R"("ignored_meeting_apps":[{"bundle_id":"b","name":"N"}],)"
                                   R"("meeting_overlay_position":{"x":10,"y":20.5},"meeting_auto_stop":"never")"),
       [](Settings& s) {
         // A snippet may be an object, where the unknown key `x` is skipped, or an array taken by
         // position as id, trigger, expansion. Both forms may be mixed in one list.
         s.snippets = {{"1", "brb", "be right back"}, {"2", "a", "b"}};
         s.ignored_meeting_apps = {{"b", "N"}};
         // The file gives `x` as the integer 10, which is widened to a double.
         s.meeting_overlay_position = MeetingOverlayPosition{10.0, 20.5};
         s.meeting_auto_stop = AutoStopMode::never;
       },
       ""},
      {"auto stop as a one-key map", file_with(R"("meeting_auto_stop":{"quick":null})"),
       [](Settings& s) { s.meeting_auto_stop = AutoStopMode::quick; }, ""},
      // Errors.
      {"missing hotkey", R"({"auto_stop_enabled":true,"auto_stop_silence_seconds":3,"vad_sensitivity":0.3,)"
                         R"("auto_inject":true,"sound_feedback":true,"language":"en","push_to_talk":true,)"
                         R"("onboarding_completed":false})",
       nullptr, "missing field `hotkey`"},
      {"first missing in declaration order", R"({"vad_sensitivity":0.3,"auto_stop_silence_seconds":3})",
       nullptr, "missing field `auto_stop_enabled`"},
      {"string for a boolean", file_with(R"("show_meeting_prompt":"yes")"), nullptr,
       R"(invalid type: string "yes", expected a boolean)"},
      {"null for a required text", file_with(R"("theme":null)"), nullptr,
       "invalid type: null, expected a string"},
      {"negative count", file_with(R"("history_retention_days":-1)"), nullptr,
       "invalid value: integer `-1`, expected u32"},
      {"count above u32", file_with(R"("history_retention_days":4294967296)"), nullptr,
       "invalid value: integer `4294967296`, expected u32"},
      {"count with a fraction", file_with(R"("meeting_max_recording_hours":3.0)"), nullptr,
       "invalid type: floating point `3.0`, expected u32"},
      {"float beyond f32", with_vad("1e39"), nullptr, ""},
      {"negative float beyond f32", with_vad("-3.5e38"), nullptr, ""},
      {"wrong type for a list", file_with(R"("vocabulary":"word")"), nullptr,
       R"(invalid type: string "word", expected a sequence)"},
      {"snippet without expansion", file_with(R"("snippets":[{"id":"1","trigger":"t"}])"), nullptr,
       "missing field `expansion`"},
      {"short snippet array", file_with(R"("snippets":[["1","t"]])"), nullptr,
       "invalid length 2, expected struct Snippet with 3 elements"},
      {"snippet not a record", file_with(R"("snippets":[5])"), nullptr,
       "invalid type: integer `5`, expected struct Snippet"},
      {"position without y", file_with(R"("meeting_overlay_position":{"x":1})"), nullptr,
       "missing field `y`"},
      {"position as text", file_with(R"("meeting_overlay_position":{"x":"1","y":2})"), nullptr,
       R"(invalid type: string "1", expected f64)"},
      {"auto stop capitalised", file_with(R"("meeting_auto_stop":"Quick")"), nullptr,
       "unknown variant `Quick`, expected one of `quick`, `ask`, `never`"},
      {"not an object", "5", nullptr, "invalid type: integer `5`, expected struct Settings"},
      {"trailing characters", file_with("") + " x", nullptr, "trailing characters"},
      {"comment", "// settings\n" + file_with(""), nullptr, ""},
  };
  // All rows share one test body, so a failed ASSERT ends the loop and the rows after it do not
  // run.
  for (const auto& c : cases) {
    // Adds the row's name to failure messages, which would otherwise show the same source line for
    // every row.
    SCOPED_TRACE(c.name);
    auto read = settings_from_json_text(c.text);
    // An std::function made from nullptr converts to false, which sends the row to the error
    // checks below.
    if (c.expect_record) {
      ASSERT_TRUE(read.has_value()) << read.error();
      // Starts from a fresh record for each row, so the callback states just the fields in which
      // the file differs from the defaults.
      Settings expected = read_defaults();
      c.expect_record(expected);
      EXPECT_EQ(*read, expected);
      continue;
    }
    ASSERT_FALSE(read.has_value());
    // Checked for every refused row, because without_position() would hide a missing position from
    // the comparison below.
    EXPECT_TRUE(std::regex_search(read.error(), std::regex(" at line [0-9]+ column [0-9]+$")))
        << read.error();
    if (!c.expect_error.empty()) {
      EXPECT_EQ(without_position(read.error()), c.expect_error);
    }
  }
}

// The value 1e39 fits a double but lies above the largest f32, about 3.4028235e38, so the refusal
// comes from the narrowing and not from the JSON syntax.
TEST(SettingsRecord, FloatOutsideF32IsRefusedAsInvalidValue) {
  auto read = settings_from_json_text(with_vad("1e39"));
  ASSERT_FALSE(read.has_value());
  // The start and the end of the message are checked separately, which leaves open how the number
  // between the backquotes is printed.
  EXPECT_TRUE(read.error().starts_with("invalid value: floating point `")) << read.error();
  EXPECT_NE(read.error().find("`, expected f32 at line 1 column"), std::string::npos) << read.error();
  // The largest f32 itself is fine.
  EXPECT_TRUE(settings_from_json_text(with_vad("3.4028234e38")).has_value());
}

TEST(SettingsRecord, ErrorCarriesWhereReadingStopped) {
  const std::string text = "{\n  \"hotkey\": 5\n}";
  EXPECT_EQ(settings_from_json_text(text).error(),
            "invalid type: integer `5`, expected a string at line 2 column 13");
}

// A record may also be an array whose elements are matched to the fields by position. Reordering
// or inserting fields in Settings therefore changes what such an array means, and these lengths
// and indexes have to follow.
TEST(SettingsRecord, ArrayFormByPosition) {
  // Positions 0..9; the tenth (index 9) is the last required one.
  const std::string ten = R"([true,3,0.3,true,true,"en",null,"ctrl_win",false,true])";
  // Index 6 is the optional `language_chosen`, given as null; index 8 sets `push_to_talk` to false
  // and index 9 sets `onboarding_completed` to true. The 20 positions that are absent take their
  // defaults.
  auto read = settings_from_json_text(ten);
  ASSERT_TRUE(read.has_value()) << read.error();
  Settings expected = read_defaults();
  expected.push_to_talk = false;
  expected.onboarding_completed = true;
  EXPECT_EQ(*read, expected);

  // Index 9 is required, so stopping after nine elements is an error and the reported length is 9.
  const std::string nine = R"([true,3,0.3,true,true,"en",null,"ctrl_win",false])";
  EXPECT_EQ(without_position(settings_from_json_text(nine).error()),
            "invalid length 9, expected struct Settings with 30 elements");
  // Six elements are reported as length 7: the absent index 6 is optional and passes as empty, and
  // reading fails at index 7, the required `hotkey`.
  const std::string six = R"([true,3,0.3,true,true,"en"])";
  EXPECT_EQ(without_position(settings_from_json_text(six).error()),
            "invalid length 7, expected struct Settings with 30 elements");

  // Thirty-one elements: the written array form of a full record plus one.
  Json full = Json::array();
  // Kept in a named variable because items() refers to the object it is called on, which has to
  // outlive the loop.
  const Json written = serialize_settings_to_value(Settings{});
  for (const auto& [key, value] : written.items()) {
    full.push_back(value);
    // The written form has 28 keys, while the record has 30 fields: the two legacy auto-stop
    // fields are read but not written. Two nulls go in at their place, indexes 25 and 26, so that
    // `ignored_meeting_apps` lands on 27. This relies on items() giving the keys in field order.
    if (key == "meeting_max_recording_hours") {
      full.push_back(nullptr);
      full.push_back(nullptr);
    }
  }
  ASSERT_EQ(full.size(), 30U);
  EXPECT_TRUE(settings_from_json_value(full).has_value());
  full.push_back(1);
  EXPECT_EQ(settings_from_json_value(full).error(),
            "invalid length 31, expected fewer elements in array");
  // The same 31 elements give another message when read from text, where the surplus shows up as
  // trailing characters.
  EXPECT_EQ(without_position(settings_from_json_text(full.dump()).error()), "trailing characters");
}

// A parsed value has no lines or columns, so these messages are compared whole, without
// without_position().
TEST(SettingsRecord, ValueReaderHasNoPositions) {
  Json value = Json::parse(file_with(R"("theme":7)"));
  EXPECT_EQ(settings_from_json_value(value).error(), "invalid type: integer `7`, expected a string");
  // The theme has to be made valid again, or its error would be reported in place of the next one.
  value["theme"] = "dark";
  value["meeting_auto_stop"] = 1;
  EXPECT_EQ(settings_from_json_value(value).error(),
            "invalid type: integer `1`, expected string or map");
  // The map form of the mode needs exactly one key, as in `{"quick":null}`, so an empty map is
  // refused with a message of its own.
  value["meeting_auto_stop"] = Json::object();
  EXPECT_EQ(settings_from_json_value(value).error(),
            "invalid value: map, expected map with a single key");
  value["meeting_auto_stop"] = "never";
  EXPECT_EQ(settings_from_json_value(value)->meeting_auto_stop, AutoStopMode::never);
  // A value from the web interface nested far deeper than any record is refused, not walked.
  Json deep = Json::parse(std::string(100000, '[') + std::string(100000, ']'));
  EXPECT_EQ(snippets_from_json_value(deep).error(), "recursion limit exceeded");
}

// Whole floats keep a decimal point (`3.0`), 0.3 is written in short form without its f32 rounding
// digits, and empty optionals appear as null instead of being left out. The key order is part of
// the expected text.
TEST(SettingsRecord, WritesTheCompactForm) {
  EXPECT_EQ(settings_to_json_text(create_default_settings({})),
            R"({"auto_stop_enabled":true,"auto_stop_silence_seconds":3.0,"vad_sensitivity":0.3,)"
            R"("auto_inject":true,"sound_feedback":true,"language":"en","language_chosen":false,)"
            R"("hotkey":"ctrl_win","push_to_talk":true,"onboarding_completed":false,)"
            R"("dictation_onboarding_completed":null,"audio_device":null,)"
            R"("meeting_record_system_audio":true,"snippets":[],"snippets_uploaded":false,)"
            R"("snippets_account":null,"vocabulary":[],"smart_mode_enabled":true,)"
            R"("default_meeting_folder_prefix":null,"show_meetings_in_tray":true,"theme":"system",)"
            R"("show_meeting_overlay":true,"show_meeting_prompt":true,"meeting_auto_stop":"ask",)"
            R"("meeting_max_recording_hours":3,"ignored_meeting_apps":[],)"
            R"("meeting_overlay_position":null,"history_retention_days":30})");
}

TEST(SettingsRecord, WritesThePrettyFormAndReadsItBack) {
  Settings s = read_defaults();
  s.auto_stop_silence_seconds = 5;
  s.snippets = {{"1", "brb", "be right back"}};
  s.meeting_overlay_position = MeetingOverlayPosition{120, 20.5};
  s.meeting_auto_stop_on_end = true;
  // An empty optional has to be written as null. If the key were left out, reading would bring
  // back the default of 3 hours and the round trip would fail.
  s.meeting_max_recording_hours.reset();
  const std::string pretty = settings_to_pretty_json_text(s);
  EXPECT_NE(pretty.find("{\n  \"auto_stop_enabled\": true,\n  \"auto_stop_silence_seconds\": 5.0,\n"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("  \"snippets\": [\n    {\n      \"id\": \"1\",\n      \"trigger\": \"brb\",\n"
                        "      \"expansion\": \"be right back\"\n    }\n  ],\n"),
            std::string::npos)
      << pretty;
  // An empty list stays on one line, unlike the filled `snippets` list above.
  EXPECT_NE(pretty.find("  \"vocabulary\": [],\n"), std::string::npos);
  EXPECT_NE(pretty.find("  \"meeting_overlay_position\": {\n    \"x\": 120.0,\n    \"y\": 20.5\n  },\n"),
            std::string::npos)
      << pretty;
  EXPECT_NE(pretty.find("\"meeting_max_recording_hours\": null"), std::string::npos);
  EXPECT_EQ(pretty.find("meeting_auto_stop_on_end"), std::string::npos) << "read-only keys are never written";
  EXPECT_TRUE(pretty.ends_with("\n}")) << "no line break after the closing brace";

  auto back = settings_from_json_text(pretty);
  ASSERT_TRUE(back.has_value()) << back.error();
  Settings expected = s;
  // The legacy field was set on purpose and is not written, so it is the one difference expected
  // after reading back.
  expected.meeting_auto_stop_on_end.reset();
  EXPECT_EQ(*back, expected);
}

TEST(SettingsRecord, ValueFormWidensFloatsAndHasTwentyEightKeys) {
  const Json value = serialize_settings_to_value(create_default_settings({}));
  EXPECT_EQ(value.size(), 28U);
  // The value form holds the exact double of the f32, about 0.3000000119, and not 0.3. The text
  // form differs: it prints `0.3`.
  EXPECT_EQ(value["vad_sensitivity"].get<double>(), static_cast<double>(0.3F));
  Settings infinite = create_default_settings({});
  // JSON has no spelling for infinity, so both the value and the text form put null there.
  infinite.vad_sensitivity = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(serialize_settings_to_value(infinite)["vad_sensitivity"].is_null());
  EXPECT_NE(settings_to_json_text(infinite).find(R"("vad_sensitivity":null)"), std::string::npos);
}

// The list is tried in order and the first usable tag decides; with none the language is `en`. The
// cases show that letter case is ignored, `_` works like `-`, and the primary subtag is compared
// whole, so `fil` is not taken for `fi` nor `ptx` for `pt`. Any Portuguese other than Brazilian
// becomes `pt-PT`, and traditional Chinese does not become `zh`.
TEST(SettingsRecord, DefaultLanguageFromPreferredUiLanguages) {
  struct Case {
    std::vector<std::string> preferred;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"zh-TW", "en-US"}, "en"}, {{"zh-Hant-HK"}, "en"},      {{"zh-CN"}, "zh"},
      {{"zh-SG"}, "zh"},          {{"nb-NO"}, "no"},           {{"nn-NO"}, "no"},
      {{"pt-BR"}, "pt-BR"},       {{"pt-br-x-test"}, "pt-BR"}, {{"pt-AO"}, "pt-PT"},
      {{"pt"}, "pt-PT"},          {{"pt-PT"}, "pt-PT"},        {{"en_GB"}, "en"},
      {{"fil-PH", "sv-SE"}, "sv"}, {{"es-419"}, "es"},         {{}, "en"},
      {{"xx", "ar-EG"}, "en"},    {{"DE-de"}, "de"},           {{"ptx", "ja"}, "ja"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(create_default_settings(c.preferred).language, c.expected)
        << (c.preferred.empty() ? "(none)" : c.preferred.front());
  }
}

// The function expects lower-case tags: `zh-TW` is refused here although `zh-tw` is accepted, so a
// caller must lower-case first. A match must end at a subtag boundary, which lets `zh-hk-x`
// through but not `zh-tws`, and an explicit `hans` outweighs the region in `zh-hans-hk`.
TEST(SettingsRecord, TraditionalChineseTags) {
  for (std::string_view yes : {"zh-hant", "zh-tw", "zh-hk", "zh-mo", "zh-hant-tw", "zh-hk-x"}) {
    EXPECT_TRUE(is_traditional_chinese_locale(yes)) << yes;
  }
  for (std::string_view no : {"zh", "zh-cn", "zh-hans", "zh-hans-hk", "zh-sg", "zh-tws", "zh-TW"}) {
    EXPECT_FALSE(is_traditional_chinese_locale(no)) << no;
  }
}

}  // namespace
}  // namespace fenlo::settings
