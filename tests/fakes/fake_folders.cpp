#include "fakes/fake_folders.hpp"

namespace fenlo::fakes {

std::shared_ptr<FakeFolders> FakeFolders::install(FakeCloud& cloud) {
  auto fake = std::make_shared<FakeFolders>();
  cloud.route("GET", "/api/asset-tree", [weak = std::weak_ptr(fake)](const Request&) {
    auto f = weak.lock();
    if (!f) return Response::text("gone", 410);
    std::lock_guard lock(f->mutex_);
    if (f->status_ != 200) return Response::json({{"error", "refused"}}, f->status_);
    return Response::json(f->tree_);
  });
  return fake;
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

void FakeFolders::set_tree(nlohmann::json tree) {
  std::lock_guard lock(mutex_);
  tree_ = std::move(tree);
}

void FakeFolders::set_status(unsigned status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

}  // namespace fenlo::fakes
