// Application icons on a private X server: a child process's window icon becomes the PNG, the
// file serves later requests once the child has gone, and failures leave no file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <optional>

#include <openssl/evp.h>

#include "apps/icons.hpp"
#include "apps/png_decode.hpp"
#include "platform/linux/linux_platform.hpp"
#include "platform/linux/x11_icon_source.hpp"
#include "support/launched_program.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::apps {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs icon requests against a real X display, with a separate program supplying the window and
// its icon. The fixture opens the platform and the icon source and gives each test its own cache
// folder. The main test waits for the child's "ready", compares the PNG pixel by pixel with the
// child's pattern, ends the child and asks again. The others check that a name without a process
// and a folder without write permission give no answer and no file.
std::vector<std::uint8_t> from_base64(const std::string& text) {
  std::vector<std::uint8_t> out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

struct LinuxIcons : ::testing::Test {
  void SetUp() override {
    auto opened = platform::linux::LinuxPlatform::open();
    ASSERT_TRUE(opened) << opened.error();
    system = std::move(*opened);
    // Applications needs an opened platform, so it is held in an optional and filled here, not in
    // the constructor.
    applications.emplace(*system);
    icons = platform::linux::X11IconSource::open();
  }
  IconPeers peers() {
    return {.icons = icons.get(), .applications = &*applications,
            .local_app_data = [this] { return std::optional<fs::path>(local.path()); }};
  }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    // The cache folder may not exist yet; the error_code makes that an empty list.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(icon_cache_folder(local.path()), ec)) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }

  test::TempDir local;
  std::unique_ptr<platform::linux::LinuxPlatform> system;
  std::optional<platform::Applications> applications;
  std::unique_ptr<platform::linux::X11IconSource> icons;
};

TEST_F(LinuxIcons, AWindowIconOfARunningProcessBecomesThePngAndOutlivesIt) {
  // Held in an optional so that the child can be ended in the middle of the test.
  auto child = std::make_optional<test::LaunchedProgram>(std::vector<std::string>{FENLO_ICON_WINDOW_APP},
                                                         std::vector<std::pair<std::string, std::string>>{});
  // The child prints this after XSync, so by then the server has processed the window and its
  // properties.
  ASSERT_TRUE(child->wait_for_line("ready", 10s));

  auto answer = get_app_icon_png(peers(), "apps_icon_window");
  ASSERT_TRUE(answer);
  auto png = test::decode_png(from_base64(*answer));
  ASSERT_TRUE(png);
  // The window offers 16 × 16 first and 64 × 64 second, so this width shows that the larger image
  // was used.
  ASSERT_EQ(png->width, 64u);
  ASSERT_EQ(png->rgba.size(), 64u * 64 * 4);
  // Mismatches are counted so that a wrong picture gives one failure, not up to 4096.
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < 64 * 64; ++i) {
    // Repeats the child's formula in RGBA order. Pixel 100 is 300, 500 and 700 cut to a byte, that
    // is 44, 244 and 188, with alpha 101. Alpha runs from 1 to 255 and is never 0.
    const std::uint8_t expected[4] = {static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 5),
                                      static_cast<std::uint8_t>(i * 7), static_cast<std::uint8_t>(1 + i % 255)};
    wrong += !std::equal(expected, expected + 4, &png->rgba[i * 4]);
  }
  EXPECT_EQ(wrong, 0u);

  child.reset();
  EXPECT_EQ(get_app_icon_png(peers(), "apps_icon_window"), answer);
  // Underscores become dashes in the file name, though the request used the process name as it is.
  EXPECT_EQ(files(), std::vector<std::string>{"apps-icon-window.png"});
}

TEST_F(LinuxIcons, ANameWithoutAProcessLeavesNoFile) {
  EXPECT_FALSE(get_app_icon_png(peers(), "no-such-program-here"));
  EXPECT_TRUE(files().empty());
}

TEST_F(LinuxIcons, AReadOnlyCacheFolderGivesNothingAndNoFile) {
  if (geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::LaunchedProgram child({FENLO_ICON_WINDOW_APP}, {});
  ASSERT_TRUE(child.wait_for_line("ready", 10s));
  fs::create_directories(icon_cache_folder(local.path()));
  // Read and execute without write still lets files() list the folder, while no new file can be
  // created in it.
  fs::permissions(icon_cache_folder(local.path()), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(get_app_icon_png(peers(), "apps_icon_window"));
  EXPECT_TRUE(files().empty());
  fs::permissions(icon_cache_folder(local.path()), fs::perms::owner_all);
}

}  // namespace
}  // namespace fenlo::apps
