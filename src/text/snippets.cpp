/*
 * Replaces snippet triggers in a dictated text by their expansions and keeps the snippet list in
 * the settings tied to one account. `apply_snippets` is the matcher and works on a list it is
 * handed; the `Snippets` methods fetch, store or drop that list under the settings lock. The
 * uploaded flag and the account key stored beside the list decide who may use it and whether it
 * still has to be uploaded.
 */
#include "text/snippets.hpp"

#include <algorithm>
#include <cstdint>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "base/log.hpp"
#include "platform/text.hpp"

namespace fenlo::text {

namespace {

constexpr std::string_view kLogTarget = "fenlo_lib::settings";

// A text as characters with the byte offset of each, so the result can copy the original bytes.
struct Decoded {
  std::vector<char32_t> chars;
  std::vector<std::size_t> offsets;  // one more than chars: the end
};

// Character k covers the bytes from `offsets[k]` up to `offsets[k + 1]`: "é!" gives the offsets 0,
// 2 and 3. An ill-formed sequence becomes U+FFFD in `chars` for matching, while its offsets still
// point at the original bytes.
Decoded decode(std::string_view text) {
  Decoded out;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    out.offsets.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(s, i, length, c);
    out.chars.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  out.offsets.push_back(text.size());
  return out;
}

std::u32string to_u32(const icu::UnicodeString& s) {
  std::u32string out;
  for (std::int32_t i = 0; i < s.length();) {
    const UChar32 c = s.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    // A character outside the BMP takes two UTF-16 units, so a step of one would land inside a
    // surrogate pair.
    i += U16_LENGTH(c);
  }
  return out;
}

// Each character lower-cased by itself, without the context a whole text would give it.
std::u32string lower_alone(char32_t c) {
  icu::UnicodeString s(static_cast<UChar32>(c));
  s.toLower(icu::Locale::getRoot());
  return to_u32(s);
}

std::u32string lower_whole_u32(std::string_view text) {
  auto s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  s.toLower(icu::Locale::getRoot());
  return to_u32(s);
}

// Words are runs of Alphabetic or number (Nd, Nl, No) characters: apostrophes, hyphens and
// underscores separate them, unlike the word-break rules of a text library.
bool is_alphanumeric(char32_t c) {
  const auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(cp);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_closing_punctuation(char32_t c) {
  return c == U'!' || c == U',' || c == U'.' || c == U'?' || c == U'\u2026';
}

// A match as the half-open character range [start, end). `expansion` points into the caller's
// list, which must stay unchanged until the result is built.
struct Occurrence {
  std::size_t start;
  std::size_t end;
  const std::string* expansion;
};

std::size_t count_characters(std::string_view text) { return decode(text).chars.size(); }

}  // namespace

std::optional<std::string> apply_snippets(const std::vector<Snippet>& snippets,
                                          std::string_view text) {
  const std::string_view trimmed = platform::trim_unicode_whitespace(text);
  if (trimmed.empty()) return std::nullopt;
  const Decoded t = decode(trimmed);
  const std::size_t n = t.chars.size();

  // The whole text, less its closing punctuation, may be one trigger.
  std::size_t kept = n;
  while (kept > 0 && is_closing_punctuation(t.chars[kept - 1])) --kept;
  // For a text of punctuation alone `kept` falls to 0 and the core is empty; blank triggers are
  // skipped, so nothing matches it here.
  const std::string lowered_core = platform::unicode_lowercase(trimmed.substr(0, t.offsets[kept]));
  for (const auto& snippet : snippets) {
    const std::string_view trigger = platform::trim_unicode_whitespace(snippet.trigger);
    if (trigger.empty()) continue;
    // The closing punctuation goes too: "BRB!" with the trigger "brb" gives the bare expansion.
    // The first match in list order wins.
    if (platform::unicode_lowercase(trigger) == lowered_core) return snippet.expansion;
  }

  // One character can lower-case to several ("İ" becomes "i" plus a combining dot), so each keeps
  // its own string.
  std::vector<std::u32string> lowered_chars;
  lowered_chars.reserve(n);
  for (char32_t c : t.chars) lowered_chars.push_back(lower_alone(c));
  auto word_char_at = [&](std::size_t i) { return is_alphanumeric(t.chars[i]); };

  std::vector<Occurrence> occurrences;
  for (const auto& snippet : snippets) {
    const std::string_view trigger = platform::trim_unicode_whitespace(snippet.trigger);
    if (trigger.empty()) continue;
    const std::u32string l = lower_whole_u32(trigger);
    std::size_t p = 0;
    while (p < n) {
      // A match may not begin inside a word: "cat" is not found in "concat".
      if (p > 0 && word_char_at(p - 1)) {
        ++p;
        continue;
      }
      std::size_t matched = 0;
      std::size_t q = p;
      bool whole = true;
      // `matched` counts lower-cased characters of the trigger and `q` counts characters of the
      // text; the two drift apart where one character lower-cases to two.
      while (matched < l.size()) {
        if (q == n) {
          whole = false;
          break;
        }
        const std::u32string& piece = lowered_chars[q];
        if (piece.size() > l.size() - matched || l.compare(matched, piece.size(), piece) != 0) {
          whole = false;
          break;
        }
        matched += piece.size();
        ++q;
      }
      // The match must end at a word boundary as well: "don" matches in "don't" but not in "done".
      // Going on from `q` keeps matches of the same trigger from overlapping.
      if (whole && q > p && (q == n || !word_char_at(q))) {
        occurrences.push_back({p, q, &snippet.expansion});
        p = q;
      } else {
        ++p;
      }
    }
  }
  if (occurrences.empty()) return std::nullopt;

  // At equal starts the longer match comes first, and equal lengths keep list order. With "my
  // mail" and "my mail address" both at 0, the longer one moves the cursor to 15 and the shorter
  // is then dropped, as 0 < 15.
  std::stable_sort(occurrences.begin(), occurrences.end(),
                   [](const Occurrence& a, const Occurrence& b) {
                     if (a.start != b.start) return a.start < b.start;
                     return (a.end - a.start) > (b.end - b.start);
                   });
  std::string result;
  std::size_t cursor = 0;
  for (const auto& o : occurrences) {
    if (o.start < cursor) continue;
    result.append(trimmed.substr(t.offsets[cursor], t.offsets[o.start] - t.offsets[cursor]));
    result.append(*o.expansion);
    cursor = o.end;
  }
  // When the last match ends the text, the cursor is n and `offsets[n]` is the byte size, which
  // yields an empty tail.
  result.append(trimmed.substr(t.offsets[cursor]));
  return result;
}

Snippets::Snippets(settings::SettingsStore& store, HistoryAccount& account)
    : store_(store), account_(account) {}

std::optional<std::string> Snippets::expand_snippet(std::string_view text) {
  // The history lock is taken and released here, before the settings lock: never both at once.
  const std::optional<std::string> account = account_.current_history_account();
  // The list is copied so that the matching runs without the settings lock.
  std::vector<Snippet> list;
  {
    auto locked = store_.lock();
    // An uploaded list serves the account it was stored for and nobody else; a list not yet
    // uploaded works whoever is signed in, even no one.
    if (locked->snippets_uploaded && locked->snippets_account != account) return std::nullopt;
    list = locked->snippets;
  }
  auto result = apply_snippets(list, text);
  if (result) logger(kLogTarget)->info("Snippet matched ({} chars in)", count_characters(text));
  return result;
}

void Snippets::clear_snippet_cache(const std::optional<std::string>& account_key) {
  auto locked = store_.lock();
  // A list that was not uploaded exists only here, so a change of account must not drop it.
  if (!locked->snippets_uploaded) return;
  if (locked->snippets_account == account_key) return;
  // The uploaded flag stays set, so the emptied list is not offered by `pending_snippet_upload`.
  locked->snippets.clear();
  locked->snippets_account.reset();
  if (auto saved = locked.save(); !saved) {
    logger(kLogTarget)->warn("Failed to clear the snippet cache: {}", saved.error());
  }
}

Result<void> Snippets::set_synced_snippets(std::vector<Snippet> snippets) {
  // Read before the settings lock is taken, in the same lock order as `expand_snippet`.
  std::optional<std::string> account = account_.current_history_account();
  if (!account) return fail(std::string(kNotSignedIn));
  auto locked = store_.lock();
  locked->snippets = std::move(snippets);
  locked->snippets_uploaded = true;
  locked->snippets_account = std::move(account);
  if (auto saved = locked.save(); !saved) return saved;
  logger(kLogTarget)->info("Synced snippets ({} snippets)", locked->snippets.size());
  return {};
}

std::vector<Snippet> Snippets::pending_snippet_upload() {
  auto locked = store_.lock();
  // An empty answer means either that the list is already uploaded or that there are no snippets.
  if (locked->snippets_uploaded) return {};
  return locked->snippets;
}

}  // namespace fenlo::text
