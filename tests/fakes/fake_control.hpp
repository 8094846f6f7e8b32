// Controls of the fake cloud binary for tests that drive a separate process against it (the real
// app), which cannot reach the FakeCloud object as in-process tests do:
//   POST   /fake/faults    {"method", "pattern", "status", "times"?}: the next `times` requests
//                          (all when absent or negative) matching method and route pattern answer
//                          `status` with an empty JSON error instead of the route's answer
//   DELETE /fake/faults    removes every fault
//   GET    /fake/requests?path=PATH
//                          the recorded requests to exactly PATH, in order, as
//                          [{"method", "target", "content_type", "body": base64 of the body bytes}]
//   PUT    /fake/folders   the folder tree the asset tree answers (fake_folders.hpp)
// They live under /fake/, which no route of the service uses.
#pragma once

#include "fakes/fake_cloud.hpp"

namespace fenlo::fakes {

void install_control(FakeCloud& cloud);

}  // namespace fenlo::fakes
