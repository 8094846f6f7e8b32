// The workspace's folder tree as the fake cloud plays it: GET "/api/asset-tree" answers the folders
// the test set (as given, so a test can send a malformed tree), or a scripted status. And the
// recovery endpoint a finished recording's file is uploaded to, answering with the meeting named
// in its path.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

class FakeFolders {
 public:
  static std::shared_ptr<FakeFolders> install(FakeCloud& cloud);
  // POST "/api/realtime/recordings/{meeting}/recover": takes the multipart file and answers
  // {"meeting": {"id": <the path's meeting id, decoded>, "status": "processing"}}.
  static void install_recover(FakeCloud& cloud);

  // The body of the next answers; {"folders": []} until set.
  void set_tree(nlohmann::json tree);
  // The status of every answer from now on (200 answers the tree).
  void set_status(unsigned status);

 private:
  mutable std::mutex mutex_;
  nlohmann::json tree_ = {{"folders", nlohmann::json::array()}};
  unsigned status_ = 200;
};

}  // namespace fenlo::fakes
