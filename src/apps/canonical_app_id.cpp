/*
 * Folds the different executable names of one application into a shared id through a fixed table,
 * and passes every other name through unchanged.
 */
#include "apps/canonical_app_id.hpp"

#include <algorithm>
#include <array>

namespace fenlo::apps {
namespace {

struct Alias {
  std::string_view stem;
  std::string_view id;
};

// Stems are compared byte for byte, so a row must be lower-case and without an extension to match.
// Ids are later compared as text with the ignored list, so renaming one stops entries saved under
// the old id from matching.
constexpr std::array kAliases{
    Alias{"cmd", "terminal"},
    Alias{"olk", "outlook"},
    Alias{"code", "vscode"},
    Alias{"pwsh", "terminal"},
    Alias{"idea", "intellij"},
    Alias{"putty", "terminal"},
    Alias{"tabby", "terminal"},
    Alias{"mintty", "terminal"},
    Alias{"idea64", "intellij"},
    Alias{"conhost", "terminal"},
    Alias{"winword", "word"},
    Alias{"studio64", "android-studio"},
    Alias{"ms-teams", "teams"},
    Alias{"explorer", "windows-shell"},
    Alias{"hxoutlook", "outlook"},
    Alias{"powershell", "terminal"},
    Alias{"searchhost", "windows-shell"},
    Alias{"openconsole", "terminal"},
    Alias{"wezterm-gui", "terminal"},
    Alias{"code - insiders", "vscode"},
    Alias{"windowsterminal", "terminal"},
    Alias{"startmenuexperiencehost", "windows-shell"},
};

}  // namespace

std::string get_canonical_app_id(std::string_view stem) {
  // For example "cmd" and "pwsh" both give "terminal", while "firefox" has no row and stays
  // "firefox".
  auto it = std::find_if(kAliases.begin(), kAliases.end(), [&](const Alias& a) { return a.stem == stem; });
  return std::string(it != kAliases.end() ? it->id : stem);
}

}  // namespace fenlo::apps
