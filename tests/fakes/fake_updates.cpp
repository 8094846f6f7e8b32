/*
 * Makes signed releases for a test and serves them as update manifests and packages. The signer
 * runs the minisign program through the shell, with files in a folder as input and output, so it
 * needs that program on the path. The feed is separate: it serves whatever signature text a
 * published release carries and checks nothing. The test thread and the request handlers share its
 * release table and hold state under one mutex, and one condition variable carries both "a request
 * has arrived" and "requests may go on".
 */
#include "fakes/fake_updates.hpp"

#include <sodium.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

namespace fenlo::fakes {
namespace {

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One shell word, whatever the text holds.
std::string quoted(const std::string& text) {
  // A single quote cannot be escaped inside single quotes, so each one closes the word, adds an
  // escaped quote and opens it again: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
std::string quoted(const std::filesystem::path& path) { return quoted(path.string()); }

}  // namespace

Result<ReleaseSigner> ReleaseSigner::create(std::filesystem::path folder) {
  std::filesystem::create_directories(folder);
  // -W makes a key without a password, which is what lets later signing run unattended; -f
  // replaces a key pair already in the folder.
  auto command = fmt::format("minisign -G -W -f -p {} -s {} </dev/null >/dev/null 2>&1", quoted(folder / "release.pub"),
                             quoted(folder / "release.key"));
  if (std::system(command.c_str()) != 0) return fail("minisign could not make a key pair (is minisign installed?)");
  return ReleaseSigner(std::move(folder));
}

std::string ReleaseSigner::configured_pubkey() const {
  auto file = read_file(folder_ / "release.pub").value_or("");
  // The encoded length counts a terminating NUL: 3 bytes of file give 5, of which 4 remain after
  // the resize below.
  std::string out(sodium_base64_encoded_len(file.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(file.data()), file.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> sign_with_key(const std::filesystem::path& key, const std::string& package,
                                  const std::string& trusted_comment, bool prehashed) {
  std::error_code ec;
  // The process id keeps parallel test processes apart, and the hash does so for different
  // packages or comments within one process.
  const auto folder = std::filesystem::temp_directory_path() /
                      fmt::format("fenlo-sign-{}-{}", ::getpid(), std::hash<std::string>{}(trusted_comment + package));
  std::filesystem::create_directories(folder, ec);
  const auto file = folder / "package";
  const auto sig = folder / "package.minisig";
  {
    // The inner scope closes the stream, so the whole package is on disk before minisign reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << package;
  }
  // A signature left from an earlier run must not pass for this one's.
  std::filesystem::remove(sig, ec);
  auto command = fmt::format("minisign -S {} -s {} -m {} -x {} -t {} </dev/null >/dev/null 2>&1", prehashed ? "" : "-l",
                             quoted(key), quoted(file), quoted(sig), quoted(trusted_comment));
  const int status = std::system(command.c_str());
  // Read before the folder goes; the checks come after the removal so that a failure leaves no
  // files behind either.
  auto text = read_file(sig);
  std::filesystem::remove_all(folder, ec);
  if (status != 0) return fail("minisign could not sign");
  if (!text) return fail("minisign wrote no signature");
  return *text;
}

Result<std::string> ReleaseSigner::sign(const std::string& package, const std::string& trusted_comment,
                                        bool prehashed) const {
  return sign_with_key(folder_ / "release.key", package, trusted_comment, prehashed);
}

std::shared_ptr<FakeUpdateFeed> FakeUpdateFeed::install(FakeCloud& cloud, std::string base_url) {
  auto feed = std::make_shared<FakeUpdateFeed>();
  feed->base_url_ = std::move(base_url);
  // Both handlers hold a share of the feed, so it lives as long as the routes do.
  cloud.route("GET", "/channels/{target}/x86_64.json", [feed](const Request& r) { return feed->answer_manifest(r); });
  cloud.route("GET", "/packages/{target}/{version}", [feed](const Request& r) { return feed->answer_package(r); });
  return feed;
}

void FakeUpdateFeed::publish(const std::string& target, FakeRelease release) {
  std::lock_guard lock(mutex_);
  releases_[target] = std::move(release);
}

void FakeUpdateFeed::hold_packages() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void FakeUpdateFeed::release_packages() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  // Several held requests and a waiting test may sleep on the same variable, so waking just one
  // could miss the request that should go on.
  changed_.notify_all();
}

bool FakeUpdateFeed::wait_for_held_request(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // The wait gives up the mutex, which lets a package request come in and raise the count.
  return changed_.wait_for(lock, timeout, [this] { return held_ > 0; });
}

Response FakeUpdateFeed::answer_manifest(const Request& request) {
  std::lock_guard lock(mutex_);
  const auto& target = request.params.at("target");
  auto it = releases_.find(target);
  if (it == releases_.end()) return Response{.status = 204};
  return Response::json({{"version", it->second.version},
                         {"notes", "Fixes"},
                         {"pub_date", "2026-12-01T10:00:00Z"},
                         {"url", fmt::format("{}/packages/{}/{}", base_url_, target, it->second.version)},
                         {"signature", it->second.signature}});
}

Response FakeUpdateFeed::answer_package(const Request& request) {
  std::unique_lock lock(mutex_);
  ++held_;
  // Wakes a test in wait_for_held_request before this request itself starts to wait.
  changed_.notify_all();
  // Bounded, so a test that forgets to release cannot hang the server's stop.
  changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !holding_; });
  --held_;
  // Looked up after the wait, so a release published during the hold counts: a request for 1.0
  // held while 1.1 replaces it gets the 404.
  auto it = releases_.find(request.params.at("target"));
  if (it == releases_.end() || it->second.version != request.params.at("version")) {
    return Response::text("no such package", 404);
  }
  Response response{.status = 200, .headers = {{"Content-Type", "application/octet-stream"}}, .body = it->second.package};
  response.chunked = !it->second.announce_size;
  return response;
}

}  // namespace fenlo::fakes
