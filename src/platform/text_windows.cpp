// The text helpers of the platform layer on Windows. There is no ICU for MinGW, so the
// conversions use the system's own: MultiByteToWideChar/WideCharToMultiByte (both substitute
// U+FFFD for what they cannot convert) and LCMapStringEx with the invariant locale.
#ifdef _WIN32

#include "platform/text.hpp"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>

namespace fenlo::platform {
namespace {

// The code points with the Unicode White_Space property (a closed set since Unicode 6.3).
constexpr std::array<char32_t, 25> kWhiteSpace{
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) { return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end(); }

// Every White_Space code point lies below U+10000, so it is at most three UTF-8 bytes long and a
// well-formed sequence is enough to recognise one; anything else ends the trim.
std::size_t space_length_at(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return is_white_space(b0) ? 1 : 0;
  if ((b0 & 0xE0) == 0xC0 && i + 1 < text.size() && (byte(i + 1) & 0xC0) == 0x80) {
    char32_t c = (static_cast<char32_t>(b0 & 0x1F) << 6) | (byte(i + 1) & 0x3F);
    return c >= 0x80 && is_white_space(c) ? 2 : 0;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < text.size() && (byte(i + 1) & 0xC0) == 0x80 &&
      (byte(i + 2) & 0xC0) == 0x80) {
    char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(byte(i + 1) & 0x3F) << 6) |
                 (byte(i + 2) & 0x3F);
    return c >= 0x800 && is_white_space(c) ? 3 : 0;
  }
  return 0;
}

// The start of the code point that ends just before `end`, or `end` itself when the bytes
// before it are no well-formed sequence.
std::size_t sequence_start_before(std::string_view text, std::size_t begin, std::size_t end) {
  std::size_t start = end - 1;
  for (int k = 0; k < 3 && start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80; ++k) {
    --start;
  }
  return start;
}

}  // namespace

std::string utf16_to_utf8_lossy(std::u16string_view text) {
  if (text.empty()) return {};
  // The lengths of the system calls are ints; a longer text is converted piecewise at
  // surrogate-safe boundaries.
  constexpr std::size_t kPiece = INT_MAX / 4;
  std::string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t count = std::min(kPiece, text.size() - offset);
    if (offset + count < text.size() && text[offset + count - 1] >= 0xD800 && text[offset + count - 1] <= 0xDBFF) {
      --count;
    }
    const auto* units = reinterpret_cast<const wchar_t*>(text.data() + offset);
    int needed = WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(count), nullptr, 0, nullptr, nullptr);
    if (needed > 0) {
      std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(needed));
      WideCharToMultiByte(CP_UTF8, 0, units, static_cast<int>(count), out.data() + at, needed, nullptr, nullptr);
    }
    offset += count;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view text) {
  if (text.empty()) return {};
  constexpr std::size_t kPiece = INT_MAX / 4;
  std::u16string out;
  std::size_t offset = 0;
  while (offset < text.size()) {
    std::size_t count = std::min(kPiece, text.size() - offset);
    // Cut only before a lead byte, so no sequence is split between two pieces.
    while (offset + count < text.size() && count > 1 &&
           (static_cast<std::uint8_t>(text[offset + count]) & 0xC0) == 0x80) {
      --count;
    }
    const char* bytes = text.data() + offset;
    int needed = MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), nullptr, 0);
    if (needed > 0) {
      std::size_t at = out.size();
      out.resize(at + static_cast<std::size_t>(needed));
      MultiByteToWideChar(CP_UTF8, 0, bytes, static_cast<int>(count), reinterpret_cast<wchar_t*>(out.data() + at),
                          needed);
    }
    offset += count;
  }
  return out;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t length = space_length_at(text, begin);
    if (length == 0) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = sequence_start_before(text, begin, end);
    if (space_length_at(text, start) != end - start) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_lowercase(std::string_view text) {
  std::u16string units = utf8_to_utf16(text);
  if (units.empty()) return {};
  const auto* source = reinterpret_cast<const wchar_t*>(units.data());
  int length = static_cast<int>(units.size());
  int needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source, length, nullptr, 0, nullptr, nullptr, 0);
  if (needed <= 0) return std::string(text);
  std::u16string lowered(static_cast<std::size_t>(needed), u'\0');
  needed = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, source, length,
                         reinterpret_cast<wchar_t*>(lowered.data()), needed, nullptr, nullptr, 0);
  if (needed <= 0) return std::string(text);
  lowered.resize(static_cast<std::size_t>(needed));
  return utf16_to_utf8_lossy(lowered);
}

}  // namespace fenlo::platform

#endif  // _WIN32
