#include "platform/installer.hpp"

#include <fstream>
#include <random>

#include <fmt/format.h>

namespace fenlo::platform {

Result<void> ExecutableReplacer::install(const InstallRequest& request) {
  namespace fs = std::filesystem;
  if (request.package.empty()) return fail("Update package is empty");
  std::random_device random;
  const fs::path staged =
      installed_.parent_path() / fmt::format(".{}.update-{:08x}", installed_.filename().string(), random());
  std::error_code ec;
  {
    // A fresh random name, readable by its owner only until it is complete.
    if (fs::exists(staged, ec)) return fail(fmt::format("could not write the update beside {}", installed_.string()));
    std::ofstream out(staged, std::ios::binary | std::ios::trunc | std::ios::out);
    if (!out) return fail(fmt::format("could not write the update beside {}", installed_.string()));
    fs::permissions(staged, fs::perms::owner_read | fs::perms::owner_write, ec);
    out.write(request.package.data(), static_cast<std::streamsize>(request.package.size()));
    out.flush();
    if (!out) {
      out.close();
      fs::remove(staged, ec);
      return fail(fmt::format("could not write the update beside {}", installed_.string()));
    }
  }
  fs::permissions(staged,
                  fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                      fs::perms::others_exec,
                  ec);
  if (!ec) fs::rename(staged, installed_, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(fmt::format("could not replace {}: {}", installed_.string(), ec.message()));
  }
  return {};
}

}  // namespace fenlo::platform
