/*
 * Converts shortcut text such as "ctrl+shift+a" into modifier bits plus one key name, and back
 * into a canonical string. The parser splits at each '+', lowercases and trims the part, then
 * tries it as a modifier and after that as a key. Aliases collapse on the way, so different
 * spellings of one shortcut give the same result.
 */
#include "desktop/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>

#include <fmt/format.h>

namespace fenlo::desktop {
namespace {

// The unsigned char parameter matters: tolower is undefined for negative char values, which
// non-ASCII bytes can be.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Expects a lowercased word. The command names map to Control, not to Super, so "cmd+a" and
// "ctrl+a" are the same shortcut.
std::optional<std::uint8_t> modifier_of(const std::string& word) {
  struct Mod {
    std::string_view name;
    std::uint8_t bit;
  };
  static constexpr std::array<Mod, 13> kMods = {{
      {"commandorcontrol", kControl}, {"cmdorctrl", kControl}, {"commandorctrl", kControl},
      {"cmdorcontrol", kControl},     {"control", kControl},   {"ctrl", kControl},
      {"command", kControl},          {"cmd", kControl},       {"shift", kShift},
      {"alt", kAlt},                  {"option", kAlt},        {"super", kSuper},
      {"meta", kSuper},
  }};
  for (const auto& m : kMods) {
    if (word == m.name) return m.bit;
  }
  return std::nullopt;
}

// Expects a lowercased, non-empty word, since `word[0]` is read unchecked; the parser rejects
// empty parts first. Returns the canonical key name, or none for an unknown word.
std::optional<std::string> key_of(const std::string& word) {
  if (word.size() == 1) {
    unsigned char c = static_cast<unsigned char>(word[0]);
    if (std::isalpha(c)) return std::string(1, static_cast<char>(std::toupper(c)));
    if (std::isdigit(c) || std::string_view("`-=[]\\;',./").find(static_cast<char>(c)) != std::string_view::npos) {
      return word;
    }
    return std::nullopt;
  }
  // At most two digits get through, so stoi cannot overflow. "f05" becomes "F5", while "f0" and
  // "f25" are refused by the range check.
  if (word[0] == 'f' && word.size() <= 3 && std::all_of(word.begin() + 1, word.end(), ::isdigit)) {
    int n = std::stoi(word.substr(1));
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  struct Named {
    std::string_view name;
    std::string_view key;
  };
  // A literal '+' always separates parts, so that key is written "plus" and stored as "=", the
  // same name that "=" itself yields.
  static constexpr std::array<Named, 20> kNamed = {{
      {"space", "Space"},       {"enter", "Enter"},     {"return", "Enter"},    {"tab", "Tab"},
      {"escape", "Escape"},     {"esc", "Escape"},      {"backspace", "Backspace"},
      {"delete", "Delete"},     {"insert", "Insert"},   {"home", "Home"},       {"end", "End"},
      {"pageup", "PageUp"},     {"pagedown", "PageDown"}, {"up", "Up"},       {"arrowup", "Up"},
      {"down", "Down"},         {"arrowdown", "Down"},  {"left", "Left"},       {"right", "Right"},
      {"plus", "="},
  }};
  for (const auto& n : kNamed) {
    if (word == n.name) return std::string(n.key);
  }
  if (word == "arrowleft") return "Left";
  if (word == "arrowright") return "Right";
  return std::nullopt;
}

}  // namespace

// Modifiers and the key may come in either order, and a repeated modifier has no further effect.
// Exactly one key is required.
Result<Accelerator> parse_accelerator(std::string_view text) {
  Accelerator acc;
  bool have_key = false;
  std::size_t start = 0;
  // The `<=` lets a trailing '+' produce one more, empty part: for "ctrl+", `start` is 5, equal to
  // the size, and the text is rejected. Empty input fails the same way.
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view token = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    std::string word = lower(token);
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.back()))) word.pop_back();
    while (!word.empty() && std::isspace(static_cast<unsigned char>(word.front()))) word.erase(0, 1);
    if (word.empty()) return fail(fmt::format("Invalid shortcut \"{}\": empty part", text));
    if (auto mod = modifier_of(word)) {
      acc.modifiers |= *mod;
    } else if (auto key = key_of(word)) {
      if (have_key) return fail(fmt::format("Invalid shortcut \"{}\": more than one key", text));
      acc.key = *key;
      have_key = true;
    } else {
      return fail(fmt::format("Invalid shortcut \"{}\": unknown key \"{}\"", text, token));
    }
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Reached with only modifiers, as in "ctrl+shift".
  if (!have_key) return fail(fmt::format("Invalid shortcut \"{}\": no key", text));
  return acc;
}

// The modifier order is fixed, whatever order was parsed: "shift+ctrl+a" comes out as
// "Control+Shift+A". The parser accepts these names again.
std::string to_string(const Accelerator& a) {
  std::string out;
  if (a.modifiers & kControl) out += "Control+";
  if (a.modifiers & kAlt) out += "Alt+";
  if (a.modifiers & kShift) out += "Shift+";
  if (a.modifiers & kSuper) out += "Super+";
  return out + a.key;
}

}  // namespace fenlo::desktop
