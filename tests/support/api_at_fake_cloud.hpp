// An API client built as the app builds one, pointed at a running fake cloud: what a test sets up
// before the code under test talks to the cloud's routes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "api/connection.hpp"
#include "fakes/fake_auth.hpp"
#include "fakes/fake_cloud.hpp"

namespace fenlo::test {

// Null (and the test failed) when the client could not be built.
inline std::shared_ptr<api::ApiClient> api_at_fake_cloud(const fakes::FakeCloud& cloud, api::ApiConnection& connection,
                                                    std::string token, std::string api_version = "8.0.0") {
  connection.set_api_base_url(cloud.http_url());
  auto built = api::build_api_client(connection, std::move(token), std::move(api_version));
  if (!built) {
    ADD_FAILURE() << "no API client: " << built.error();
    return nullptr;
  }
  return std::make_shared<api::ApiClient>(std::move(*built));
}

// The ownership a recording of `account` carries: the four claims of its token.
inline api::RecordingOwner owner_of(const fakes::FakeAccount& account) {
  return api::RecordingOwner{.user_id = account.user_id,
                        .workspace_id = account.workspace_id,
                        .tenant_id = account.tenant_id,
                        .backend_public_url = account.backend_public_url};
}

}  // namespace fenlo::test
