/*
 * Registers HTTP routes that turn JSON bodies and query text into calls on the given FakeCloud and
 * keep no state of their own, so they act on the same faults and recorded requests that in-process
 * code sees.
 */
#include "fakes/fake_control.hpp"

#include <string>

#include <openssl/evp.h>

namespace fenlo::fakes {

namespace {

using nlohmann::json;

std::string encode_base64(const std::string& bytes) {
  // Four characters for every started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void install_control(FakeCloud& cloud) {
  // The routes only hold the cloud's address: the binary's cloud outlives every request.
  cloud.route("POST", "/fake/faults", [&cloud](const Request& request) {
    auto body = json::parse(request.body, nullptr, false);
    // Text that is not JSON parses to a discarded value, which is no object, so the test stops
    // there; in an object, a missing key reads as null and fails its type check.
    if (!body.is_object() || !body["method"].is_string() || !body["pattern"].is_string() ||
        !body["status"].is_number_unsigned()) {
      return Response::json({{"error", "expected {method, pattern, status, times?}"}}, 400);
    }
    const int times = body.contains("times") && body["times"].is_number_integer() ? body["times"].get<int>() : -1;
    cloud.inject(body["method"].get<std::string>(), body["pattern"].get<std::string>(),
                 Fault::with_status(body["status"].get<unsigned>(), R"({"error":"injected fault"})"), times);
    return Response::json(json::object());
  });
  cloud.route("DELETE", "/fake/faults", [&cloud](const Request&) {
    cloud.clear_faults();
    return Response::json(json::object());
  });
  cloud.route("GET", "/fake/requests", [&cloud](const Request& request) {
    std::string path;
    for (const auto& [name, value] : Request::form_fields(request.query)) {
      if (name == "path") path = value;
    }
    json out = json::array();
    for (const auto& r : cloud.requests_to(path)) {
      // The body goes out as base64 because it may hold bytes that are not UTF-8, which the JSON
      // dump would refuse.
      out.push_back({{"method", r.method},
                     {"target", r.target},
                     {"content_type", r.header("Content-Type").value_or("")},
                     {"body", encode_base64(r.body)}});
    }
    return Response::json(out);
  });
}

}  // namespace fenlo::fakes
