/*
 * Answers a fake cloud's folder requests from one JSON tree kept in memory. The object made by
 * install holds the tree, a scripted status and a counter behind one mutex; handlers that need it
 * hold it weakly and answer 410 once its owner has let it go. The tree can be replaced from test
 * code or over HTTP, or seeded with a small workspace to which the create handler appends, so the
 * next tree request shows the new folder.
 */
#include "fakes/fake_folders.hpp"

#include <string_view>

#include <fmt/format.h>

namespace fenlo::fakes {
namespace {

using nlohmann::json;

constexpr const char* kRootFolderId = "root";

json folder(const std::string& id, const std::string& name, const std::string& prefix, bool shared,
            const std::string& owner_email) {
  return {{"id", id},
          {"name", name},
          {"folder_prefix", prefix},
          {"has_edit_access", true},
          {"org_full_access", shared},
          {"users", shared ? json::array() : json::array({{{"email", owner_email}}})},
          {"user_fallback", false},
          {"phone_calls_folder", false},
          {"type", "folder"}};
}

// The service's rule: 1 to 255 characters once trimmed, none of / \ ? % * : | " < > @.
bool valid_folder_name(std::string_view name) {
  auto first = name.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return false;
  auto last = name.find_last_not_of(" \t\r\n");
  std::string_view trimmed = name.substr(first, last - first + 1);
  // Characters, not bytes: a UTF-8 continuation byte does not start one.
  std::size_t chars = 0;
  // Counts the bytes that are not of the form 10xxxxxx: "né" is three bytes, the last one is
  // skipped, and the count is 2.
  for (unsigned char c : trimmed) chars += (c & 0xC0) != 0x80;
  return chars <= 255 && trimmed.find_first_of("/\\?%*:|\"<>@") == std::string_view::npos;
}

}  // namespace

std::shared_ptr<FakeFolders> FakeFolders::install(FakeCloud& cloud) {
  auto fake = std::make_shared<FakeFolders>();
  // The weak pointer keeps the route from prolonging the fake's life, so the caller has to hold on
  // to the returned pointer for as long as the tree should be answered.
  cloud.route("GET", "/api/asset-tree", [weak = std::weak_ptr(fake)](const Request&) {
    auto f = weak.lock();
    if (!f) return Response::text("gone", 410);
    std::lock_guard lock(f->mutex_);
    if (f->status_ != 200) return Response::json({{"error", "refused"}}, f->status_);
    return Response::json(f->tree_);
  });
  return fake;
}

void FakeFolders::serve_control(FakeCloud& cloud) {
  cloud.route("PUT", "/fake/folders", [weak = std::weak_ptr(shared_from_this())](const Request& request) {
    auto f = weak.lock();
    if (!f) return Response::text("gone", 410);
    // With exceptions off, a body that is not JSON parses to a discarded value, which fails
    // is_object. That test has to come first, as indexing by key is for objects; a missing
    // "folders" reads as null and is refused too.
    json tree = json::parse(request.body, nullptr, false);
    if (!tree.is_object() || !tree["folders"].is_array()) return Response::json({{"error", "expected {folders: [...]}"}}, 400);
    std::lock_guard lock(f->mutex_);
    std::swap(f->tree_, tree);
    return Response::json(tree);
  });
}

void FakeFolders::install_recover(FakeCloud& cloud) {
  cloud.route("POST", "/api/realtime/recordings/{meeting}/recover", [](const Request& request) {
    std::string id = Request::path_decode(request.params.at("meeting"));
    if (request.body.find("name=\"file\"") == std::string::npos) {
      return Response::json({{"error", "missing file part"}}, 400);
    }
    return Response::json({{"meeting", {{"id", id}, {"status", "processing"}}}});
  });
}

void FakeFolders::serve_workspace(FakeCloud& cloud, const std::string& owner_email) {
  {
    std::lock_guard lock(mutex_);
    const std::string top = fmt::format("/{}/", kRootFolderId);
    json personal = folder("f-personal", "My meetings", top, false, owner_email);
    personal["user_fallback"] = true;
    // A folder's prefix lists its ancestors and not itself, so the subfolder gets
    // "/root/f-shared/".
    tree_ = {{"folders",
              json::array({personal, folder("f-shared", "Team meetings", top, true, owner_email),
                           folder("f-customers", "Customer calls", top + "f-shared/", true, owner_email)})}};
  }
  // Needs an object already owned by a shared pointer, as install makes it.
  auto self = shared_from_this();
  cloud.route("GET", "/api/organization/{id}", [](const Request& request) {
    if (!request.header("Authorization")) return Response::json({{"error", "unauthorized"}}, 401);
    return Response::json({{"id", Request::path_decode(request.params.at("id"))},
                           {"rootFolder",
                            {{"id", kRootFolderId},
                             {"name", "Home"},
                             {"folder_prefix", "/"},
                             {"has_edit_access", true},
                             {"org_full_access", false},
                             {"type", "folder"}}}});
  });
  cloud.route("POST", "/api/folders", [weak = std::weak_ptr(self), owner_email](const Request& request) {
    auto f = weak.lock();
    if (!f) return Response::text("gone", 410);
    if (!request.header("Authorization")) return Response::json({{"error", "unauthorized"}}, 401);
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["name"].is_string() || !body.contains("parent_id") ||
        !body.contains("organization_id")) {
      return Response::json({{"error", "expected {name, parent_id, organization_id, org_full_access}"}}, 400);
    }
    const std::string name = body["name"].get<std::string>();
    if (!valid_folder_name(name)) return Response::json({{"error", "invalid folder name"}}, 400);
    const json& parent_id = body["parent_id"];
    // A parent id that is not a string is compared as its JSON text: null becomes "null" and is
    // refused below unless a folder has that id.
    const std::string parent = parent_id.is_string() ? parent_id.get<std::string>() : parent_id.dump();
    std::lock_guard lock(f->mutex_);
    std::string prefix;
    if (parent == kRootFolderId) {
      prefix = fmt::format("/{}/", kRootFolderId);
    } else {
      for (const auto& existing : f->tree_["folders"]) {
        // For parent "f-customers" under "/root/f-shared/" this gives
        // "/root/f-shared/f-customers/". A found parent's prefix ends in a slash and so is not
        // empty, which lets empty mean unknown.
        if (existing.value("id", "") == parent) prefix = existing.value("folder_prefix", "/") + parent + "/";
      }
      if (prefix.empty()) return Response::json({{"error", "unknown parent folder"}}, 400);
    }
    const bool shared = body.value("org_full_access", false);
    // The counter rises under the lock and after the last refusal, so ids run f-new-1, f-new-2 and
    // a refused request uses up none.
    json created = folder(fmt::format("f-new-{}", ++f->created_), name, prefix, shared, owner_email);
    f->tree_["folders"].push_back(created);
    return Response::json({{"folder", created}});
  });
}

void FakeFolders::set_tree(nlohmann::json tree) {
  std::lock_guard lock(mutex_);
  tree_ = std::move(tree);
}

void FakeFolders::set_status(unsigned status) {
  std::lock_guard lock(mutex_);
  // Only the asset-tree route reads this; creating folders and swapping the tree go on working
  // while that route refuses.
  status_ = status;
}

}  // namespace fenlo::fakes
