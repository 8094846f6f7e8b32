/*
 * Builds the list of applications a user can choose from by walking bundle folders and looking at
 * the open windows, then reduces it to one entry per application id, ordered by name. Both sources
 * ask the same Desktop for identities, so their ids can be compared directly. The walk appends to
 * a list its caller owns, and this program itself is taken out before the final ordering. A single
 * picked path uses the same identity lookup without the walk.
 */
#include "apps/applications.hpp"

#include <algorithm>
#include <system_error>

#include "platform/text.hpp"

namespace fenlo::apps {
namespace {

namespace fs = std::filesystem;

// A junction or a symbolic link: following either could loop or leave the bounded walk.
bool is_link(const fs::directory_entry& entry) {
  std::error_code ec;
  // The left side runs first and fills `ec`. An entry whose type cannot be read counts as a link,
  // so the walk skips it.
  return entry.is_symlink(ec) || ec;
}

}  // namespace

std::vector<fs::path> application_roots(const std::optional<fs::path>& profile) {
  std::vector<fs::path> roots{"/Applications", "/System/Applications"};
  if (profile) roots.push_back(*profile / "Applications");
  return roots;
}

void scan_application_dir(apps::Desktop& desktop, const fs::path& path, int depth,
                          std::vector<MeetingApplication>& list) {
  // Tested before the depth, so a bundle met at depth 0 is still listed. With a depth of 3,
  // root/a/b/c.app is found, but a plain folder at c is not opened.
  if (path.extension() == ".app") {
    if (auto app = desktop.get_app_identity_for_exe(path.string())) list.push_back(std::move(*app));
    return;
  }
  if (depth <= 0) return;
  std::error_code ec;
  fs::directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const auto& entry = *it;
    std::error_code kind;
    if (is_link(entry) || !entry.is_directory(kind) || kind) continue;
    scan_application_dir(desktop, entry.path(), depth - 1, list);
  }
}

std::vector<MeetingApplication> collect_installed_applications(apps::Desktop& desktop,
                                                               const std::vector<fs::path>& roots) {
  std::vector<MeetingApplication> list;
  for (const auto& root : roots) scan_application_dir(desktop, root, kScanDepth, list);
  for (const auto& window : desktop.list_windows()) {
    if (auto app = desktop.identity_of_process(window.process_id)) list.push_back(std::move(*app));
  }
  // Equal ids keep the order they were found in, so the removal below keeps the first: a bundle
  // from the folders wins over the same application seen through a window.
  std::stable_sort(list.begin(), list.end(),
                   [](const MeetingApplication& a, const MeetingApplication& b) { return a.bundle_id < b.bundle_id; });
  list.erase(std::unique(list.begin(), list.end(),
                         [](const MeetingApplication& a, const MeetingApplication& b) {
                           return a.bundle_id == b.bundle_id;
                         }),
             list.end());
  apps::remove_own_app(list);
  std::vector<std::pair<std::string, MeetingApplication>> keyed;
  keyed.reserve(list.size());
  // The lower-case key is made once per application instead of in each comparison. It is computed
  // before the application is moved into the pair, so the name is still there to read.
  for (auto& app : list) keyed.emplace_back(platform::unicode_lowercase(app.name), std::move(app));
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  list.clear();
  for (auto& [key, app] : keyed) list.push_back(std::move(app));
  return list;
}

Result<MeetingApplication> get_meeting_application(apps::Desktop& desktop, std::string_view path) {
  auto app = desktop.get_app_identity_for_exe(path);
  if (!app || app->bundle_id == apps::kOwnAppId) return fail(std::string(kSelectApplication));
  return *app;
}

}  // namespace fenlo::apps
