// Client recording ids: random-keyed SipHash-1-3 over a counter and the wall clock, shaped as a
// version-4 UUID. The keys are drawn once per store, when it is built.
#include "meeting/store/storage.hpp"

#include <chrono>
#include <mutex>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include "meeting/store/layout.hpp"

namespace fenlo::meeting::store {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdUnavailable = "could not generate a client recording id: SipHash unavailable";

// Reads eight bytes with the lowest first, whatever the machine's own byte order: 01 02 followed
// by six zeros gives 0x0201.
std::uint64_t load_le64(const unsigned char* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// SipHash-1-3 of `message` under (k0, k1), as OpenSSL computes it with one compression and
// three finalization rounds. Nothing when OpenSSL cannot compute it: a fixed fallback value would
// give every id the same bytes.
std::optional<std::uint64_t> siphash13(OSSL_LIB_CTX* library, std::uint64_t k0, std::uint64_t k1,
                                       const unsigned char* message, std::size_t size) {
  unsigned char key[16];
  // SipHash takes its 16-byte key as two little-endian words, k0 first.
  for (int i = 0; i < 8; ++i) {
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  std::optional<std::uint64_t> result;
  EVP_MAC* mac = EVP_MAC_fetch(library, "SIPHASH", nullptr);
  EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
  if (ctx != nullptr) {
    // These must be set explicitly, because OpenSSL's defaults are a 16-byte result and the 2-4
    // round variant.
    unsigned int out_size = 8, c_rounds = 1, d_rounds = 3;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &out_size),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                           OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
    unsigned char out[8] = {};
    std::size_t out_len = 0;
    if (EVP_MAC_init(ctx, key, sizeof key, params) == 1 && EVP_MAC_update(ctx, message, size) == 1 &&
        EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1 && out_len == 8) {
      result = load_le64(out);
    }
  }
  // Both free functions accept null, so this one path also serves a failed fetch or context.
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  // Empties the thread's OpenSSL error queue, so a failure here is not mistaken for that of a
  // later OpenSSL call.
  ERR_clear_error();
  return result;
}
}  // namespace

RecordingStore::RecordingStore(std::optional<fs::path> data_folder, persist::FileWriter& writer, Clock& clock)
    : data_folder_(std::move(data_folder)), writer_(writer), clock_(clock) {
  unsigned char seed[16] = {};
  // When the random draw fails the store is still built, and new_client_recording_id refuses to
  // make ids instead.
  id_keys_ready_ = RAND_bytes(seed, sizeof seed) == 1;
  id_k0_ = load_le64(seed);
  id_k1_ = load_le64(seed + 8);
}

// The id is made before the metadata is touched, so a failure there changes nothing. It is
// returned only once update_meta has succeeded.
Result<std::string> RecordingStore::assign_client_recording_id(std::string_view session_id) {
  auto id = new_client_recording_id();
  if (!id) return pass(id);
  auto r = update_meta(session_id, [&](RecordingMeta& m) -> Result<void> {
    m.realtime.reset();
    m.client_recording_id = *id;
    return {};
  });
  if (!r) return pass(r);
  return id;
}

Result<std::string> RecordingStore::new_client_recording_id() {
  std::uint64_t counter, k0, k1;
  {
    if (!id_keys_ready_) return fail(std::string(kIdUnavailable));
    std::lock_guard lock(id_mutex_);
    // Counter and key are taken together under the lock, so concurrent calls get different pairs.
    // Hashing happens after the lock is released.
    counter = id_counter_++;
    k0 = id_k0_++;
    k1 = id_k1_;
  }
  auto since = clock_.wall_now().time_since_epoch();
  unsigned __int128 nanos = 0;
  // A clock before the epoch counts as 0, since a negative count would turn into a huge unsigned
  // number.
  if (since.count() > 0) {
    nanos = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  }
  // Layout, all little-endian: bytes 0-7 counter, 8-23 nanoseconds, 24-31 selector.
  unsigned char message[32];
  for (int i = 0; i < 8; ++i) message[i] = static_cast<unsigned char>(counter >> (8 * i));
  for (int i = 0; i < 16; ++i) message[8 + i] = static_cast<unsigned char>(nanos >> (8 * i));
  unsigned char bytes[16];
  // One hash gives 8 bytes and the id needs 16, so the message is hashed twice with only the
  // selector differing.
  for (std::uint64_t selector = 0; selector < 2; ++selector) {
    for (int i = 0; i < 8; ++i) message[24 + i] = static_cast<unsigned char>(selector >> (8 * i));
    auto h = siphash13(crypto_library_, k0, k1, message, sizeof message);
    if (!h) return fail(std::string(kIdUnavailable));
    for (int i = 0; i < 8; ++i) bytes[selector * 8 + i] = static_cast<unsigned char>(*h >> (8 * i));
  }
  // Sets the UUID version to 4 and, on the next line, the variant bits: 0xAB becomes 0x4B, and
  // 0xFF in byte 8 becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  std::string hex;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give the 8-4-4-4-12 grouping, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", bytes[i]);
  }
  return hex;
}

}  // namespace fenlo::meeting::store
