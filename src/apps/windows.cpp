/*
 * Turns the platform's raw windows into a filtered list with process names and cleaned titles, and
 * executables into identities with canonical ids. A process id is first resolved to a path, which
 * then gives either a lower-case stem for the window list or a full identity. When that lookup
 * fails, the window is still listed with an empty process name, but the process has no identity
 * and so never counts as ignored.
 */
#include "apps/windows.hpp"

#include <algorithm>
#include <charconv>
#include <map>

#include "apps/canonical_app_id.hpp"
#include "platform/text.hpp"

namespace fenlo::apps {
namespace {

struct BrowserSuffix {
  std::string_view process_name;
  std::string_view suffix;
};
// Process names must be lower-case stems, as they are compared exactly. A browser may have several
// rows, and the first whose suffix matches is used; the two for msedge differ by an invisible
// zero-width space.
constexpr BrowserSuffix kBrowserSuffixes[] = {
    {"chrome", " - Google Chrome"},
    {"firefox", " \u2014 Mozilla Firefox"},
    {"brave", " - Brave"},
    {"msedge", " - Microsoft\u200b Edge"},
    {"msedge", " - Microsoft Edge"},
};

// Only A to Z are folded; bytes of other characters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool is_u32_number(std::string_view text) {
  // `from_chars` does not accept a plus sign, so one is removed here. The digit test then refuses
  // "-3", "++3" and a lone "+", and the parse refuses 4294967296, which does not fit in 32 bits.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// "3 more pages": exactly three single-space pieces.
bool is_more_pages(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  while (true) {
    auto space = text.find(' ', from);
    // Empty pieces are kept, so "3  more pages" with two spaces splits into four and is refused.
    pieces.push_back(text.substr(from, space == std::string_view::npos ? std::string_view::npos : space - from));
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  return pieces.size() == 3 && is_u32_number(pieces[0]) && pieces[1] == "more" &&
         (pieces[2] == "pages" || pieces[2] == "page");
}

// The order matters, since the page count is at the end only once the last " - " part is gone.
// "News and 3 more pages - Work" becomes "News and 3 more pages", then "News". "Salt and Pepper"
// stays whole because "Pepper" is not a page count.
std::string_view edge_page_title(std::string_view rest) {
  if (auto at = rest.rfind(" - "); at != std::string_view::npos) rest = rest.substr(0, at);
  if (auto at = rest.rfind(" and "); at != std::string_view::npos && is_more_pages(rest.substr(at + 5))) {
    rest = rest.substr(0, at);
  }
  return rest;
}

std::string_view own_case_stem(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A dot in front belongs to the name, so ".tool" stays as it is, while "Tool.v2.bin" loses only
  // its last part and gives "Tool.v2".
  return dot == std::string_view::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::optional<std::string> process_name_from_path(std::string_view path) {
  std::string stem = platform::lowercase_file_stem(path);
  if (stem.empty()) return std::nullopt;
  return stem;
}

std::string clean_browser_title(std::string_view process_name, std::string_view title) {
  for (const auto& row : kBrowserSuffixes) {
    if (row.process_name != process_name || !title.ends_with(row.suffix)) continue;
    std::string_view rest = title.substr(0, title.size() - row.suffix.size());
    if (process_name == "msedge") rest = edge_page_title(rest);
    rest = platform::trim_unicode_whitespace(rest);
    // When nothing is left after the cut, the full title is returned, so a title that was not
    // empty never becomes empty. "Docs - Google Chrome" gives "Docs", but " - Google Chrome" alone
    // is kept.
    return std::string(rest.empty() ? title : rest);
  }
  return std::string(title);
}

void remove_own_app(std::vector<MeetingApplication>& apps) {
  std::erase_if(apps, [](const MeetingApplication& app) { return app.bundle_id == kOwnAppId; });
}

std::optional<std::string> Desktop::process_path(std::uint32_t pid) {
  return applications_ ? applications_->get_process_image_path(pid) : std::nullopt;
}

std::vector<WindowInfo> Desktop::list_windows() {
  std::vector<WindowInfo> out;
  std::map<std::uint32_t, std::string> names;  // one process lookup per pid per call
  for (auto& raw : windows_.raw_windows()) {
    // A cloaked window can report itself as visible without being shown on the screen, so the
    // visible flag alone is not enough.
    if (!raw.visible || raw.tool_window || raw.cloaked || raw.title.empty()) continue;
    auto known = names.find(raw.pid);
    if (known == names.end()) {
      std::string name;
      // A failed lookup is stored as an empty name, so it is not repeated for the other windows of
      // the same process.
      if (auto path = process_path(raw.pid)) name = process_name_from_path(*path).value_or("");
      known = names.emplace(raw.pid, std::move(name)).first;
    }
    out.push_back(WindowInfo{.title = clean_browser_title(known->second, raw.title),
                             .process_name = known->second,
                             .window_handle = static_cast<std::uint32_t>(raw.handle),
                             .process_id = raw.pid});
  }
  return out;
}

std::optional<MeetingApplication> Desktop::get_app_identity_for_exe(std::string_view path) {
  auto stem = windows_.application_stem(path);
  // An empty stem would become an empty id, which unrelated applications would then share.
  if (!stem || stem->lower.empty()) return std::nullopt;
  MeetingApplication app;
  // The check for this program comes before the alias table, so its id does not depend on what the
  // executable is called. `remove_own_app` relies on that id.
  auto own = windows_.own_executable_path();
  // Only the spelling is compared: another name of the same file (a short 8.3 name) is not us.
  app.bundle_id = own && ascii_iequals(*own, path) ? std::string(kOwnAppId) : apps::get_canonical_app_id(stem->lower);
  const std::string path_text(path);
  // The executable's own display name is preferred. Otherwise the stem in its original case is
  // used, since the lower-case one is meant for matching, not for showing.
  if (auto display = applications_ ? applications_->get_executable_display_name(path_text) : std::nullopt) {
    app.name = std::move(*display);
  } else {
    app.name = stem->own_case.empty() ? std::string(own_case_stem(path)) : stem->own_case;
  }
  return app;
}

std::optional<MeetingApplication> Desktop::identity_of_process(std::uint32_t pid) {
  auto path = process_path(pid);
  if (!path) return std::nullopt;
  return get_app_identity_for_exe(*path);
}

bool Desktop::is_ignored_process(std::uint32_t pid, const std::vector<MeetingApplication>& ignored) {
  // Nothing can match an empty list, so the process lookup is spared.
  if (ignored.empty()) return false;
  auto app = identity_of_process(pid);
  if (!app) return false;
  return std::any_of(ignored.begin(), ignored.end(),
                     [&](const MeetingApplication& i) { return i.bundle_id == app->bundle_id; });
}

}  // namespace fenlo::apps
