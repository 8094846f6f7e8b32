/*
 * Runs a table of dictated texts through the voice command rewriting and compares each result byte
 * for byte, so a new behaviour needs only a new row. A second test then checks the English and
 * Swedish phrase tables directly, since the rows use only part of their phrases.
 */
#include <gtest/gtest.h>

#include "text/voice_commands.hpp"

namespace fenlo::text {
namespace {

// The views point at string literals, which live as long as the program, so the table can be
// constexpr.
struct Case {
  std::string_view language;
  std::string_view input;
  std::string_view output;
};

// A mark drops the space before it, and a sentence end leaves a capital pending that a following
// comma does not use up: "end period comma next" gives "end., Next". A delete takes the last word
// but keeps the space before it. Any language other than exactly "en" uses the Swedish phrases,
// which is why "en-US" turns "komma" into a comma and leaves "comma" alone.
constexpr Case kCases[] = {
    // Punctuation, case-insensitive phrases, capitalisation after a sentence end.
    {"en", "hello comma world period", "hello, world."},
    {"en", "hello Comma world PERIOD", "hello, world."},
    {"en", "hello period how are you question mark", "hello. How are you?"},
    {"en", "end period comma next", "end., Next"},
    {"en", "first new line second", "first\nSecond"},
    {"en", "first new paragraph second", "first\n\nSecond"},
    {"en", "new line hello", "\nHello"},
    {"en", "stop period \xc3\x9f" "ig", "stop. SSig"},  // full upper-case mapping of the first letter
    // Brackets and symbols.
    {"en", "say open paren hi close paren now", "say (hi) now"},
    {"en", "open paren open paren", "( ("},
    {"en", "a dash b", "a \u2013 b"},
    {"en", "a em dash b", "a \u2014 b"},
    {"en", "col tab x", "col\tx"},
    {"en", "wait dot dot dot what", "wait... what"},
    {"en", "five percent sign", "five%"},
    {"en", "five percent", "five%"},
    {"en", "a plus sign b plus c", "a+ b+ c"},
    {"en", "quote hello quote", "\" hello\""},
    {"en", "mail at sign example", "mail@ example"},
    // Editing.
    {"en", "hello world delete", "hello "},
    {"en", "hello delete delete world", "world"},
    {"en", "delete", ""},
    {"en", "hello world scratch that", "hello "},
    {"en", "hello backspace", "hell"},
    {"en", "backspace", ""},
    {"en", "h\xc3\xa9 backspace", "h"},  // one character, not one byte
    // No command: words re-joined by single spaces; blank texts unchanged.
    {"en", "Hello   world", "Hello world"},
    {"en", "line\none\u00a0two", "line one two"},
    {"en", "   ", "   "},
    {"en", "", ""},
    // Near misses stay literal.
    {"en", "Period.", "Period."},
    {"en", "comma,", "comma,"},
    {"en", "periods", "periods"},
    {"en", "full-stop", "full-stop"},
    // Language choice: "en" only, byte for byte.
    {"en", "punkt", "punkt"},
    {"sv", "punkt", "."},
    {"de", "punkt", "."},
    {"", "punkt", "."},
    {"EN", "period", "period"},
    {"en-US", "comma", "comma"},
    {"en-US", "a komma b", "a, b"},
    // Swedish phrases, hyphenated and non-ASCII ones included.
    {"sv", "hej världen ta bort", "hej "},
    {"sv", "höger backsteg", "höge"},
    {"sv", "namn snabel-a exempel", "namn@ exempel"},
    {"sv", "HÖGER PARENTES", ")"},
    {"sv", "hej komma du frågetecken ja", "hej, du? Ja"},
    {"sv", "a omvänt snedstreck b", "a\\ b"},
    {"sv", "vänster parentes x höger parentes", "(x)"},
    {"sv", "snabel a", "snabel a"},
};

TEST(VoiceCommands, RewritesByTable) {
  for (const auto& c : kCases) {
    // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
    EXPECT_EQ(apply_voice_commands(c.input, c.language), c.output)
        << "[" << c.language << "] " << c.input;
  }
}

TEST(VoiceCommands, TablesHoldEveryPhraseOnce) {
  const auto en = english_voice_commands();
  const auto sv = swedish_voice_commands();
  // A phrase entered twice would collapse into one key, so the exact count notices that as well as
  // a phrase added or lost. Change it together with the table.
  EXPECT_EQ(en.size(), 53u);
  EXPECT_EQ(sv.size(), 51u);
  EXPECT_FALSE(sv.contains("scratch that"));
  EXPECT_EQ(en.at("backspace"), (VoiceCommand{VoiceCommandKind::Backspace, "", 1}));
  EXPECT_EQ(sv.at("backsteg"), (VoiceCommand{VoiceCommandKind::Backspace, "", 1}));
}

}  // namespace
}  // namespace fenlo::text
