// The icon rules as tables (file key, pixel fix-up, PNG round trip) and the icon cache on a
// private folder with a scripted icon source.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/resource.h>

#include <csignal>

#include <filesystem>
#include <fstream>

#include "apps/icons.hpp"
#include "apps/png_decode.hpp"
#include "platform/fake/fake_icon_source.hpp"
#include "platform/fake/fake_platform.hpp"
#include "support/temp_dir.hpp"

namespace fenlo::apps {
namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::IconBits;

// Checks an icon's way from raw BGRA bits to a cached PNG, first step by step and then as a whole.
// The table tests cover the file key and the colour and alpha fix-up, and two short ones cover PNG
// and base64. The IconCache fixture then runs the full request against a temporary folder, with a
// scripted process table and icon source. Its tests count the requests to that source and list the
// folder to tell a fresh icon from a stored one and to show that failures leave nothing behind.
struct KeyCase {
  std::string_view name;
  std::string_view key;
};
// ASCII letters are lowered and digits kept; other characters become a dash each. "../etc/passwd"
// starts with three such characters, hence three leading dashes, and its inner slash becomes a
// fourth.
constexpr KeyCase kKeys[] = {
    {"Microsoft Teams", "microsoft-teams"},
    {"Zoom.us", "zoom-us"},
    {"Café", "caf-"},           // one "-" per character, not per byte
    {" Zoom", "-zoom"},         // nothing trimmed
    {"a  b", "a--b"},           // nothing collapsed
    {"Win32 App 2", "win32-app-2"},
    {"日本", "--"},
    {"../etc/passwd", "---etc-passwd"},  // no path ever leaves the cache folder
};

TEST(IconKey, MapsEveryCharacterByTable) {
  for (const auto& c : kKeys) EXPECT_EQ(icon_key(c.name), c.key) << c.name;
}

// One 2 × 2 icon: four BGRA pixels.
Bytes bgra(std::initializer_list<std::uint8_t> bytes) { return Bytes(bytes); }

// An empty rgba means that no picture is expected for these bits.
struct PixelCase {
  std::string_view what;
  IconBits bits;
  std::optional<Bytes> rgba;
};

TEST(IconPixels, FixesColourOrderAndTransparencyByTable) {
  // One alpha byte that is not zero is enough to trust the colour data: the mask is then ignored,
  // and pixels two and four stay transparent because their own alpha is 0.
  const Bytes colour_with_alpha = bgra({1, 2, 3, 255, 4, 5, 6, 0, 7, 8, 9, 128, 10, 11, 12, 0});
  const Bytes colour_without_alpha = bgra({1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0});
  // Black (0) is opaque, white (255) transparent.
  const Bytes mask = bgra({0, 0, 0, 0, 255, 255, 255, 0, 0, 9, 9, 9, 255, 0, 0, 0});
  // Follow the third pixel, 7, 8, 9 with alpha 0: blue and red swap to 9, 8, 7, and the mask bytes
  // 0, 9, 9, 9 count as black because just the first is read, so alpha becomes 255. The fourth has
  // mask bytes 255, 0, 0, 0 and becomes transparent for the same reason.
  const PixelCase cases[] = {
      {"alpha present: only blue and red swap", {colour_with_alpha, mask},
       bgra({3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 128, 12, 11, 10, 0})},
      {"no alpha: alpha from the mask's first byte", {colour_without_alpha, mask},
       bgra({3, 2, 1, 255, 6, 5, 4, 0, 9, 8, 7, 255, 12, 11, 10, 0})},
      {"no alpha, no mask: opaque", {colour_without_alpha, std::nullopt},
       bgra({3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255})},
      {"no alpha, mask of another size: as if unreadable", {colour_without_alpha, bgra({0, 0, 0, 0})},
       bgra({3, 2, 1, 255, 6, 5, 4, 255, 9, 8, 7, 255, 12, 11, 10, 255})},
      {"monochrome: mask only", {std::nullopt, mask}, std::nullopt},
      {"colour of another size", {bgra({1, 2, 3, 4}), std::nullopt}, std::nullopt},
  };
  // A side of 2 calls for 2 * 2 * 4 = 16 bytes, which is why the four-byte colour and mask above
  // count as another size.
  for (const auto& c : cases) EXPECT_EQ(icon_rgba(c.bits, 2), c.rgba) << c.what;
}

Bytes pattern(int size) {
  Bytes rgba(static_cast<std::size_t>(size) * size * 4);
  // i * 7 alone repeats every 256 bytes, which is exactly one row of 64 pixels, so all rows would
  // look alike. Adding i / 256 shifts each row by one: byte 0 is 0 and byte 256 is 1. Swapped or
  // repeated rows therefore show up in a comparison.
  for (std::size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  return rgba;
}

TEST(IconPng, DecodesToTheSamePixels) {
  const Bytes rgba = pattern(kIconSize);
  auto png = encode_png(rgba, kIconSize);
  ASSERT_TRUE(png);
  auto decoded = test::decode_png(*png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 64u);
  EXPECT_EQ(decoded->height, 64u);
  EXPECT_EQ(decoded->rgba, rgba);
  // Ten bytes are not the 64 * 64 * 4 = 16384 that the size calls for, so the encoder refuses
  // them.
  EXPECT_FALSE(encode_png(Bytes(10), kIconSize));
}

TEST(IconBase64, UsesTheStandardPaddedAlphabet) {
  // The first three bytes split into the six-bit values 62, 63, 62, 63, the two that differ
  // between the standard and the URL-safe alphabet. The single "a" left over forces two padding
  // signs.
  const Bytes bytes{0xfb, 0xff, 0xbf, 'a'};
  EXPECT_EQ(base64(bytes), "+/+/YQ==");
  EXPECT_EQ(base64({}), "");
}

// The cache with a scripted system: one running "Zoom" whose icon is the pattern.
struct IconCache : ::testing::Test {
  IconCache() {
    platform.processes[7] = "C:\\Apps\\Zoom.exe";
    IconBits bits;
    Bytes colour = pattern(kIconSize);
    // Blue and red are swapped in advance so that the fix-up swaps them back and the finished PNG
    // can be compared with pattern() directly.
    for (std::size_t i = 0; i < colour.size(); i += 4) std::swap(colour[i], colour[i + 2]);  // as BGRA
    bits.colour = colour;
    icons.set_icon("C:\\Apps\\Zoom.exe", bits);
  }
  // The result points into the fixture and its callback captures this, so it must not outlive the
  // test.
  IconPeers peers() {
    return {.icons = &icons, .applications = &applications, .local_app_data = [this] {
              return std::optional<fs::path>(local.path());
            }};
  }
  fs::path folder() { return icon_cache_folder(local.path()); }
  std::vector<std::string> files() {
    std::vector<std::string> names;
    // With an error_code a missing cache folder reads as an empty list instead of throwing, which
    // the failure tests rely on.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder(), ec)) names.push_back(e.path().filename().string());
    return names;
  }

  test::TempDir local;
  platform::fake::FakePlatform platform;
  platform::Applications applications{platform};
  platform::fake::FakeIconSource icons;
};

// Same padding rule as in the encoder test: "YWI=" decodes to 3 reported bytes, less 1, which
// leaves "ab".
Bytes from_base64(const std::string& text) {
  Bytes out(text.size());
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

TEST_F(IconCache, MakesTheIconOnceAndServesTheFileAfterTheApplicationHasGone) {
  auto first = get_app_icon_png(peers(), "Zoom");
  ASSERT_TRUE(first);
  auto decoded = test::decode_png(from_base64(*first));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->rgba, pattern(kIconSize));
  EXPECT_EQ(files(), std::vector<std::string>{"zoom.png"});

  // No process is left to take an icon from, so the second answer has to come from zoom.png.
  platform.processes.clear();
  auto second = get_app_icon_png(peers(), "Zoom");
  EXPECT_EQ(second, first);
  EXPECT_EQ(icons.requests().size(), 1u);
}

TEST_F(IconCache, PrefersTheExeBesideTheReportedPath) {
  const fs::path bin = local.path() / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "tool.exe") << "x";
  // The reported path has no extension, and just tool.exe exists on disk. The single request
  // expected below must name that file, not the reported path.
  platform.processes[8] = (bin / "tool").string();
  IconBits bits;
  bits.colour = Bytes(kIconSize * kIconSize * 4, 0);
  icons.set_icon((bin / "tool.exe").string(), bits);
  ASSERT_TRUE(get_app_icon_png(peers(), "tool"));
  EXPECT_EQ(icons.requests(), std::vector<std::string>{(bin / "tool.exe").string()});
}

TEST_F(IconCache, FailuresAnswerNothingAndLeaveNoFile) {
  // No process by that name.
  EXPECT_FALSE(get_app_icon_png(peers(), "Slack"));
  // A running process without an icon, and one whose icon is monochrome.
  platform.processes[9] = "C:\\Apps\\Plain.exe";
  EXPECT_FALSE(get_app_icon_png(peers(), "Plain"));
  platform.processes[10] = "C:\\Apps\\Mono.exe";
  // This icon has a mask but no colour bits, so the source answers and the conversion yields
  // nothing.
  icons.set_icon("C:\\Apps\\Mono.exe", IconBits{std::nullopt, Bytes(kIconSize * kIconSize * 4, 0)});
  EXPECT_FALSE(get_app_icon_png(peers(), "Mono"));
  EXPECT_TRUE(files().empty());

  // No local application-data folder, and one where the cache folder cannot be made.
  IconPeers unknown = peers();
  unknown.local_app_data = [] { return std::optional<fs::path>(); };
  EXPECT_FALSE(get_app_icon_png(unknown, "Zoom"));
  IconPeers blocked = peers();
  // A regular file stands where a folder is needed, so no cache folder can be created beneath it.
  std::ofstream(local.path() / "file") << "x";
  blocked.local_app_data = [this] { return std::optional<fs::path>(local.path() / "file"); };
  EXPECT_FALSE(get_app_icon_png(blocked, "Zoom"));
}

TEST_F(IconCache, AWriteCutShortLeavesNeitherIconNorTemporaryFile) {
  // A file-size limit stands in for a full disk (it binds root too): the write stops part-way.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // The default action of SIGXFSZ ends the process. Ignored, it lets the write return an error
  // that the code under test can handle.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Just the soft limit drops, because a lowered hard limit could not be raised again without
  // privileges.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto answer = get_app_icon_png(peers(), "Zoom");
  // Limit and signal handler go back before the expectations, so that later writes, including the
  // retry below, are not cut short too.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);

  EXPECT_FALSE(answer);
  EXPECT_TRUE(files().empty());
  // The next request tries again from the running application.
  EXPECT_TRUE(get_app_icon_png(peers(), "Zoom"));
  // Two requests show that the failed write left nothing that could be served as a stored icon.
  EXPECT_EQ(icons.requests().size(), 2u);
}

}  // namespace
}  // namespace fenlo::apps
