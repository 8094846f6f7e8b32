/*
 * Moves a recording's notebook into the folder chosen for it, once. The stored choice is checked
 * against the service's folder tree, saved again with the current name and prefix, used for the
 * move, and finally marked synced. Refusals and missing folders settle the choice for good, while
 * other failures return early and leave it unsynced, so a later call starts over.
 */
#include "meeting/upload/folder_sync.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "meeting/live/realtime_client.hpp"
#include "net/web_url.hpp"

namespace fenlo::meeting::upload {
namespace {

constexpr auto kFolderRequestTimeout = std::chrono::seconds(10);

auto log() { return logger(kFolderTarget); }

enum class Tree { found, gone };

// The folder as the tree lists it now, or that it is gone (refused, absent, or without a prefix).
Result<std::pair<Tree, store::Folder>> refresh(const api::ApiClient& api, const store::RecordingFolder& chosen) {
  net::Request request{
      .method = "GET",
      .url = live::realtime_url(api, "/asset-tree") + "?folderId=" + net::percent_encode(chosen.id) + "&foldersOnly=1",
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFolderRequestTimeout)};
  api::apply_api_headers(request, api);
  auto sent = api.http.send(request);
  if (!sent) return fail("refresh recording folder: " + sent.error().message);
  // These two answers are a final result, not an error: the caller stops trying. A 500 fails
  // instead and leaves the choice open.
  if (sent->status == 403 || sent->status == 404) return std::pair{Tree::gone, store::Folder{}};
  if (sent->status >= 400 && sent->status <= 599) {
    return fail("refresh recording folder: " + net::status_line(sent->status));
  }
  auto folders = store::decode_folder_tree(sent->body);
  if (!folders) return fail("read recording folder response: " + folders.error());
  auto found = store::find_folder_by_id(std::move(*folders), chosen.id);
  if (!found) return std::pair{Tree::gone, store::Folder{}};
  return std::pair{Tree::found, std::move(*found)};
}

}  // namespace

// Strips trailing slashes so that exactly one separates prefix and id: "a/b//" with 7 gives
// "a/b/7", and an empty prefix gives "/7".
std::string folder_target_prefix(std::string_view folder_prefix, std::uint64_t id) {
  while (folder_prefix.ends_with('/')) folder_prefix.remove_suffix(1);
  return fmt::format("{}/{}", folder_prefix, id);
}

Result<void> sync_recording_folder(store::RecordingStore& store, FolderLock& lock, std::string_view session_id,
                                   const api::ApiClient& api, std::string_view notebook_id) {
  // Held until the function returns, so it spans the load, both requests and the saves.
  auto permit = lock.acquire(std::nullopt);
  auto loaded = store.load_recording_folder(session_id);
  if (!loaded) return fail(loaded.error());
  if (!*loaded || (*loaded)->synced) return {};
  auto selection = std::move(**loaded);

  auto tree = refresh(api, selection.folder);
  if (!tree) return fail(tree.error());
  if (tree->first == Tree::gone) {
    log()->warn("[folder] selected folder is gone or inaccessible; keeping the default folder");
  } else {
    const auto& folder = tree->second;
    selection.folder = store::RecordingFolder{.id = std::to_string(folder.id), .name = folder.name,
                                       .folder_prefix = folder.folder_prefix};
    // Saved while synced is still false: if the move then fails, the next call finds the refreshed
    // folder and tries again.
    if (auto saved = store.save_recording_folder(session_id, selection); !saved) return saved;
    auto moved = live::move_recording_notebook(api, notebook_id, folder_target_prefix(folder.folder_prefix, folder.id));
    if (!moved) {
      // The status is optional, and an empty one equals neither number, so a failure without a
      // status returns here and the dereference below has a value.
      if (moved.error().status != 403 && moved.error().status != 404) return fail(moved.error().message);
      log()->warn("[folder] recording cannot be moved to the selected folder ({}); keeping its folder",
                  *moved.error().status);
    }
  }
  // Reached after a move, a refused move or a vanished folder alike, which keeps later calls from
  // asking the service again.
  selection.synced = true;
  return store.save_recording_folder(session_id, selection);
}

}  // namespace fenlo::meeting::upload
