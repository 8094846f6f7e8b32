/*
 * Turns JSON text into a tree of Value nodes that remember where they stood, reads typed values
 * out of that tree with positioned errors, and writes JSON back as text. While parsing, nlohmann's
 * SAX parser pulls bytes through CountingIterator, which advances a shared Tracker; Builder copies
 * the Tracker's position into the nodes it makes. The tree keeps repeated keys: to_json refuses
 * them, read_fields refuses them for the fields it was given. Trees built by from_json carry no
 * text positions. The dump functions skip the tree and work on nlohmann values directly.
 */
#include "base/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>

#include <fmt/format.h>

namespace fenlo::strict_json {
namespace {

// Deepest nesting accepted, both by Builder while parsing and by from_json: 128 containers inside
// one another pass, the 129th is refused. This also bounds the recursion that later walks such a
// tree.
constexpr std::size_t kMaxDepth = 128;

// Follows the parser through the text one byte at a time, so every SAX event knows where it is.
struct Tracker {
  std::string_view text;
  std::size_t index = 0;
  std::size_t prev_index = 0;
  Position cur{1, 0};
  // The place before the last byte read. It has to be saved, since a newline resets the column and
  // the old one cannot be worked out from `cur`.
  Position prev{1, 0};
  // Set once the parser has asked for a byte beyond the text. From then on the last byte read
  // belongs to the token itself and is not a lookahead.
  bool hit_end = false;

  void consume() {
    prev = cur;
    prev_index = index;
    char c = text[index++];
    if (c == '\n') {
      ++cur.line;
      cur.column = 0;
    } else {
      ++cur.column;
    }
  }
};

// Copies share one Tracker, so the counts are right only while a single copy is advanced, once,
// through the text.
class CountingIterator {
 public:
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  using iterator_category = std::forward_iterator_tag;

  CountingIterator() = default;
  CountingIterator(Tracker* tracker, const char* p) : tracker_(tracker), p_(p) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    tracker_->consume();
    ++p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Comparing has a side effect: the parser compares with the end before it reads, so equality
  // means it wanted another byte and found none. The end iterator carries no tracker, hence the
  // choice of whichever side has one.
  bool operator==(const CountingIterator& other) const {
    bool same = p_ == other.p_;
    Tracker* t = tracker_ != nullptr ? tracker_ : other.tracker_;
    if (same && t != nullptr) t->hit_end = true;
    return same;
  }

 private:
  Tracker* tracker_ = nullptr;
  const char* p_ = nullptr;
};

// Builds the tree from SAX events, recording positions as the parser reaches them.
class Builder {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit Builder(Tracker& t) : t_(t) {}

  Value root;
  // Byte index just after the root value, where parse begins its check for trailing characters.
  std::size_t root_end_index = 0;
  // A finished error with its own position, for limits checked here instead of by the grammar. It
  // takes precedence over `syntax_message`, and a number out of range can set both this and
  // `syntax_failed`.
  std::optional<Error> failure;
  std::string syntax_message;
  bool syntax_failed = false;

  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    Value* slot = add();
    slot->kind = Kind::Boolean;
    slot->boolean = v;
    return finish_scalar(slot, false);
  }
  bool number_integer(number_integer_t v) {
    Value* slot = add();
    // Non-negative numbers are stored as Unsigned whichever event brought them, so Kind::Integer
    // means a negative number. read_integer relies on this when it refuses Integer for unsigned
    // types.
    if (v >= 0) {
      slot->kind = Kind::Unsigned;
      slot->unsigned_integer = static_cast<std::uint64_t>(v);
    } else {
      slot->kind = Kind::Integer;
      slot->integer = v;
    }
    return finish_scalar(slot, true);
  }
  bool number_unsigned(number_unsigned_t v) {
    Value* slot = add();
    slot->kind = Kind::Unsigned;
    slot->unsigned_integer = v;
    return finish_scalar(slot, true);
  }
  bool number_float(number_float_t v, const string_t&) {
    Value* slot = add();
    slot->kind = Kind::Float;
    slot->number = v;
    // The slot is finished before the range check because the error reports slot->end.
    bool ok = finish_scalar(slot, true);
    if (!std::isfinite(v)) {
      failure = Error{"number out of range", slot->end};
      return false;
    }
    return ok;
  }
  bool string(string_t& v) {
    Value* slot = add();
    slot->kind = Kind::String;
    slot->string = std::move(v);
    return finish_scalar(slot, false);
  }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Kind::Object); }
  bool key(string_t& k) {
    // The member goes in now and its value follows through add(), so items[i] belongs to
    // members[i]. Between the two events the object has one member more than items. The closing
    // quote was the last byte read, so `cur` is the end of the key.
    stack_.back()->members.push_back(Member{std::move(k), t_.cur});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Returning false stops the parser, so the open containers stay on the stack for
    // syntax_error_text and parse_prefix to look at.
    syntax_failed = true;
    if (ex.id == 406) {
      // A number too large for a double: it ended where its lookahead byte began.
      failure = Error{"number out of range", t_.hit_end ? t_.cur : t_.prev};
      return false;
    }
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: <text>; last read: '...'"
    auto colon = what.find(": ");
    std::string text = colon == std::string::npos ? what : what.substr(colon + 2);
    // The bytes read are left out: they may be anything, invalid UTF-8 included.
    if (auto last = text.find("; last read:"); last != std::string::npos) text.resize(last);
    syntax_message = std::move(text);
    return false;
  }

  const std::vector<Value*>& stack() const { return stack_; }

 private:
  // Makes the node for the next value: the root when nothing is open, otherwise a new last item of
  // the innermost open container. The pointer holds until that same container gets its next item.
  Value* add() {
    if (stack_.empty()) return &root;
    Value* parent = stack_.back();
    parent->items.emplace_back();
    return &parent->items.back();
  }
  bool scalar(Kind kind) {
    Value* slot = add();
    slot->kind = kind;
    return finish_scalar(slot, false);
  }
  // Records where a scalar ended. In "[12,3]" the 12 is reported after the comma was read: `cur`
  // is column 4 and `prev` column 3, so 12 ends at column 3. For a bare "12" the text ran out, no
  // extra byte was read, and `cur` (column 2) is right.
  bool finish_scalar(Value* slot, bool number) {
    // A number is only known to end once the byte after it was read (unless the text ended).
    bool lookahead = number && !t_.hit_end;
    slot->end = lookahead ? t_.prev : t_.cur;
    slot->start = slot->end;
    if (stack_.empty()) root_end_index = lookahead ? t_.prev_index : t_.index;
    return true;
  }
  bool open(Kind kind) {
    // Checked before the node is added: with 128 containers open, one more bracket fails,
    // positioned just after it.
    if (stack_.size() >= kMaxDepth) {
      failure = Error{"recursion limit exceeded", t_.cur};
      return false;
    }
    Value* slot = add();
    slot->kind = kind;
    // The bracket is the last byte read, so `prev` is the place right before it.
    slot->start = t_.prev;
    stack_.push_back(slot);
    return true;
  }
  bool close() {
    Value* done = stack_.back();
    stack_.pop_back();
    done->end = t_.cur;
    if (stack_.empty()) root_end_index = t_.index;
    return true;
  }

  Tracker& t_;
  // Open containers, outermost first. The pointers stay valid because a container's items grow
  // only while it is innermost, so no open child is moved by a reallocation. The first one points
  // at `root`, so the Builder must stay in place during a parse.
  std::vector<Value*> stack_;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Picks the message for a failed parse: text that broke off is named after what was still open, a
// comma right before a closing bracket gets its own wording, and anything else keeps the library's
// text.
std::string syntax_error_text(const Builder& b, const Tracker& t) {
  if (t.hit_end && t.index == t.text.size()) {
    // An unfinished string is known only from the wording of nlohmann's message; if that changes,
    // this case falls through to the ones below.
    if (b.syntax_message.find("missing closing quote") != std::string::npos) return "EOF while parsing a string";
    if (b.stack().empty()) return "EOF while parsing a value";
    return b.stack().back()->kind == Kind::Object ? "EOF while parsing an object" : "EOF while parsing a list";
  }
  if (t.index > 0) {
    char last = t.text[t.index - 1];
    if (last == ']' || last == '}') {
      // Walks back from the bracket over whitespace: in "[1, ]" it steps over the space and finds
      // the comma.
      std::size_t i = t.index - 1;
      while (i > 0 && is_json_space(t.text[i - 1])) --i;
      if (i > 0 && t.text[i - 1] == ',') return "trailing comma";
    }
  }
  return b.syntax_message;
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Doubled braces are literal ones for fmt; the inner pair takes the hex digits.
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Shortest round-trip digits and decimal exponent of a finite, non-zero magnitude.
struct Decimal {
  std::string digits;
  int exponent = 0;  // value = 0.d1d2d3... * 10^exponent, i.e. d1.d2... * 10^(exponent-1)
};

// Takes the digits from to_chars' scientific form: 125 gives "1.25e+02", so digits "125" and
// exponent 2 + 1 = 3. The value must be finite, since otherwise there is no exponent to find. F
// stays float for floats: widened to double first, 0.1f would need many more digits.
template <typename F>
Decimal shortest(F value) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c >= '0' && c <= '9') d.digits += c;
  }
  int exp10 = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.exponent = exp10 + 1;
  return d;
}

// The digits written out with a decimal point and no exponent: "0.00d", "d.dd" or "dd00.0".
void append_positional(std::string& out, const Decimal& d) {
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.exponent;
  // Three cases by where the point falls. Digits "5" with exponent -1 give "0.05"; "15" with
  // exponent 4 gives "1500.0"; "125" with exponent 2 gives "12.5".
  if (kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else if (kk >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(kk - n), '0');
    out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  }
}

// Writes a finite value with the fewest digits that read back as the same F. A fraction or an
// exponent is always present, so the text does not look like an integer. Zero is handled apart and
// keeps its sign: "-0.0".
template <typename F>
std::string format_shortest(F value, int max_plain) {
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  Decimal d = shortest(std::fabs(value));
  const int kk = d.exponent;
  // `kk` is one more than the scientific exponent. 1e-5 has kk -4 and is written "0.00001", while
  // 1e-6 has kk -5 and stays "1e-6". With max_plain 16, 1e15 (kk 16) is written out and 1e16
  // becomes "1e16".
  if (kk > -5 && kk <= max_plain) {
    append_positional(out, d);
  } else {
    out += d.digits[0];
    if (d.digits.size() > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += fmt::format("e{}", kk - 1);
  }
  return out;
}

// Appends `s` as a quoted JSON string. Valid text is escaped straight from the input; a repaired
// copy is built only when the check fails.
void escape_into(std::string& out, std::string_view s) {
  // Declared outside the branch because `s` is pointed at it and read until the end of the
  // function.
  std::string fixed;
  if (!is_valid_utf8(s)) {
    // Only valid UTF-8 is ever written: damaged bytes become U+FFFD.
    for (std::size_t i = 0; i < s.size();) {
      std::size_t len = 1;
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0xF0) len = 4;
      else if (c >= 0xE0) len = 3;
      else if (c >= 0xC0) len = 2;
      // A sequence is kept only if it is complete and valid by itself; otherwise one byte is
      // replaced and the scan resumes at the next. A three-byte character cut to E2 82 thus
      // becomes two U+FFFD, and intact text after it survives.
      if (c >= 0x80 && (i + len > s.size() || !is_valid_utf8(s.substr(i, len)))) {
        fixed += "\xEF\xBF\xBD";
        ++i;
      } else {
        fixed.append(s.substr(i, len));
        i += len;
      }
    }
    s = fixed;
  }
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// Appends `v` recursively. A negative indent gives compact text with no spaces; zero or more puts
// each item on its own line, `indent * level` spaces in. Empty lists and maps stay "[]" and "{}"
// in both styles. Keys come in the container's own order: insertion order for ordered_json, sorted
// for nlohmann::json.
template <typename J>
void dump_into(std::string& out, const J& v, int indent, int level) {
  auto newline = [&](int lvl) {
    out += '\n';
    // Must not run with a negative indent, which would turn into a huge count; every call is
    // guarded for that.
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case nlohmann::json::value_t::number_float: {
      double d = v.template get<double>();
      // JSON has no spelling for infinity or NaN, and format_f64 needs a finite value.
      out += std::isfinite(d) ? format_f64(d) : "null";
      return;
    }
    case nlohmann::json::value_t::string:
      escape_into(out, v.template get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::array: {
      out += '[';
      if (v.empty()) {
        out += ']';
        return;
      }
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        dump_into(out, item, indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      out += '{';
      if (v.empty()) {
        out += '}';
        return;
      }
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent >= 0) newline(level + 1);
        escape_into(out, it.key());
        out += indent >= 0 ? ": " : ":";
        dump_into(out, it.value(), indent, level + 1);
      }
      if (indent >= 0) newline(level);
      out += '}';
      return;
    }
  }
}

// Copies a nlohmann value into a tree, with the same split as Builder: Unsigned for zero and up,
// Integer for negatives. It recurses once per level, so from_json checks the depth first.
template <typename J>
Value from_json_impl(const J& j, std::size_t depth) {
  Value v;
  switch (j.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
    case nlohmann::json::value_t::binary:
      v.kind = Kind::Null;
      break;
    case nlohmann::json::value_t::boolean:
      v.kind = Kind::Boolean;
      v.boolean = j.template get<bool>();
      break;
    case nlohmann::json::value_t::number_integer: {
      auto i = j.template get<std::int64_t>();
      if (i >= 0) {
        v.kind = Kind::Unsigned;
        v.unsigned_integer = static_cast<std::uint64_t>(i);
      } else {
        v.kind = Kind::Integer;
        v.integer = i;
      }
      break;
    }
    case nlohmann::json::value_t::number_unsigned:
      v.kind = Kind::Unsigned;
      v.unsigned_integer = j.template get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      v.kind = Kind::Float;
      v.number = j.template get<double>();
      break;
    case nlohmann::json::value_t::string:
      v.kind = Kind::String;
      v.string = j.template get<std::string>();
      break;
    case nlohmann::json::value_t::array:
      v.kind = Kind::Array;
      for (const auto& item : j) v.items.push_back(from_json_impl(item, depth + 1));
      break;
    case nlohmann::json::value_t::object:
      v.kind = Kind::Object;
      for (auto it = j.begin(); it != j.end(); ++it) {
        v.members.push_back(Member{it.key(), {}});
        v.items.push_back(from_json_impl(it.value(), depth + 1));
      }
      break;
  }
  return v;
}

}  // namespace

// The last of several equal keys wins: for {"a":1,"a":2} this finds 2. Null when the key is absent
// or the value is not an object. The pointer leads into this tree and is good only as long as the
// tree is unchanged.
const Value* Value::find(std::string_view key) const {
  const Value* found = nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (members[i].key == key) found = &items[i];
  }
  return found;
}

std::string Error::text() const {
  if (position.line == 0) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

// Returns the part of the tree built before a syntax error. Nothing is returned when a value was
// read completely or when a limit (depth, number range) stopped the parse.
std::optional<Value> parse_prefix(std::string_view text) {
  Tracker tracker;
  tracker.text = text;
  Builder builder(tracker);
  CountingIterator first(&tracker, text.data());
  CountingIterator last(nullptr, text.data() + text.size());
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/false, /*ignore_comments=*/false);
  if (ok || builder.failure || !builder.syntax_failed) return std::nullopt;
  // An object still open may end in a key whose value never came. The key stays, with null in
  // place of its value: a streaming reader meets a repeated key before it reads the value, so a
  // key given twice is reported even when the text breaks off right after it.
  for (Value* open : builder.stack()) {
    // Restores one item per member, which find and read_fields depend on when they index `items`
    // by member.
    while (open->members.size() > open->items.size()) {
      Value placeholder;
      placeholder.start = placeholder.end = open->members[open->items.size()].key_end;
      open->items.push_back(std::move(placeholder));
    }
  }
  return std::move(builder.root);
}

// Parses exactly one value. The parser runs non-strict, so it stops after the root, and the rest
// is checked below with a message and position of our own.
Read<Value> parse(std::string_view text) {
  Tracker tracker;
  tracker.text = text;
  Builder builder(tracker);
  CountingIterator first(&tracker, text.data());
  CountingIterator last(nullptr, text.data() + text.size());
  bool ok = nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                      /*strict=*/false, /*ignore_comments=*/false);
  // Checked first: a limit also makes the parser report failure, but its message is already
  // complete and positioned.
  if (builder.failure) return std::unexpected(*builder.failure);
  if (!ok || builder.syntax_failed) return error(syntax_error_text(builder, tracker), tracker.cur);
  // Only whitespace may follow the value.
  Position pos = builder.root.end;
  for (std::size_t i = builder.root_end_index; i < text.size(); ++i) {
    char c = text[i];
    // Errors point just after the offending byte, hence the added column. In "1 x" the root ends
    // at column 1, the space moves to 2, and x is reported at column 3.
    if (!is_json_space(c)) return error("trailing characters", Position{pos.line, pos.column + 1});
    if (c == '\n') {
      ++pos.line;
      pos.column = 0;
    } else {
      ++pos.column;
    }
  }
  return std::move(builder.root);
}

template <typename J>
bool within_depth_impl(const J& json, std::size_t limit) {
  // Iterative, so that measuring a value nested far too deep cannot itself exhaust the stack.
  std::vector<std::pair<const J*, std::size_t>> pending{{&json, 1}};
  while (!pending.empty()) {
    auto [value, depth] = pending.back();
    pending.pop_back();
    if (!value->is_structured()) continue;
    // Only lists and maps count, the outermost as depth 1: [[1]] has depth 2, and a plain scalar
    // passes even a limit of 0.
    if (depth > limit) return false;
    for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
  }
  return true;
}

bool within_depth(const nlohmann::json& json, std::size_t limit) { return within_depth_impl(json, limit); }
bool within_depth(const ordered_json& json, std::size_t limit) { return within_depth_impl(json, limit); }

Read<Value> from_json(const nlohmann::json& json) {
  // Must come before the conversion, which recurses and has no limit of its own.
  if (!within_depth(json, kMaxDepth)) return error("recursion limit exceeded");
  return from_json_impl(json, 0);
}
Read<Value> from_json(const ordered_json& json) {
  if (!within_depth(json, kMaxDepth)) return error("recursion limit exceeded");
  return from_json_impl(json, 0);
}

// Converts a tree to an insertion-ordered value. The first repeated key in a map, at any level,
// fails the whole conversion; errors from nested values are passed up unchanged.
Read<ordered_json> to_json(const Value& value) {
  switch (value.kind) {
    case Kind::Null: return ordered_json(nullptr);
    case Kind::Boolean: return ordered_json(value.boolean);
    case Kind::Integer: return ordered_json(value.integer);
    case Kind::Unsigned: return ordered_json(value.unsigned_integer);
    case Kind::Float: return ordered_json(value.number);
    case Kind::String: return ordered_json(value.string);
    case Kind::Array: {
      ordered_json out = ordered_json::array();
      for (const auto& item : value.items) {
        auto j = to_json(item);
        if (!j) return j;
        out.push_back(std::move(*j));
      }
      return out;
    }
    case Kind::Object: {
      ordered_json out = ordered_json::object();
      for (std::size_t i = 0; i < value.members.size(); ++i) {
        const Member& m = value.members[i];
        // Tested before the value is converted, so the repeated key is reported ahead of any error
        // inside its value. Without it the assignment below would silently overwrite the first
        // value.
        if (out.contains(m.key)) return std::unexpected(duplicate_field(m, m.key));
        auto j = to_json(value.items[i]);
        if (!j) return j;
        out[m.key] = std::move(*j);
      }
      return out;
    }
  }
  return ordered_json(nullptr);
}

Read<ordered_json> parse_to_json(std::string_view text) {
  auto tree = parse(text);
  if (!tree) return std::unexpected(tree.error());
  return to_json(*tree);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return v.boolean ? "boolean `true`" : "boolean `false`";
    case Kind::Integer: return fmt::format("integer `{}`", v.integer);
    case Kind::Unsigned: return fmt::format("integer `{}`", v.unsigned_integer);
    case Kind::Float: return fmt::format("floating point `{}`", display_f64(v.number));
    case Kind::String: return "string " + debug_quote(v.string);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "null";
}

Error invalid_type(const Value& found, std::string_view expected) {
  // A streaming reader notices a list or map at its opening bracket, anything else once read.
  Position at = (found.kind == Kind::Array || found.kind == Kind::Object) ? found.start : found.end;
  return Error{fmt::format("invalid type: {}, expected {}", describe(found), expected), at};
}

Error invalid_value(const Value& found, std::string_view expected) {
  return Error{fmt::format("invalid value: {}, expected {}", describe(found), expected), found.end};
}

// Points after the object's closing bracket, the earliest place where the field is known to be
// absent.
Error missing_field(const Value& object, std::string_view field) {
  return Error{fmt::format("missing field `{}`", field), object.end};
}

Error duplicate_field(const Member& member, std::string_view field) {
  return Error{fmt::format("duplicate field `{}`", field), member.key_end};
}

Error invalid_length(std::size_t length, std::string_view expected, Position at) {
  return Error{fmt::format("invalid length {}, expected {}", length, expected), at};
}

// `found` must be a string, as its text is quoted in the message. The wording depends on the
// number of variants: none, one, two joined by "or", or a comma-separated list.
Error unknown_variant(const Value& found, std::span<const std::string_view> variants) {
  std::string expected;
  if (variants.empty()) {
    expected = "there are no variants";
  } else if (variants.size() == 1) {
    expected = fmt::format("expected `{}`", variants[0]);
  } else if (variants.size() == 2) {
    expected = fmt::format("expected `{}` or `{}`", variants[0], variants[1]);
  } else {
    expected = "expected one of ";
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (i > 0) expected += ", ";
      expected += fmt::format("`{}`", variants[i]);
    }
  }
  return Error{fmt::format("unknown variant `{}`, {}", found.string, expected), found.end};
}

Read<bool> read_bool(const Value& v) {
  if (v.kind != Kind::Boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

Read<std::string> read_string(const Value& v) {
  if (v.kind != Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.string;
}

namespace {
// Reads an integer that fits T. A whole number out of range is an invalid value: 4294967296 read
// as u32 gives "invalid value: integer `4294967296`, expected u32". Any other kind, 1.0 included,
// is an invalid type; nothing is rounded or wrapped.
template <typename T>
Read<T> read_integer(const Value& v, std::string_view name) {
  if (v.kind == Kind::Unsigned) {
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return std::unexpected(invalid_value(v, name));
    }
    return static_cast<T>(v.unsigned_integer);
  }
  if (v.kind == Kind::Integer) {
    // Integer holds negatives only, so no unsigned type can take it.
    if constexpr (std::is_unsigned_v<T>) {
      return std::unexpected(invalid_value(v, name));
    } else {
      if (v.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
        return std::unexpected(invalid_value(v, name));
      }
      return static_cast<T>(v.integer);
    }
  }
  return std::unexpected(invalid_type(v, name));
}
}  // namespace

Read<std::uint32_t> read_u32(const Value& v) { return read_integer<std::uint32_t>(v, "u32"); }
Read<std::uint64_t> read_u64(const Value& v) { return read_integer<std::uint64_t>(v, "u64"); }
Read<std::int64_t> read_i64(const Value& v) { return read_integer<std::int64_t>(v, "i64"); }
Read<std::int32_t> read_i32(const Value& v) { return read_integer<std::int32_t>(v, "i32"); }

namespace {

// Whole numbers are accepted too, so 3 reads as 3.0; those with more digits than F can hold are
// rounded.
template <typename F>
Read<F> read_floating(const Value& v, std::string_view name) {
  switch (v.kind) {
    case Kind::Float: return static_cast<F>(v.number);
    case Kind::Unsigned: return static_cast<F>(v.unsigned_integer);
    case Kind::Integer: return static_cast<F>(v.integer);
    default: return std::unexpected(invalid_type(v, name));
  }
}

}  // namespace

Read<double> read_f64(const Value& v) { return read_floating<double>(v, "f64"); }
Read<float> read_f32(const Value& v) { return read_floating<float>(v, "f32"); }

// Hands each known field to `on_field` in document order and returns a flag per entry of `fields`,
// from which the caller can tell what was missing. It stops at the first error, by which time
// earlier fields have already been handed over.
Read<std::vector<bool>> read_fields(const Value& object, std::span<const std::string_view> fields,
                                    const std::function<Read<void>(std::size_t, const Value&)>& on_field,
                                    std::span<const FieldAlias> aliases) {
  if (object.kind != Kind::Object) return std::unexpected(invalid_type(object, "a map"));
  std::vector<bool> seen(fields.size(), false);
  for (std::size_t i = 0; i < object.members.size(); ++i) {
    const Member& m = object.members[i];
    std::size_t field = fields.size();
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f] == m.key) {
        field = f;
        break;
      }
    }
    // Aliases are tried only when no proper name matched.
    if (field == fields.size()) {
      for (const auto& a : aliases) {
        if (a.key == m.key) field = a.field;
      }
    }
    // Unknown keys are skipped, even when repeated.
    if (field >= fields.size()) continue;
    // A field given by name and again by alias counts as a duplicate too, reported under its
    // proper name at the second key.
    if (seen[field]) return std::unexpected(duplicate_field(m, fields[field]));
    seen[field] = true;
    auto r = on_field(field, object.items[i]);
    if (!r) return std::unexpected(r.error());
  }
  return seen;
}

// The limits differ by type: 1e12 is the largest power of ten a float writes without an exponent,
// 1e15 for a double.
std::string format_f32(float value) { return format_shortest(value, 13); }
std::string format_f64(double value) { return format_shortest(value, 16); }

// Number text for error messages, without an exponent at any size: 1e20 is "1" with twenty zeros
// and ".0". NaN and infinities are answered first because `shortest` needs a finite value.
std::string display_f64(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string out;
  if (std::signbit(value)) out += '-';
  if (value == 0) return out + "0.0";
  append_positional(out, shortest(std::fabs(value)));
  return out;
}

// Widens through the float's shortest decimal text, so 0.1f becomes the double 0.1 and is dumped
// as 0.1. NaN and infinities become null.
ordered_json f32_for_text(float value) {
  if (!std::isfinite(value)) return nullptr;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  double d = 0;
  std::from_chars(buf, res.ptr, d);
  return d;
}

// Widens exactly, so 0.1f keeps its binary value and is dumped as 0.10000000149011612. Use
// f32_for_text where the short form is wanted.
ordered_json f32_for_value(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

ordered_json f64_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

std::string dump(const ordered_json& value, int indent) {
  std::string out;
  dump_into(out, value, indent, 0);
  return out;
}

std::string dump(const nlohmann::json& value, int indent) {
  std::string out;
  dump_into(out, value, indent, 0);
  return out;
}

// Accepts only complete, shortest-form sequences for code points up to U+10FFFF outside the
// surrogate range. Empty input is valid.
bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // Text is mostly ASCII: eight bytes at a time while none has its high bit set.
    while (n - i >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // One set high bit in any of the eight bytes ends the fast path, whatever the machine's byte
      // order. The bytes are then taken one character at a time, and the fast path is tried again
      // after each.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    // C0 and C1 could only begin overlong forms and F5 upwards only values past U+10FFFF, so they
    // are refused as lead bytes, as is a stray continuation byte.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Keeps the loop below inside the text when it ends in the middle of a character.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches what the lead byte alone cannot: E0 80 80 is an overlong zero, ED A0 80 is the
    // surrogate U+D800, and F4 90 80 80 is 0x110000, one past the last code point.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace fenlo::strict_json
