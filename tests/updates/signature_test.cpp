// Our verifier against packages signed by minisign itself, in both of its signature forms.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "config/app_config.hpp"
#include "fakes/fake_updates.hpp"
#include "support/temp_dir.hpp"
#include "updates/signature.hpp"

namespace fenlo::updates {
namespace {

// Checks that `verify_package` accepts a genuine signature in both forms and refuses altered
// packages, signatures and releases with the exact message for each. The fixture makes a signer
// and reads its public key anew for each test. To spoil a signature, a test picks one line of its
// text, decodes it from base64, changes a byte and puts it back, so the rest stays genuine. The
// last test leaves the fixture aside and signs with the key pair kept beside the tests, to show
// that it matches the key built into the program.
std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The length from libsodium includes the closing NUL: 3 bytes need 5 places, four characters and
  // the NUL, and the string keeps 4.
  out.resize(out.size() - 1);
  return out;
}

std::string unbase64(std::string_view text) {
  // Decoded data is never longer than its base64 text, so this is room enough; the real length is
  // cut to afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                    &length, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(length);
  return out;
}

// Line `index` (0-based) of a .sig text replaced by `edit` applied to it.
std::string edit_line(const std::string& sig, int index, const std::function<std::string(std::string)>& edit) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < sig.size()) {
    auto end = sig.find('\n', start);
    // On a last line without a newline `end` is npos, which makes the count huge; `substr` then
    // stops at the end of the text.
    lines.push_back(sig.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The line is handed over without its newline, and `index` must name a line that exists.
  lines[index] = edit(lines[index]);
  std::string out;
  // Each line gets a newline, so the result ends with one even if the input did not.
  for (const auto& l : lines) out += l + "\n";
  return out;
}

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = fakes::ReleaseSigner::create(dir.path() / "ours");
    ASSERT_TRUE(made.has_value()) << made.error();
    // The signer can only come from `create`, which may fail, so the member is an optional that is
    // filled here.
    signer.emplace(std::move(*made));
    auto read = read_public_key(signer->configured_pubkey());
    ASSERT_TRUE(read.has_value()) << read.error();
    key = *read;
  }
  // The trusted comment is made from the release, so passing another release gives a genuine
  // signature for the wrong version or target.
  std::string sign(const std::string& package, const SignedRelease& release, bool prehashed = true) {
    auto sig = signer->sign(package, trusted_comment_of(release), prehashed);
    EXPECT_TRUE(sig.has_value());
    // After a failed signing the test goes on with an empty text, and the failure is already
    // recorded above.
    return sig.value_or("");
  }

  // Declared before the signer, so it is destroyed after it; the signer was created in a folder
  // inside.
  test::TempDir dir;
  std::optional<fakes::ReleaseSigner> signer;
  PublicKey key;
  const std::string package = std::string(4096, 'x') + "the new build";
  const SignedRelease release{"0.9.0", "stable-windows"};
};

TEST_F(SignatureTest, BothMinisignFormsVerify) {
  for (bool prehashed : {true, false}) {
    auto sig = sign(package, release, prehashed);
    std::string line;
    (void)edit_line(sig, 1, [&line](std::string l) { return line = l; });
    // The first two bytes of the decoded line name the form: "ED" signs a hash of the package,
    // "Ed" the package itself. Without this check both rounds could be testing the same form.
    EXPECT_EQ(unbase64(line).substr(0, 2), prehashed ? "ED" : "Ed");
    auto verified = verify_package(package, sig, key, release);
    EXPECT_TRUE(verified.has_value()) << (prehashed ? "ED: " : "Ed: ") << verified.error();
    // The same file with Windows line ends, as a publisher's editor may save it.
    std::string crlf;
    for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    verified = verify_package(package, crlf, key, release);
    EXPECT_TRUE(verified.has_value()) << (prehashed ? "ED, CRLF: " : "Ed, CRLF: ") << verified.error();
  }
}

TEST_F(SignatureTest, RefusesAnythingElse) {
  const auto good = sign(package, release);
  auto other_dir = dir.path() / "theirs";
  auto other = fakes::ReleaseSigner::create(other_dir);
  ASSERT_TRUE(other.has_value());
  // Same package and same release, so the key is the only thing that differs.
  const auto foreign = other->sign(package, trusted_comment_of(release)).value_or("");

  struct Case {
    const char* name;
    std::string package;
    std::string signature;
    SignedRelease release;
    std::string error;
  };
  // Each case spoils one thing and leaves the rest genuine, so its message shows which check
  // refused it. The two cases for another release are signed properly with our key and fail only
  // on what the trusted comment says. For three lines, the search for a newline starts before the
  // closing one and so finds the end of the third line.
  const Case cases[] = {
      {"corrupted package", package + "!", good, release, "Update signature does not match the package"},
      {"truncated package", package.substr(0, package.size() - 1), good, release,
       "Update signature does not match the package"},
      {"corrupted signature line",
       package,
       edit_line(good, 1,
                 [](std::string l) {
                   auto raw = unbase64(l);
                   // The decoded line holds 2 bytes for the algorithm, 8 for the key id and 64 of
                   // signature. Byte 40 lies within the signature, so the key id still matches and
                   // the failure comes from the signature itself.
                   raw[40] ^= 1;
                   return base64(raw);
                 }),
       release,
       "Update signature does not match the package"},
      {"wrong key id", package, foreign, release, "Update signature was made with another key"},
      {"bad global signature", package,
       edit_line(good, 2, [](std::string) { return "trusted comment: version:9.9.9 target:stable-windows"; }), release,
       "Update signature's trusted comment does not verify"},
      {"another version", package, sign(package, {"0.8.0", "stable-windows"}), release,
       "Update signature is for another release (version:0.8.0 target:stable-windows)"},
      {"another target", package, sign(package, {"0.9.0", "internal-windows"}), release,
       "Update signature is for another release (version:0.9.0 target:internal-windows)"},
      {"unknown algorithm", package,
       edit_line(good, 1,
                 [](std::string l) {
                   auto raw = unbase64(l);
                   // Turns the algorithm name "ED" into "EX", which is neither of the two known
                   // forms.
                   raw[1] = 'X';
                   return base64(raw);
                 }),
       release, "Update signature is malformed: unknown signature algorithm"},
      {"three lines", package, good.substr(0, good.rfind('\n', good.size() - 2) + 1), release,
       "Update signature is malformed: not four lines"},
      {"not a signature", package, "just text", release, "Update signature is malformed: not four lines"},
  };
  for (const auto& c : cases) {
    auto verified = verify_package(c.package, c.signature, key, c.release);
    ASSERT_FALSE(verified.has_value()) << c.name;
    // The whole message is compared, so a case refused for a different reason fails here.
    EXPECT_EQ(verified.error(), c.error) << c.name;
  }
}

TEST(PublicKey, RefusesWhatIsNotAMinisignKey) {
  for (std::string_view text : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgKUldRPQo="}) {
    EXPECT_FALSE(read_public_key(text).has_value()) << text;
  }
}

// Development builds verify with the test-only key pair kept beside the tests.
TEST(PublicKey, ADevelopmentBuildCarriesTheTestOnlyKey) {
  const std::string_view configured = config::update_pubkey();
  if (configured.empty()) GTEST_SKIP() << "this build carries no update key";
  std::ifstream in(FENLO_TEST_UPDATE_KEY_DIR "/test-only-update-key.pub", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The configured key is the base64 of the whole .pub file, not just of the key line inside it.
  EXPECT_EQ(configured, base64(file));

  test::TempDir dir;
  const std::string package = "the app";
  const auto sig_path = dir.path() / "app.minisig";
  { std::ofstream(dir.path() / "app", std::ios::binary) << package; }
  // The input comes from /dev/null, so minisign cannot sit waiting for a password, and its output
  // is dropped, which leaves the exit status as the only sign of failure. The trusted comment has
  // to be written just as the verifier expects it for version 1.0.0.
  const auto command = fmt::format(
      "minisign -S -s '{}' -m '{}' -x '{}' -t 'version:1.0.0 target:stable-windows' </dev/null >/dev/null 2>&1",
      FENLO_TEST_UPDATE_KEY_DIR "/test-only-update-key.key", (dir.path() / "app").string(), sig_path.string());
  // Also fails when minisign is not installed, since the shell then returns a status other than 0.
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream sig_in(sig_path, std::ios::binary);
  const std::string sig((std::istreambuf_iterator<char>(sig_in)), std::istreambuf_iterator<char>());
  auto key = read_public_key(configured);
  ASSERT_TRUE(key.has_value());
  // Passes only if the configured public key belongs to the secret key used above.
  EXPECT_TRUE(verify_package(package, sig, *key, {"1.0.0", "stable-windows"}).has_value());
}

}  // namespace
}  // namespace fenlo::updates
