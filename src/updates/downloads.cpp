/*
 * Keeps at most one downloaded package in memory until it is installed. A download request checks
 * the feed, then reuses a stored package of the same version and target or fetches and stores a
 * new one; installing takes the package out, verifies it again and hands it to the platform
 * installer. The requested target, the store and the failed version have separate mutexes, and
 * none is held during network work or installation. Locks nest in one order: requested target,
 * store, failed version.
 */
#include "updates/downloads.hpp"

#include <fmt/format.h>

#include "base/log.hpp"

namespace fenlo::updates {
namespace {

auto log() { return logger("fenlo_lib::updates"); }

// The last segment of the package's path: what kind of installer it is.
std::string file_name_of(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  auto slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

}  // namespace

nlohmann::ordered_json to_json(const AppUpdateDownload& reply) {
  nlohmann::ordered_json out;
  out["version"] = reply.version ? nlohmann::ordered_json(*reply.version) : nlohmann::ordered_json(nullptr);
  out["ready"] = reply.ready;
  return out;
}

nlohmann::ordered_json to_json(const AppUpdateProgress& progress) {
  nlohmann::ordered_json out;
  out["received"] = progress.received;
  out["total"] = progress.total ? nlohmann::ordered_json(*progress.total) : nlohmann::ordered_json(nullptr);
  return out;
}

std::optional<AppUpdateProgress> ProgressMeter::add(std::size_t piece, std::optional<std::uint64_t> total) {
  received_ += piece;
  if (!total) return std::nullopt;
  // A total of 0 is divided as 1 to avoid division by zero. With a total of 2000, pieces of 10, 5
  // and 10 bytes reach 0, 0 and 1 percent, so the first and third are reported; last_percent_
  // starts empty, which lets the first 0 through.
  const std::uint64_t percent = received_ * 100 / (*total == 0 ? 1 : *total);
  if (last_percent_ == percent) return std::nullopt;
  last_percent_ = percent;
  return AppUpdateProgress{received_, total};
}

Result<AppUpdateDownload> Updates::download_app_update(std::string_view window, const std::string& target) {
  if (window != "main") return fail(std::string(kOnlyMainDownloads));
  {
    std::lock_guard lock(requested_mutex_);
    requested_target_ = target;
  }
  {
    std::lock_guard lock(store_mutex_);
    // A package for another target is dropped before the network is touched, so it is gone even if
    // the check below fails.
    if (store_ && store_->update.target != target) store_.reset();
  }
  // The page shows only that the check failed; why it did is for the log.
  auto feed = p_.open_feed(target);
  if (!feed) {
    log()->warn("[updates] update check for {} failed: {}", target, feed.error());
    return fail(feed.error());
  }
  auto offered = feed->check();
  if (!offered) {
    log()->warn("[updates] update check for {} failed: {}", target, offered.error());
    return fail(offered.error());
  }
  std::optional<std::string> version = *offered ? std::optional<std::string>((*offered)->version) : std::nullopt;
  {
    std::lock_guard lock(store_mutex_);
    if (store_ && version && store_->update.target == target && store_->update.version == *version) {
      return AppUpdateDownload{version, true};
    }
    store_.reset();
  }
  if (!version) return AppUpdateDownload{std::nullopt, false};
  if (!p_.is_app_update_safe || !p_.is_app_update_safe()) return AppUpdateDownload{version, false};
  // The exchange lets one caller through; a second gets the version with ready false. This return
  // must stay ahead of the Running guard, whose destructor would otherwise clear the flag of the
  // download under way.
  if (download_running_.exchange(true)) return AppUpdateDownload{version, false};

  Result<std::string> package = fail("the download did not run");
  {
    // Cleared however the download ends, so a failure never blocks later downloads.
    struct Running {
      std::atomic<bool>& flag;
      ~Running() { flag = false; }
    } running{download_running_};
    ProgressMeter meter;
    package = feed->download(**offered, [&](std::size_t piece, std::optional<std::uint64_t> total) {
      if (auto progress = meter.add(piece, total); progress && p_.emit_progress) p_.emit_progress(*progress);
    });
  }
  if (!package) {
    log()->warn("[updates] download of {} failed: {}", *version, package.error());
    return fail(package.error());
  }

  std::lock_guard requested(requested_mutex_);
  // Another target may have been requested during the transfer, and then this package is
  // discarded. The lock stays held until the package is stored, so a later request can only change
  // the target afterwards, and it then drops the package itself.
  if (requested_target_ != target) return AppUpdateDownload{std::nullopt, false};
  log()->info("[updates] downloaded {} for {}", *version, target);
  {
    std::lock_guard lock(store_mutex_);
    store_ = DownloadedUpdate{std::move(**offered), std::move(*package), feed->key()};
  }
  return AppUpdateDownload{version, true};
}

Result<std::optional<std::string>> Updates::install_app_update() {
  std::optional<DownloadedUpdate> taken;
  {
    std::lock_guard lock(store_mutex_);
    // Taking the package out under the lock means a second install running at the same time finds
    // nothing and returns none.
    taken.swap(store_);
  }
  if (!taken) return std::optional<std::string>();
  const auto& update = taken->update;
  // Checked again right before it runs: the bytes have sat in memory since the download.
  if (auto verified = verify_package(taken->package, update.signature, taken->key, {update.version, update.target});
      !verified) {
    return fail(verified.error());  // never put back: it would fail the same way every time
  }
  Result<void> installed = p_.installer ? p_.installer->install({.package = taken->package,
                                                      .version = update.version,
                                                      .file_name = file_name_of(update.url)})
                             : fail("No installer in this build");
  if (!installed) {
    std::lock_guard lock(store_mutex_);
    if (!store_) store_ = std::move(taken);
    return fail(installed.error());
  }
  log()->info("[updates] installed {}", update.version);
  return std::optional<std::string>(update.version);
}

void Updates::remember_failed_quiet_update() {
  std::lock_guard store(store_mutex_);
  // An empty store clears the remembered version. A package that failed verification is not put
  // back, so its version is not remembered here.
  std::optional<std::string> version = store_ ? std::optional<std::string>(store_->update.version) : std::nullopt;
  std::lock_guard failed(failed_mutex_);
  failed_quiet_update_version_ = std::move(version);
}

std::optional<std::string> Updates::downloaded_version() const {
  std::lock_guard lock(store_mutex_);
  return store_ ? std::optional<std::string>(store_->update.version) : std::nullopt;
}

std::optional<std::string> Updates::failed_quiet_update_version() const {
  std::lock_guard lock(failed_mutex_);
  return failed_quiet_update_version_;
}

}  // namespace fenlo::updates
