#pragma once
// Password hashing and checking with scrypt, one-time passwords, and
// constant-time comparison of secrets.
//
// Account passwords: scrypt (N 16384, r 8, p 1, 64 bytes) of the password with
// the account's salt text (its 64 hexadecimal characters are the salt as given,
// not the bytes they spell), written as 128 lower-case hexadecimal characters.
//
// One-time passwords are stored hashed, in a self-describing form:
//   "scrypt$<N>$<r>$<p>$<salt>$<hash hex>"
// where <salt> is 64 lower-case hexadecimal characters used, like an account
// salt, as text, and the length of <hash hex> gives the output length. A stored
// value not in that form is a clear-text one-time password of an older data
// directory and is compared as it stands.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"

namespace orvalo::passwords {

extern const Error ErrRandomSource;  // "passwords: random source failed"
extern const Error ErrHashing;       // "passwords: hashing failed"
extern const Error ErrBadHashFormat; // "passwords: malformed password hash"
extern const Error ErrBusy;          // "passwords: too many password checks at once"

// How many scrypt computations run at once (an account password's takes 16 MiB),
// how many more may wait for a turn, and for how long; a check that gets no turn
// fails with ErrBusy.
struct HashLimits {
  int running = 2;
  int waiting = 8;
  std::chrono::milliseconds wait = std::chrono::seconds(10);
};
// The limits every hash of this process runs under.
void SetHashLimits(const HashLimits& limits);

// Turns for a bounded number of runners, with a bounded queue and a time limit.
class HashGate {
 public:
  explicit HashGate(const HashLimits& limits) : limits_(limits) {}
  // True with a turn (give it back with Leave); false when the queue is full or
  // no turn came in time.
  bool Enter();
  void Leave();
  void SetLimits(const HashLimits& limits);
  int Waiting() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  HashLimits limits_;
  int running_ = 0;
  int waiting_ = 0;
};

struct ScryptParams {
  uint64_t n = 16384;
  uint32_t r = 8;
  uint32_t p = 1;
  size_t length = 64;
};

// Raw scrypt through OpenSSL's KDF, under the process's hash limits; its memory
// goes back to the system afterwards.
Expected<std::vector<uint8_t>> Scrypt(std::string_view password, std::string_view salt,
                                      const ScryptParams& params = {});

// count bytes from the cryptographic random source; a short read is an error.
Expected<std::vector<uint8_t>> RandBytes(size_t count);

// Lower-case hexadecimal scrypt of password with the salt text.
Expected<std::string> HashPassword(std::string_view password, std::string_view salt);
// 32 random bytes as 64 lower-case hexadecimal characters.
Expected<std::string> GenerateSalt();
// Whether password hashes to stored_hash with salt. An empty stored hash never matches.
Expected<bool> CheckPassword(std::string_view password, std::string_view salt, std::string_view stored_hash);

// Compares two secrets in time that depends on neither their contents nor
// their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Twelve characters, no character twice: exactly five decimal digits, the other
// seven upper- or lower-case letters, in random order.
Expected<std::string> GenerateOneTimePassword();

// The stored form of a one-time password (see above), with a fresh salt.
Expected<std::string> HashOneTimePassword(std::string_view clear);
// Whether clear is the one-time password stored as `stored` (hashed, or clear
// text from older data). An empty stored value never matches. A value that
// starts like the hash form but does not parse gives ErrBadHashFormat.
Expected<bool> VerifyOneTimePassword(std::string_view stored, std::string_view clear);
bool IsHashedOneTimePassword(std::string_view stored);

}  // namespace orvalo::passwords
