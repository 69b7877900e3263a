/*
 * Derives scrypt hashes through OpenSSL for account passwords and one-time passwords, and makes
 * the random salts and passwords that go with them. Every derivation runs inside Scrypt, which
 * takes a turn from one process-wide HashGate, so too many at once end in ErrBusy. CheckPassword
 * recomputes the account hash with the default parameters, while VerifyOneTimePassword takes them
 * from the stored record and bounds them first. A wrong password is the value false; an error
 * means that the check could not be made.
 */
#include "libs/passwords/passwords.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <malloc.h>

#include <charconv>
#include <memory>

namespace orvalo::passwords {

const Error ErrRandomSource = Error::New("passwords: random source failed");
const Error ErrHashing = Error::New("passwords: hashing failed");
const Error ErrBadHashFormat = Error::New("passwords: malformed password hash");
const Error ErrBusy = Error::New("passwords: too many password checks at once");

namespace {

constexpr std::string_view kHashPrefix = "scrypt$";
// VerifyOneTimePassword demands twice this many salt characters, so changing it makes stored
// one-time hashes malformed.
constexpr size_t kSaltBytes = 32;
// Bounds for parameters read back from stored hashes: enough for any hash we
// write, small enough that a damaged record cannot exhaust memory.
constexpr uint64_t kMaxN = uint64_t{1} << 20;
constexpr uint64_t kMaxMemory = 256ull << 20;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Takes one spelling per number: a leading zero is refused, and with it "0" itself, so parsed
// values are at least 1. Text left over, as in "8x", and overflow of T fail too.
template <typename T>
bool ParseNumber(std::string_view s, T* out) {
  if (s.empty() || s.size() > 12 || s[0] == '0') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && end == s.data() + s.size();
}

// A uniform index below n from the random source.
Expected<uint32_t> RandIndex(uint32_t n) {
  // Values at or above the largest fitting multiple of n are drawn again, or low indexes would
  // come up more often. For n = 10 limit is 4294967290, so the top 6 values are rejected. n must
  // not be 0.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % n;
  for (;;) {
    auto b = RandBytes(4);
    if (!b) return Unexpected(b.error());
    uint32_t v = (uint32_t{(*b)[0]} << 24) | (uint32_t{(*b)[1]} << 16) | (uint32_t{(*b)[2]} << 8) | (*b)[3];
    if (v < limit) return v % n;
  }
}

// k distinct characters of pool, in random order.
Status PickDistinct(std::string pool, size_t k, std::string* out) {
  for (size_t i = 0; i < k; i++) {
    // Swaps a random one of the remaining characters into place i: with ten digits the first draw
    // is 0 to 9, the fifth 0 to 5. Places before i stay fixed, so nothing repeats; k must not
    // exceed the pool size.
    auto j = RandIndex(static_cast<uint32_t>(pool.size() - i));
    if (!j) return Unexpected(j.error());
    std::swap(pool[i], pool[i + *j]);
    *out += pool[i];
  }
  return Ok();
}

HashGate& ProcessGate() {
  static HashGate gate{HashLimits{}};
  return gate;
}

// scrypt's block (N * r * 128 bytes, 16 MiB for an account password) is
// allocated and freed by OpenSSL on the hashing thread. glibc's moving mmap
// threshold soon puts blocks that size into per-thread arenas, which keep them
// after the free: every worker that ever hashed would hold one. A fixed
// threshold maps such blocks on their own, so the free hands them back.
void MapLargeBlocksOnTheirOwn() {
  // 4 MiB lies below the 16 MiB block, and setting it also stops glibc from moving the threshold.
  // It holds for the whole process, so it is done once.
  static const bool set = [] { return mallopt(M_MMAP_THRESHOLD, 4 << 20) == 1; }();
  (void)set;
}

}  // namespace

bool HashGate::Enter() {
  std::unique_lock lock(mu_);
  if (running_ < limits_.running) {
    running_++;
    return true;
  }
  if (waiting_ >= limits_.waiting) return false;
  waiting_++;
  // Gives up the lock while waiting and tests running_ again on each wake-up, since a new caller
  // may have taken the freed turn first. With the default limits two run, eight wait, and an
  // eleventh caller is refused at once above.
  bool turn = cv_.wait_for(lock, limits_.wait, [&] { return running_ < limits_.running; });
  waiting_--;
  if (!turn) return false;
  running_++;
  return true;
}

void HashGate::Leave() {
  {
    std::lock_guard lock(mu_);
    running_--;
  }
  cv_.notify_one();
}

void HashGate::SetLimits(const HashLimits& limits) {
  {
    std::lock_guard lock(mu_);
    limits_ = limits;
  }
  // A raised limit can open several turns, so every waiter looks again. After a lowered one,
  // running_ may stay above the limit until enough hashes finish.
  cv_.notify_all();
}

int HashGate::Waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

void SetHashLimits(const HashLimits& limits) { ProcessGate().SetLimits(limits); }

Expected<std::vector<uint8_t>> Scrypt(std::string_view password, std::string_view salt, const ScryptParams& params) {
  std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_SCRYPT, nullptr),
                                                        EVP_KDF_free);
  if (!kdf) return Unexpected(ErrHashing.Wrap("scrypt is not available"));
  std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()), EVP_KDF_CTX_free);
  if (!ctx) return Unexpected(ErrHashing);
  static char kEmpty[1] = {0};
  // The parameter array keeps pointers to these copies, so they have to live until the derivation
  // is done.
  uint64_t n = params.n;
  uint32_t r = params.r, p = params.p;
  uint64_t maxmem = kMaxMemory;
  OSSL_PARAM ps[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD,
                                        password.empty() ? kEmpty : const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.empty() ? kEmpty : const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_MAXMEM, &maxmem),
      OSSL_PARAM_construct_end(),
  };
  std::vector<uint8_t> out(params.length);
  MapLargeBlocksOnTheirOwn();
  // Entered after the other steps that can fail or throw, so no path leaves between Enter and
  // Leave and loses a turn for good.
  if (!ProcessGate().Enter()) return Unexpected(ErrBusy);
  int derived = EVP_KDF_derive(ctx.get(), out.data(), out.size(), ps);
  ProcessGate().Leave();
  if (derived != 1) return Unexpected(ErrHashing);
  return out;
}

Expected<std::vector<uint8_t>> RandBytes(size_t count) {
  std::vector<uint8_t> out(count);
  if (count > 0 && RAND_bytes(out.data(), static_cast<int>(count)) != 1) return Unexpected(ErrRandomSource);
  return out;
}

Expected<std::string> HashPassword(std::string_view password, std::string_view salt) {
  auto raw = Scrypt(password, salt);
  if (!raw) return Unexpected(raw.error());
  return Hex(*raw);
}

Expected<std::string> GenerateSalt() {
  auto bytes = RandBytes(kSaltBytes);
  if (!bytes) return Unexpected(bytes.error());
  return Hex(*bytes);
}

Expected<bool> CheckPassword(std::string_view password, std::string_view salt, std::string_view stored_hash) {
  // Hashes before looking at stored_hash, so an account with an empty one costs the same scrypt
  // run as a wrong password. The length test must stay ahead of the comparison, which reads
  // hash->size() bytes from both.
  auto hash = HashPassword(password, salt);
  if (!hash) return Unexpected(hash.error());
  if (hash->size() != stored_hash.size()) return false;
  return CRYPTO_memcmp(hash->data(), stored_hash.data(), hash->size()) == 0;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  unsigned char da[SHA256_DIGEST_LENGTH], db[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da);
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db);
  int same_digest = CRYPTO_memcmp(da, db, sizeof da) == 0;
  int same_length = a.size() == b.size();
  return (same_digest & same_length) != 0;
}

Expected<std::string> GenerateOneTimePassword() {
  std::string chars;
  ORVALO_TRY(PickDistinct("0123456789", 5, &chars));
  ORVALO_TRY(PickDistinct("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ", 7, &chars));
  std::string out;
  // Until here the digits come first; drawing all twelve from chars shuffles them. The two pools
  // share no character, so none repeats.
  ORVALO_TRY(PickDistinct(chars, chars.size(), &out));
  return out;
}

bool IsHashedOneTimePassword(std::string_view stored) { return stored.substr(0, kHashPrefix.size()) == kHashPrefix; }

Expected<std::string> HashOneTimePassword(std::string_view clear) {
  auto salt = GenerateSalt();
  if (!salt) return Unexpected(salt.error());
  // The same object feeds Scrypt and the record, so the record names the parameters really used
  // and stays checkable if the defaults change.
  ScryptParams params;
  auto raw = Scrypt(clear, *salt, params);
  if (!raw) return Unexpected(raw.error());
  return fmt::format("scrypt${}${}${}${}${}", params.n, params.r, params.p, *salt, Hex(*raw));
}

Expected<bool> VerifyOneTimePassword(std::string_view stored, std::string_view clear) {
  // Needed before the clear-text comparison, where two empty strings would be equal.
  if (stored.empty()) return false;
  if (!IsHashedOneTimePassword(stored)) return ConstantTimeEqual(stored, clear);

  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t pos = stored.find('$', start);
    parts.push_back(stored.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  ScryptParams params;
  auto bad = [] { return Unexpected(ErrBadHashFormat); };
  if (parts.size() != 6 || !ParseNumber(parts[1], &params.n) || !ParseNumber(parts[2], &params.r) ||
      !ParseNumber(parts[3], &params.p)) {
    return bad();
  }
  // A power of two shares no bit with its predecessor: 16384 & 16383 is 0, 16385 & 16384 is not. N
  // and r are bounded before they are multiplied, so the product, at most 2^32, fits 64 bits. With
  // r = 8, N may reach 131072, which needs 128 MiB.
  if (params.n < 2 || params.n > kMaxN || (params.n & (params.n - 1)) != 0 || params.r > 32 || params.p > 16 ||
      128 * params.n * params.r > kMaxMemory / 2) {
    return bad();
  }
  std::string_view salt = parts[4], hash = parts[5];
  if (salt.size() != kSaltBytes * 2 || !IsLowerHex(salt) || hash.size() < 32 || hash.size() > 256 ||
      hash.size() % 2 != 0 || !IsLowerHex(hash)) {
    return bad();
  }
  // Makes got exactly as long as hash, which the final comparison relies on: 128 characters ask
  // for 64 bytes.
  params.length = hash.size() / 2;
  auto raw = Scrypt(clear, salt, params);
  if (!raw) return Unexpected(raw.error());
  std::string got = Hex(*raw);
  return CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

}  // namespace orvalo::passwords
