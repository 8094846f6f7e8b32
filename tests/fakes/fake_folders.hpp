// The workspace's folder tree as the fake cloud plays it: GET "/api/asset-tree" answers the folders
// the test set (as given, so a test can send a malformed tree), or a scripted status. And the
// recovery endpoint a finished recording's file is uploaded to, answering with the meeting named
// in its path. With `serve_workspace`, the tree is a workspace's that folders can be created in,
// as the folder dialog does it.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

class FakeFolders : public std::enable_shared_from_this<FakeFolders> {
 public:
  static std::shared_ptr<FakeFolders> install(FakeCloud& cloud);
  // POST "/api/realtime/recordings/{meeting}/recover": takes the multipart file and answers
  // {"meeting": {"id": <the path's meeting id, decoded>, "status": "processing"}}.
  static void install_recover(FakeCloud& cloud);

  // A workspace of its own: the tree holds a root folder's two top-level folders, one only
  // `owner_email` reaches (the catch-all one) and one the whole workspace shares, with a
  // subfolder; and
  //   GET  /api/organization/{id} → {id, rootFolder} (the root folder, prefix "/")
  //   POST /api/folders {name, parent_id, organization_id, org_full_access} → {folder} added to
  //        the tree; 400 for a name the service refuses or an unknown parent
  void serve_workspace(FakeCloud& cloud, const std::string& owner_email);

  // The body of the next answers; {"folders": []} until set.
  void set_tree(nlohmann::json tree);
  // PUT /fake/folders {tree}: the asset tree answered from now on; the answer is the one before,
  // so a test that gives the run's shared fake folders can put back what the others expect.
  void serve_control(FakeCloud& cloud);
  // The status of every answer from now on (200 answers the tree).
  void set_status(unsigned status);

 private:
  mutable std::mutex mutex_;
  nlohmann::json tree_ = {{"folders", nlohmann::json::array()}};
  unsigned status_ = 200;
  int created_ = 0;
};

}  // namespace fenlo::fakes
