// The downloaded update: one package kept in memory from its download until it is installed,
// the command bodies that fill it and empty it, and the version whose quiet install failed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "platform/installer.hpp"
#include "updates/feed.hpp"

namespace fenlo::updates {

inline constexpr std::string_view kAppUpdateProgressEvent = "app-update-progress";
inline constexpr std::string_view kOnlyMainDownloads = "Only the main window can download an update";

// The reply of `download_app_update`, keys in this order.
struct AppUpdateDownload {
  std::optional<std::string> version;
  bool ready = false;
  bool operator==(const AppUpdateDownload&) const = default;
};
nlohmann::ordered_json to_json(const AppUpdateDownload& reply);

struct AppUpdateProgress {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};
nlohmann::ordered_json to_json(const AppUpdateProgress& progress);

// Counts the pieces of one download and says when a whole percent changed: one progress event
// per change, the first piece included; none at all while no size is announced.
class ProgressMeter {
 public:
  std::optional<AppUpdateProgress> add(std::size_t piece, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

struct UpdatesPeers {
  // Opens the channel of a target (the real feed; tests may hand a feed with other settings).
  std::function<Result<UpdateFeed>(std::string_view target)> open_feed;
  // Whether installing now would interrupt nothing (`is_app_update_safe`).
  std::function<bool()> is_app_update_safe;
  std::function<void(const AppUpdateProgress&)> emit_progress;
  platform::Installer* installer = nullptr;
};

class Updates {
 public:
  explicit Updates(UpdatesPeers peers) : p_(std::move(peers)) {}

  // `download_app_update` from window `window`; blocks on the network.
  Result<AppUpdateDownload> download_app_update(std::string_view window, const std::string& target);
  // None when nothing is stored, else the installed version; the error text of a failed install
  // (the package is put back unless a newer one arrived meanwhile).
  Result<std::optional<std::string>> install_app_update();
  void remember_failed_quiet_update();

  // The stored package's version, and the version whose quiet install failed.
  std::optional<std::string> downloaded_version() const;
  std::optional<std::string> failed_quiet_update_version() const;
  bool download_running() const { return download_running_.load(); }

 private:
  struct DownloadedUpdate {
    OfferedUpdate update;
    std::string package;
    PublicKey key;
  };

  UpdatesPeers p_;
  mutable std::mutex store_mutex_;
  std::optional<DownloadedUpdate> store_;
  std::mutex requested_mutex_;
  std::optional<std::string> requested_target_;
  std::atomic<bool> download_running_{false};
  mutable std::mutex failed_mutex_;
  std::optional<std::string> failed_quiet_update_version_;
};

}  // namespace fenlo::updates
