/*
 * Pins down a JSON reader and writer whose exact texts matter: error messages with their
 * positions, the kinds of numbers, and how floats are printed. Text is parsed into a tree of
 * values that remember where they stood, and typed reads and record reads on that tree report
 * errors with those positions. A tree built from an in-memory value goes through the same reads
 * but has no positions to report. Most tests are tables of input and expected text.
 */
#include "base/strict_json.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace fenlo::strict_json {
namespace {

// Turns both outcomes into text, so that a table can compare them directly.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  return r ? std::string("ok") : r.error().text();
}

TEST(StrictJson, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Columns count from 1 and name the last character read: in "[1,2,]" the bracket in column 6 is
  // reported, not the comma in column 5. Column 0 means that nothing has been read on that line
  // yet, as with empty input or right after a newline.
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1]\n\n  ]", "trailing characters at line 3 column 3"},
      {"12 3", "trailing characters at line 1 column 4"},
      {"[1,2,]", "trailing comma at line 1 column 6"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,\n", "EOF while parsing a list at line 2 column 0"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // Strictness: comments, single quotes, bare words, raw control characters and bad UTF-8 fail.
  for (std::string_view bad : {"// c\n{}", "{'a':1}", "{a:1}", "[\"a\nb\"]", "\"\xff\"", "[01]", "NaN",
                               "\"\\ud800\""}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
  // Accepted: whitespace around the value, negative zero, a character written both as an escape
  // and as raw UTF-8, and empty containers.
  for (std::string_view good : {" \t\r\n{}\n ", "0", "-0", "\"\\u00e9\xc3\xa9\"", "[[],{}]"}) {
    EXPECT_TRUE(parse(good)) << good;
  }
}

TEST(StrictJson, RefusesDeepNestingWithoutCrashing) {
  std::string deep(100000, '[');
  // 128 levels are allowed and the 129th bracket is refused, so the depth of the input cannot
  // exhaust the stack. The 128 nested lists below show that the limit itself still passes.
  EXPECT_EQ(parse_error(deep), "recursion limit exceeded at line 1 column 129");
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(parse(ok));
}

TEST(StrictJson, KeepsDuplicateMembersAndKindsOfNumbers) {
  auto v = parse(R"({"a": 1, "b": -2, "a": 1.0, "c": 18446744073709551615, "d": 18446744073709551616})");
  ASSERT_TRUE(v) << v.error().text();
  // Repeated names are kept at this stage: five members, with "a" at 0 and 2.
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->items[0].kind, Kind::Unsigned);
  EXPECT_EQ(v->items[1].kind, Kind::Integer);
  EXPECT_EQ(v->items[2].kind, Kind::Float);
  // The largest 64-bit unsigned number stays exact; the next member is one greater and becomes a
  // float.
  EXPECT_EQ(v->items[3].unsigned_integer, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(v->items[4].kind, Kind::Float);
  // Among duplicates, find returns the last one.
  EXPECT_EQ(v->find("a"), &v->items[2]);
  auto plain = to_json(*v);
  ASSERT_FALSE(plain);
  // Column 21 is the closing quote of the second "a". Conversion to plain JSON refuses what the
  // tree itself still allows.
  EXPECT_EQ(plain.error().text(), "duplicate field `a` at line 1 column 21");
  // Names must be unique within one object only, so an inner "a" does not clash with the outer
  // one.
  EXPECT_TRUE(parse_to_json(R"({"a": {"a": 1}})"));
}

TEST(StrictJson, TypedReadsByTable) {
  struct Case {
    std::string_view text;  // {"v": ...}
    std::string_view u32, f32, boolean, string;
  };
  // A "-" means that the read is not checked for that input. Scalars report the position of their
  // last character: the number in {"v": 1.5} ends in column 9. Lists and objects report the
  // position just before their opening bracket, so {"v": [1]} gives column 6. As f32, 4294967295
  // rounds to 4294967296, whose shortest text is 4294967300.
  const Case cases[] = {
      {R"({"v": 0})", "0", "0", "invalid type: integer `0`, expected a boolean at line 1 column 7",
       "invalid type: integer `0`, expected a string at line 1 column 7"},
      {R"({"v": 4294967295})", "4294967295", "4294967300", "-", "-"},
      {R"({"v": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 16", "4294967300", "-", "-"},
      {R"({"v": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 8", "-1", "-", "-"},
      {R"({"v": 1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 9", "1.5", "-", "-"},
      {R"({"v": 1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 9", "100", "-", "-"},
      {R"({"v": "x\"y"})", "invalid type: string \"x\\\"y\", expected u32 at line 1 column 12",
       "invalid type: string \"x\\\"y\", expected f32 at line 1 column 12", "-", "x\"y"},
      {R"({"v": null})", "invalid type: null, expected u32 at line 1 column 10", "-", "-",
       "invalid type: null, expected a string at line 1 column 10"},
      {R"({"v": true})", "-", "-", "true", "invalid type: boolean `true`, expected a string at line 1 column 10"},
      {R"({"v": [1]})", "invalid type: sequence, expected u32 at line 1 column 6", "-", "-", "-"},
      {R"({"v":
  {}})", "invalid type: map, expected u32 at line 2 column 2", "-", "-", "-"},
  };
  // Works for the result type of each read. Floats lose a final ".0" here, so the table can say
  // 100 where format_f32 writes 100.0.
  auto show = [](auto r) -> std::string {
    if (!r) return r.error().text();
    if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, float>) {
      return format_f32(*r).ends_with(".0") ? format_f32(*r).substr(0, format_f32(*r).size() - 2) : format_f32(*r);
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, bool>) {
      return *r ? "true" : "false";
    } else if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, std::string>) {
      return *r;
    } else {
      return std::to_string(*r);
    }
  };
  for (const auto& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    const Value& v = *doc->find("v");
    if (c.u32 != "-") {
      EXPECT_EQ(show(read_u32(v)), c.u32) << c.text;
    }
    if (c.f32 != "-") {
      EXPECT_EQ(show(read_f32(v)), c.f32) << c.text;
    }
    if (c.boolean != "-") {
      EXPECT_EQ(show(read_bool(v)), c.boolean) << c.text;
    }
    if (c.string != "-") {
      EXPECT_EQ(show(read_string(v)), c.string) << c.text;
    }
  }
  // From an in-memory value the same errors carry no position.
  auto from_value = from_json(nlohmann::json{{"v", -1}});
  EXPECT_EQ(read_u32(from_value->items[0]).error().text(), "invalid value: integer `-1`, expected u32");
}

TEST(StrictJson, RecordFieldsRefuseDuplicatesAndReportMissing) {
  constexpr std::string_view fields[] = {"smart", "name"};
  // The alias points at index 0, so "legacy_smart" fills the same slot as "smart".
  constexpr FieldAlias aliases[] = {{"legacy_smart", 0}};
  auto read = [&](std::string_view text) -> std::string {
    auto doc = parse(text);
    if (!doc) return doc.error().text();
    // Calls the lambda for known fields and returns a flag per field, in the order of the field
    // list.
    auto seen = read_fields(*doc, fields, [](std::size_t, const Value& v) -> Read<void> {
      // A null is accepted and still marks the field as seen.
      if (v.is_null()) return {};
      auto b = read_string(v);
      if (!b) return std::unexpected(b.error());
      return {};
    }, aliases);
    if (!seen) return seen.error().text();
    // Whether a field is required is decided here, not by read_fields: only "name", at index 1,
    // has to be present.
    if (!(*seen)[1]) return missing_field(*doc, "name").text();
    return "ok";
  };
  // Unknown members are skipped, whatever their value and even when repeated.
  EXPECT_EQ(read(R"({"name": "a", "other": [1, {"x": 2}], "other": 3})"), "ok");
  EXPECT_EQ(read(R"({"name": null, "name": "b"})"), "duplicate field `name` at line 1 column 21");
  // Two spellings of one field count as a duplicate, reported under the main name at the end of
  // the second key.
  EXPECT_EQ(read(R"({"smart": "x", "legacy_smart": "y", "name": ""})"), "duplicate field `smart` at line 1 column 29");
  // A missing field has no position of its own, so the closing brace is given.
  EXPECT_EQ(read("{\n  \"smart\": \"x\"\n}"), "missing field `name` at line 3 column 1");
  EXPECT_EQ(read(R"({"name": 5})"), "invalid type: integer `5`, expected a string at line 1 column 10");
}

TEST(StrictJson, FloatsWriteShortestWithPointZero) {
  struct Case {
    float f;
    std::string_view text;
  };
  // The shortest digits that give the same float back, with ".0" added to whole numbers. Very
  // large and very small values switch to an exponent.
  const Case f32_cases[] = {{3.0f, "3.0"}, {0.3f, "0.3"}, {5.0f, "5.0"}, {-1.5f, "-1.5"}, {0.0f, "0.0"},
                            {1e20f, "1e20"}, {1.5e-7f, "1.5e-7"}, {0.0001f, "0.0001"}, {123456.7f, "123456.7"}};
  for (const auto& c : f32_cases) EXPECT_EQ(format_f32(c.f), c.text);
  EXPECT_EQ(format_f64(0.30000001192092896), "0.30000001192092896");
  // The switch to an exponent lies between 1e15 and 1e16; display_f64 writes even 1e20 in full.
  EXPECT_EQ(format_f64(1e16), "1e16");
  EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
  EXPECT_EQ(display_f64(1e20), "100000000000000000000.0");

  ordered_json record = ordered_json::object();
  record["a"] = f32_for_text(0.3f);
  // JSON has no infinity or NaN, so both become null.
  record["b"] = f32_for_text(std::numeric_limits<float>::infinity());
  record["c"] = f32_for_text(3.0f);
  record["d"] = ordered_json::array();
  record["e"] = "tab\there \xc3\xa9 \x01";
  EXPECT_EQ(dump(record), "{\"a\":0.3,\"b\":null,\"c\":3.0,\"d\":[],\"e\":\"tab\\there \xc3\xa9 \\u0001\"}");
  // Meant for values, not text: the float is widened exactly, and its error shows as
  // 0.30000001192092896, where the version for text prints 0.3.
  EXPECT_EQ(f32_for_value(0.3f).get<double>(), 0.30000001192092896);
  EXPECT_TRUE(f32_for_value(std::nanf("")).is_null());

  ordered_json nested = {{"list", {1, 2}}, {"empty", ordered_json::object()}};
  // Empty containers stay on one line even when indenting.
  EXPECT_EQ(dump(nested, 2), "{\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {}\n}");
}

TEST(StrictJson, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short and
  // a continuation byte without a start.
  for (std::string_view bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "\x80"}) {
    EXPECT_FALSE(is_valid_utf8(bad));
    // Behind and inside runs of ASCII of every length around the eight-byte steps.
    for (std::size_t before = 0; before < 18; ++before) {
      const std::string ascii(before, 'a');
      EXPECT_FALSE(is_valid_utf8(ascii + std::string(bad))) << before;
      EXPECT_FALSE(is_valid_utf8(ascii + std::string(bad) + std::string(11, 'b'))) << before;
      EXPECT_TRUE(is_valid_utf8(ascii + "\xe2\x82\xac" + std::string(11, 'b'))) << before;
    }
  }
}

}  // namespace
}  // namespace fenlo::strict_json
