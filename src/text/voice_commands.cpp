/*
 * Turns spoken punctuation and editing phrases in a transcript into text. `apply_voice_commands`
 * splits the transcript into words, looks for the longest phrase of the language's table at each
 * position and hands either the command or the plain word to a `Writer`. The writer builds the
 * output from left to right and decides spacing and capitals from what it has written so far, so
 * the order of calls is the order of the text.
 */
#include "text/voice_commands.hpp"

#include <cstdint>
#include <initializer_list>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "text/white_space.hpp"

namespace fenlo::text {
namespace {

using Kind = VoiceCommandKind;

struct Row {
  const char* phrase;
  Kind kind;
  const char* text;
};

// `emplace` keeps the first entry of a repeated phrase, so a later row with the same phrase has no
// effect.
PhraseTable build(std::initializer_list<Row> rows) {
  PhraseTable table;
  for (const auto& row : rows) {
    VoiceCommand command{row.kind, row.text, row.kind == Kind::Backspace ? 1u : 0u};
    table.emplace(row.phrase, std::move(command));
  }
  return table;
}

// The dashes bring their own spaces: `symbol` trims the spaces before them and adds none after, so
// "hello dash world" gives "hello – world".
constexpr const char* kEnDash = " \u2013 ";
constexpr const char* kEmDash = " \u2014 ";

// Converts through UTF-16 with ICU's root locale: the full, locale-independent mappings.
template <typename Convert>
std::string map_case(std::string_view utf8, Convert convert) {
  // Runs in three steps: UTF-8 to UTF-16, the mapping, and back to UTF-8. If a step fails, the
  // text comes back unchanged.
  UErrorCode status = U_ZERO_ERROR;
  int32_t length16 = 0;
  u_strFromUTF8WithSub(nullptr, 0, &length16, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr,
                       &status);
  // The first call has no buffer and only measures, which ICU reports as a buffer overflow. ICU
  // functions return at once when handed a failed status, so it must be reset before the real
  // conversion.
  status = U_ZERO_ERROR;
  std::u16string source(static_cast<std::size_t>(length16), u'\0');
  u_strFromUTF8WithSub(source.data(), length16, nullptr, utf8.data(), static_cast<int32_t>(utf8.size()), 0xFFFD,
                       nullptr, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  // Case mapping can lengthen a text: "ß" upper-cases to "SS", and some characters become three.
  // The extra 4 keeps the buffer non-empty for empty input.
  std::u16string mapped(source.size() * 3 + 4, u'\0');
  status = U_ZERO_ERROR;
  const int32_t mapped_length =
      convert(mapped.data(), static_cast<int32_t>(mapped.size()), source.data(), length16, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  mapped.resize(static_cast<std::size_t>(mapped_length));
  // One UTF-16 unit needs at most three bytes in UTF-8; a surrogate pair needs four for its two
  // units.
  std::string out(mapped.size() * 3 + 1, '\0');
  int32_t length8 = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length8, mapped.data(), mapped_length, &status);
  if (U_FAILURE(status)) return std::string(utf8);
  out.resize(static_cast<std::size_t>(length8));
  return out;
}

std::string to_lower(std::string_view text) {
  return map_case(text, [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
    return u_strToLower(dest, cap, src, len, "", st);
  });
}

std::string to_upper(std::string_view text) {
  return map_case(text, [](UChar* dest, int32_t cap, const UChar* src, int32_t len, UErrorCode* st) {
    return u_strToUpper(dest, cap, src, len, "", st);
  });
}

// Length in bytes of the first code point (an ill-formed byte counts as one).
std::size_t first_char_length(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  int32_t i = 0;
  UChar32 c = 0;
  // The macro reads a byte before it compares with the length, so `s` must not be empty. The words
  // from `split_white_space` meet this.
  U8_NEXT(p, i, static_cast<int32_t>(s.size()), c);
  (void)c;
  return static_cast<std::size_t>(i);
}

// The last code point and where it starts; ill-formed bytes come back as a negative value.
std::pair<UChar32, std::size_t> last_char(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  auto i = static_cast<int32_t>(s.size());
  UChar32 c = 0;
  // Steps back from the end and reads at least one byte, so callers must rule out an empty string
  // first.
  U8_PREV(p, 0, i, c);
  return {c, static_cast<std::size_t>(i)};
}

bool ends_with_white_space(std::string_view s) {
  if (s.empty()) return false;
  const UChar32 c = last_char(s).first;
  // A negative value marks ill-formed bytes and must be sorted out before the cast, which would
  // turn it into a huge code point.
  return c >= 0 && is_white_space(static_cast<char32_t>(c));
}

// Removes plain spaces only, so a line break or tab written earlier survives when a punctuation
// mark follows it.
void trim_trailing_spaces(std::string& out) {
  while (!out.empty() && out.back() == ' ') out.pop_back();
}

// Cuts at the start of the last code point, so "å" loses both of its bytes and the output stays
// valid UTF-8.
void pop_char(std::string& out) { out.resize(last_char(out).second); }

// Drops trailing white space, then the word before it, and leaves the space ahead of that word:
// "one two " becomes "one ". `literal` then sees white space and adds none.
void remove_last_word(std::string& out) {
  while (ends_with_white_space(out)) pop_char(out);
  while (!out.empty() && !ends_with_white_space(out)) pop_char(out);
}

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> options) {
  for (auto o : options) {
    if (text == o) return true;
  }
  return false;
}

// Holds the output so far and whether the next plain word gets a capital. Plain words add their
// space in front, if one is missing, while marks usually add theirs behind, so both sides check
// what is already there.
class Writer {
 public:
  void literal(std::string_view word) {
    // No space at the very start, after white space or after an opening bracket: "(" and then "hi"
    // gives "(hi".
    if (!out_.empty() && !ends_with_white_space(out_) && !is_one_of(out_.substr(out_.size() - 1), {"(", "[", "{"})) {
      out_ += ' ';
    }
    if (capitalize_next_) {
      const std::size_t first = first_char_length(word);
      // Only the first character is upper-cased and the rest of the word is kept as dictated. The
      // flag is cleared here and nowhere else, so it outlasts commands in between: "period new
      // line hello" gives ".\nHello".
      out_ += to_upper(word.substr(0, first));
      out_ += word.substr(first);
      capitalize_next_ = false;
    } else {
      out_ += word;
    }
  }

  void apply(const VoiceCommand& command, bool at_end) {
    switch (command.kind) {
      case Kind::Symbol:
        symbol(command.text, at_end);
        break;
      case Kind::SentenceEnd:
        // Takes back the space an earlier mark left behind, so the new mark or line break joins
        // the text directly.
        trim_trailing_spaces(out_);
        out_ += command.text;
        capitalize_next_ = true;
        // A line break already separates the words, and at the end of the transcript a space would
        // be left hanging.
        if (!at_end && (command.text.empty() || command.text.back() != '\n')) out_ += ' ';
        break;
      case Kind::DeleteWord:
        remove_last_word(out_);
        break;
      case Kind::Backspace:
        // Stops once the output is empty, because `pop_char` needs a character to remove.
        for (std::size_t i = 0; i < command.count && !out_.empty(); ++i) pop_char(out_);
        break;
    }
  }

  // Moves the output out, so it must be the last call on a writer.
  std::string take() { return std::move(out_); }

 private:
  void symbol(const std::string& text, bool at_end) {
    // Opening brackets are spaced the other way round: a space before them and none after.
    if (is_one_of(text, {"(", "[", "{"})) {
      if (!out_.empty() && !ends_with_white_space(out_)) out_ += ' ';
      out_ += text;
      return;
    }
    trim_trailing_spaces(out_);
    out_ += text;
    if (at_end) return;
    // A text that already ends in white space, such as a dash or the tab, gets no second space.
    if (is_one_of(text, {")", "]", "}"}) || text.empty() || !ends_with_white_space(text)) out_ += ' ';
  }

  std::string out_;
  bool capitalize_next_ = false;
};

}  // namespace

// Phrases must be lower-case with single spaces, as the lookup builds them, and at most four words
// long. The kind matters as much as the text: a `SentenceEnd` makes the next word start with a
// capital, while a `Symbol` such as the colon does not.
PhraseTable english_voice_commands() {
  return build({
      {"period", Kind::SentenceEnd, "."},
      {"full stop", Kind::SentenceEnd, "."},
      {"comma", Kind::Symbol, ","},
      {"question mark", Kind::SentenceEnd, "?"},
      {"exclamation mark", Kind::SentenceEnd, "!"},
      {"exclamation point", Kind::SentenceEnd, "!"},
      {"colon", Kind::Symbol, ":"},
      {"semicolon", Kind::Symbol, ";"},
      {"hyphen", Kind::Symbol, "-"},
      {"dash", Kind::Symbol, kEnDash},
      {"em dash", Kind::Symbol, kEmDash},
      {"slash", Kind::Symbol, "/"},
      {"backslash", Kind::Symbol, "\\"},
      {"ampersand", Kind::Symbol, "&"},
      {"percent", Kind::Symbol, "%"},
      {"percent sign", Kind::Symbol, "%"},
      {"hashtag", Kind::Symbol, "#"},
      {"hash", Kind::Symbol, "#"},
      {"at sign", Kind::Symbol, "@"},
      {"at symbol", Kind::Symbol, "@"},
      {"asterisk", Kind::Symbol, "*"},
      {"star", Kind::Symbol, "*"},
      {"underscore", Kind::Symbol, "_"},
      {"tilde", Kind::Symbol, "~"},
      {"plus sign", Kind::Symbol, "+"},
      {"plus", Kind::Symbol, "+"},
      {"equals", Kind::Symbol, "="},
      {"equals sign", Kind::Symbol, "="},
      {"less than", Kind::Symbol, "<"},
      {"greater than", Kind::Symbol, ">"},
      {"pipe", Kind::Symbol, "|"},
      {"quote", Kind::Symbol, "\""},
      {"quotation mark", Kind::Symbol, "\""},
      {"apostrophe", Kind::Symbol, "'"},
      {"open paren", Kind::Symbol, "("},
      {"close paren", Kind::Symbol, ")"},
      {"left paren", Kind::Symbol, "("},
      {"right paren", Kind::Symbol, ")"},
      {"open bracket", Kind::Symbol, "["},
      {"close bracket", Kind::Symbol, "]"},
      {"open brace", Kind::Symbol, "{"},
      {"close brace", Kind::Symbol, "}"},
      {"new line", Kind::SentenceEnd, "\n"},
      {"newline", Kind::SentenceEnd, "\n"},
      {"line break", Kind::SentenceEnd, "\n"},
      {"new paragraph", Kind::SentenceEnd, "\n\n"},
      {"paragraph", Kind::SentenceEnd, "\n\n"},
      {"tab", Kind::Symbol, "\t"},
      {"delete", Kind::DeleteWord, ""},
      {"backspace", Kind::Backspace, ""},
      {"scratch that", Kind::DeleteWord, ""},
      {"ellipsis", Kind::Symbol, "..."},
      {"dot dot dot", Kind::Symbol, "..."},
  });
}

// Keys are compared byte for byte and nothing is normalised, so "å", "ä" and "ö" match only when
// the transcript encodes them the same way as the keys here.
PhraseTable swedish_voice_commands() {
  return build({
      {"punkt", Kind::SentenceEnd, "."},
      {"komma", Kind::Symbol, ","},
      {"frågetecken", Kind::SentenceEnd, "?"},
      {"utropstecken", Kind::SentenceEnd, "!"},
      {"kolon", Kind::Symbol, ":"},
      {"semikolon", Kind::Symbol, ";"},
      {"bindestreck", Kind::Symbol, "-"},
      {"tankstreck", Kind::Symbol, kEnDash},
      {"snedstreck", Kind::Symbol, "/"},
      {"omvänt snedstreck", Kind::Symbol, "\\"},
      {"et-tecken", Kind::Symbol, "&"},
      {"och-tecken", Kind::Symbol, "&"},
      {"procent", Kind::Symbol, "%"},
      {"procenttecken", Kind::Symbol, "%"},
      {"hashtag", Kind::Symbol, "#"},
      {"snabel-a", Kind::Symbol, "@"},
      {"at-tecken", Kind::Symbol, "@"},
      {"asterisk", Kind::Symbol, "*"},
      {"stjärna", Kind::Symbol, "*"},
      {"underscore", Kind::Symbol, "_"},
      {"understreck", Kind::Symbol, "_"},
      {"tilde", Kind::Symbol, "~"},
      {"plusstecken", Kind::Symbol, "+"},
      {"plus", Kind::Symbol, "+"},
      {"likhetstecken", Kind::Symbol, "="},
      {"lika med", Kind::Symbol, "="},
      {"mindre än", Kind::Symbol, "<"},
      {"större än", Kind::Symbol, ">"},
      {"pipe", Kind::Symbol, "|"},
      {"citattecken", Kind::Symbol, "\""},
      {"citat", Kind::Symbol, "\""},
      {"apostrof", Kind::Symbol, "'"},
      {"vänster parentes", Kind::Symbol, "("},
      {"höger parentes", Kind::Symbol, ")"},
      {"vänster hakparentes", Kind::Symbol, "["},
      {"höger hakparentes", Kind::Symbol, "]"},
      {"vänster klammer", Kind::Symbol, "{"},
      {"höger klammer", Kind::Symbol, "}"},
      {"ny rad", Kind::SentenceEnd, "\n"},
      {"nyrad", Kind::SentenceEnd, "\n"},
      {"radbrytning", Kind::SentenceEnd, "\n"},
      {"ny paragraf", Kind::SentenceEnd, "\n\n"},
      {"nytt stycke", Kind::SentenceEnd, "\n\n"},
      {"stycke", Kind::SentenceEnd, "\n\n"},
      {"tabb", Kind::Symbol, "\t"},
      {"tab", Kind::Symbol, "\t"},
      {"ta bort", Kind::DeleteWord, ""},
      {"radera", Kind::DeleteWord, ""},
      {"backsteg", Kind::Backspace, ""},
      {"ellips", Kind::Symbol, "..."},
      {"tre punkter", Kind::Symbol, "..."},
  });
}

std::string apply_voice_commands(std::string_view text, std::string_view language) {
  const PhraseTable table = language == "en" ? english_voice_commands() : swedish_voice_commands();
  const std::vector<std::string_view> words = split_white_space(text);
  // A blank text is returned with its white space intact. In other texts the original white space
  // is lost, since the writer puts in its own: "a  b" becomes "a b".
  if (words.empty()) return std::string(text);

  Writer writer;
  // Counts the words that a matched phrase has already used up: after "full stop" it is 1, and the
  // next word is passed over.
  std::size_t skip = 0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (skip > 0) {
      --skip;
      continue;
    }
    bool hit = false;
    // Longer phrases are tried first, so "percent sign" is taken whole and "percent" does not
    // leave a stray "sign".
    for (std::size_t n = 4; n >= 1 && !hit; --n) {
      if (i + n > words.size()) continue;
      std::string phrase(words[i]);
      for (std::size_t k = 1; k < n; ++k) {
        phrase += ' ';
        phrase += words[i + k];
      }
      // Lower-casing lets "Full Stop" match. The words are otherwise compared as they stand, so
      // "comma," with a comma attached stays a plain word.
      auto found = table.find(to_lower(phrase));
      if (found == table.end()) continue;
      // The second argument is true when the phrase takes in the last word, which keeps the writer
      // from adding a trailing space.
      writer.apply(found->second, i + n == words.size());
      skip = n - 1;
      hit = true;
    }
    if (!hit) writer.literal(words[i]);
  }
  return writer.take();
}

}  // namespace fenlo::text
