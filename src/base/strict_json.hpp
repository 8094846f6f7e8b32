// Strict JSON reading and exact JSON writing shared by every codec of local files and records.
//
// Reading keeps what a plain JSON value loses: whether a number was written as an integer, every
// member of an object in document order (a key given twice included, so a record reader can refuse
// it by name), and where each value ended in the text, so errors read
// "invalid type: string \"x\", expected a boolean at line 3 column 27".
// Writing formats floats as the shortest text that reads back to the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace fenlo::strict_json {

using ordered_json = nlohmann::ordered_json;

// A place in the text: `line` from 1, `column` counts the bytes consumed on that line (0 right
// after a line feed). Line 0 means "no position": the value did not come from text.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

struct Value;

struct Member {
  std::string key;
  Position key_end;  // just after the key's closing quote
};

// One parsed JSON value. Integers are `Unsigned` when not negative, `Integer` when negative;
// a number written with a fraction or an exponent, or too large for 64 bits, is `Float`.
struct Value {
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0.0;
  std::string string;
  // Array elements, or object member values (parallel to `members`, duplicates kept).
  std::vector<Value> items;
  std::vector<Member> members;
  Position start;  // just before the value's first character
  Position end;    // just after its last character

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
  // The member value of the last member named `key`, or null when absent.
  const Value* find(std::string_view key) const;
};

// A reading error: the message, and where reading stopped when the value came from text.
struct Error {
  std::string message;
  Position position;
  // "message at line L column C", or the bare message without a position.
  std::string text() const;
};

template <typename T>
using Read = std::expected<T, Error>;

inline std::unexpected<Error> error(std::string message, Position at = {}) {
  return std::unexpected<Error>(Error{std::move(message), at});
}

// Parses one strict JSON text: no comments, no trailing commas, whitespace only around the value
// ("trailing characters" otherwise), valid UTF-8 in strings, nesting at most 128 deep.
Read<Value> parse(std::string_view text);

// What a text that fails with a syntax error held before it (objects and lists still open end at
// their last complete element; a key whose value never came is kept with null as its value);
// nothing for a text that parses or fails otherwise.
std::optional<Value> parse_prefix(std::string_view text);

// Parses `text` and reads the tree with `read`, reporting errors in the order a streaming reader
// meets them: a key given twice before a syntax error is reported, not the syntax error.
template <typename F>
auto read_text(std::string_view text, F&& read) -> decltype(read(std::declval<const Value&>())) {
  auto tree = parse(text);
  if (tree) return read(*tree);
  if (auto before = parse_prefix(text)) {
    auto partial = read(*before);
    if (!partial && partial.error().message.starts_with("duplicate field")) return partial;
  }
  return std::unexpected(tree.error());
}

// The same tree from an in-memory JSON value; it carries no positions. A value nested deeper
// than `parse` accepts is refused with "recursion limit exceeded".
Read<Value> from_json(const nlohmann::json& json);
Read<Value> from_json(const ordered_json& json);

// Whether no array or object in `json` lies more than `limit` levels deep (the outermost one is
// level 1). Recursive walks of outside JSON (dump, conversions) check this first.
bool within_depth(const nlohmann::json& json, std::size_t limit = 128);
bool within_depth(const ordered_json& json, std::size_t limit = 128);

// Converts to a plain JSON value, refusing a key given twice with "duplicate field `{}`".
Read<ordered_json> to_json(const Value& value);

// Parses text straight into a plain JSON value (duplicate keys refused).
Read<ordered_json> parse_to_json(std::string_view text);

// ---- Error texts ---------------------------------------------------------------------------

// How the value found is named in error texts: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
// A text in the escaped, double-quoted form error texts and log lines show it in:
// "a\"b\n" with \0 and \u{1f} for other control bytes.
std::string debug_quote(std::string_view s);

std::string describe(const Value& value);

// "invalid type: {found}, expected {expected}", positioned where a streaming reader stops.
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: {found}, expected {expected}".
Error invalid_value(const Value& found, std::string_view expected);
// "missing field `{}`", at the end of the object.
Error missing_field(const Value& object, std::string_view field);
// "duplicate field `{}`", just after the repeated key.
Error duplicate_field(const Member& member, std::string_view field);
// "invalid length {}, expected {}".
Error invalid_length(std::size_t length, std::string_view expected, Position at);
// "unknown variant `{}`, expected one of `a`, `b`" (`expected` is the list of variants).
Error unknown_variant(const Value& found, std::span<const std::string_view> variants);

// ---- Typed reads (the expected-type words are those of the error texts) ---------------------

Read<bool> read_bool(const Value& v);                // "a boolean"
Read<std::string> read_string(const Value& v);       // "a string"
Read<std::uint32_t> read_u32(const Value& v);        // "u32"; fraction/exponent refused
Read<std::uint64_t> read_u64(const Value& v);        // "u64"
Read<std::int64_t> read_i64(const Value& v);         // "i64"
Read<std::int32_t> read_i32(const Value& v);         // "i32"
Read<float> read_f32(const Value& v);                // "f32"; integers accepted
Read<double> read_f64(const Value& v);               // "f64"; integers accepted

// Reads an optional field: null gives nothing, anything else goes through `read`.
template <typename T, typename F>
Read<std::optional<T>> read_optional(const Value& v, F&& read) {
  if (v.is_null()) return std::optional<T>{};
  auto r = read(v);
  if (!r) return std::unexpected(r.error());
  return std::optional<T>(std::move(*r));
}

// Walks an object's members in document order. `fields` are the record's keys; `on_field` is
// called with the field's index for every member naming one, and a field named twice fails with
// the duplicate-field text. Unknown keys are skipped. `alias_of` may map an extra key to a field.
struct FieldAlias {
  std::string_view key;
  std::size_t field;
};
Read<std::vector<bool>> read_fields(const Value& object, std::span<const std::string_view> fields,
                                    const std::function<Read<void>(std::size_t, const Value&)>& on_field,
                                    std::span<const FieldAlias> aliases = {});

// ---- Writing --------------------------------------------------------------------------------

// Shortest text that reads back as the same 32-bit / 64-bit float, ".0" after a whole number
// (3.0, 0.3, 1e20). Callers write non-finite values as null.
std::string format_f32(float value);
std::string format_f64(double value);
// The same number in plain positional notation, as error texts show it (100000000000000000000.0).
std::string display_f64(double value);

// JSON value for a 32-bit float in text output: the double nearest its shortest decimal text, so
// dump() writes 0.3 for 0.3f; null when not finite.
ordered_json f32_for_text(float value);
// JSON value for a 32-bit float in a value handed to other code: widened exactly (0.3f is
// 0.30000001192092896); null when not finite.
ordered_json f32_for_value(float value);
// JSON value of a double; null when not finite.
ordered_json f64_value(double value);

// Serializes: compact (no whitespace) when `indent` is negative, else members on their own lines
// indented by `indent` spaces per level with ": " after keys. Non-ASCII text is written as is;
// floats as format_f64; a non-finite float as null.
std::string dump(const ordered_json& value, int indent = -1);
std::string dump(const nlohmann::json& value, int indent = -1);

// ---- Text helpers ---------------------------------------------------------------------------

// Whether `bytes` is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace fenlo::strict_json
