/*
 * Checks the hashing functions against fixed scrypt answers, the one-time password functions by
 * round trip, repeated draws and broken records, and HashGate with a second thread. Many tests
 * loop over a table of inputs and wanted results and print the input on failure. They assert
 * has_value before reading an answer, since an error and the answer false are different outcomes.
 * Every hash passes the gate shared by the process, so a test that changes its limits must set
 * them back before it ends.
 */
#include "libs/passwords/passwords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <set>
#include <thread>

namespace orvalo::passwords {
namespace {

constexpr const char* kSalt = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// The library's own Hex is local to its source file, so the tests need one. The width of two keeps
// leading zeros: 10 becomes "0a".
std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02x}", c);
  return s;
}

TEST(Scrypt, KnownAnswerOfTheStandard) {
  // N, r, p and the output length, in the order of the struct's fields. The 16 covers a p other
  // than the default 1.
  auto out = Scrypt("password", "NaCl", {1024, 8, 16, 64});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out),
            "fdbabe1c9d3472007856e7190d01e9fe7c6ad7cbc8237830e77376634b3731622eaf30d92e22a3886ff109279d9830dac727afb94a"
            "83ee6d8360cbdfa2cc0640");
}

// Values computed separately with Python's hashlib.scrypt (n=16384, r=8, p=1,
// dklen=64), the salt given as its ASCII text.
TEST(HashPassword, MatchesFixtures) {
  struct Case {
    const char* password;
    const char* hash;
  } cases[] = {
      {"correct horse battery staple",
       "3752dc94cd43e02dd70af7021fa4c075bf84cee71753e5cf1461b2e4d5ed58a1b4aeae86a7d332100c640ed3b237eaebb0a015d0ba124f8f"
       "b479f90e4de9102f"},
      {"",
       "048d6e107c44ad2a095512b3866585bc4fb36504efa62ce7dc571b1c0fa61e0b0c8d018104dcbe44c9f4a93760de24f8545bb9a3246317"
       "568fda00fbf03eb2b6"},
      {"p\xc3\xa4ssw\xc3\xb6rd",
       "19067d822c806097be866f6aecf0c87cfe952bb540deaa06657a60ea2572d82dd799de9a0a4d556e76eece4f50ab539e0ed21322a4327a"
       "632b9fc61af03497b4"},
  };
  for (const auto& c : cases) {
    auto h = HashPassword(c.password, kSalt);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(*h, c.hash) << c.password;
  }
}

TEST(CheckPassword, ComparesWithTheStoredHash) {
  const std::string stored =
      "3752dc94cd43e02dd70af7021fa4c075bf84cee71753e5cf1461b2e4d5ed58a1b4aeae86a7d332100c640ed3b237eaebb0a015d0ba124f8f"
      "b479f90e4de9102f";
  struct Case {
    const char* password;
    const char* salt;
    std::string stored;
    bool want;
  } cases[] = {
      {"correct horse battery staple", kSalt, stored, true},
      {"correct horse battery stapl", kSalt, stored, false},
      {"correct horse battery staple", "00", stored, false},
      // An account without a permanent password cannot log in, not even with "".
      {"", "", "", false},
      {"", kSalt, "", false},
  };
  // An empty stored hash fails on length alone, 0 against 128 characters, though scrypt itself
  // accepts the empty password.
  for (const auto& c : cases) {
    auto ok = CheckPassword(c.password, c.salt, c.stored);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.want) << c.password << " / " << c.salt;
  }
}

TEST(GenerateSalt, IsFreshLowerHex) {
  auto a = GenerateSalt(), b = GenerateSalt();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
  EXPECT_NE(*a, *b);
}

TEST(ConstantTimeEqual, ComparesWholeValues) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"", "", true},
      {"hunter2", "hunter2", true},
      {"hunter2", "hunter3", false},
      {"hunter2", "hunter", false},
      {"hunter", "hunter2", false},
      {"", "x", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  // The row with a zero byte gives its length, 3; from plain literals both views would end after
  // "a" and be equal.
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(OneTimePassword, HasTheRequiredForm) {
  std::set<std::string> seen;
  // Gathered over all rounds, since a single password may have its seven letters in one case only.
  bool upper = false, lower = false;
  for (int i = 0; i < 300; i++) {
    auto pw = GenerateOneTimePassword();
    ASSERT_TRUE(pw.has_value());
    ASSERT_EQ(pw->size(), 12u) << *pw;
    int digits = 0;
    std::set<char> chars;
    for (char c : *pw) {
      ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << *pw;
      digits += std::isdigit(static_cast<unsigned char>(c)) ? 1 : 0;
      upper |= std::isupper(static_cast<unsigned char>(c)) != 0;
      lower |= std::islower(static_cast<unsigned char>(c)) != 0;
      chars.insert(c);
    }
    EXPECT_EQ(digits, 5) << *pw;
    EXPECT_EQ(chars.size(), 12u) << "repeated character in " << *pw;
    seen.insert(*pw);
  }
  EXPECT_EQ(seen.size(), 300u);
  EXPECT_TRUE(upper && lower);
}

TEST(OneTimePassword, HashRoundTrip) {
  auto stored = HashOneTimePassword("Ab3dE5fG7h9K");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(IsHashedOneTimePassword(*stored));
  EXPECT_EQ(stored->rfind("scrypt$16384$8$1$", 0), 0u) << *stored;
  // Prefix and separators make 18 characters, so the whole is 18 + 64 + 128 = 210.
  EXPECT_EQ(stored->size(), std::string("scrypt$16384$8$1$$").size() + 64 + 128);
  EXPECT_EQ(stored->find("Ab3dE5fG7h9K"), std::string::npos);

  struct Case {
    const char* clear;
    bool want;
  } cases[] = {{"Ab3dE5fG7h9K", true}, {"ab3dE5fG7h9K", false}, {"", false}};
  for (const auto& c : cases) {
    auto ok = VerifyOneTimePassword(*stored, c.clear);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.want) << c.clear;
  }
  auto again = HashOneTimePassword("Ab3dE5fG7h9K");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *stored);  // a fresh salt every time
}

TEST(OneTimePassword, VerifiesAFixedStoredHash) {
  // The hash part computed with Python's hashlib.scrypt from the salt text.
  const std::string stored =
      "scrypt$16384$8$1$00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff$"
      "71a8d1d39b2c1571da4e6712461e764a528a6ebeba0aca3627c3bb7e23219c629785d80ee16cc6b06cc03338d465f0ea0efb21e17839f00f"
      "1929196788aa5380";
  // A fixed record also catches a change that hashing and checking share, which a round trip would
  // not notice.
  auto ok = VerifyOneTimePassword(stored, "Ab3dE5fG7h9K");
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok);
}

TEST(OneTimePassword, ClearTextFromOlderDataStillVerifies) {
  struct Case {
    const char* stored;
    const char* clear;
    bool want;
  } cases[] = {
      {"Ab3dE5fG7h9K", "Ab3dE5fG7h9K", true},
      {"quillbrookfen", "quillbrookfen", true},
      {"Ab3dE5fG7h9K", "Ab3dE5fG7h9", false},
      {"Ab3dE5fG7h9K", "", false},
      {"", "", false},  // no one-time password in force
  };
  // The second row has no digits, so old values need not look like generated ones. The empty row
  // depends on the early return in VerifyOneTimePassword, as ConstantTimeEqual finds two empty
  // strings equal.
  for (const auto& c : cases) {
    auto ok = VerifyOneTimePassword(c.stored, c.clear);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, c.want) << c.stored << " / " << c.clear;
    EXPECT_FALSE(IsHashedOneTimePassword(c.stored));
  }
}

TEST(OneTimePassword, MalformedHashIsAnError) {
  const std::string salt = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  const std::string hash(128, 'a');
  // The first row splits into two fields and the third into seven, where six are needed. "016384"
  // and "0" fall to the ban on leading zeros, and 4194304 is above the limit of 1048576 for N.
  const std::string cases[] = {
      "scrypt$",
      "scrypt$16384$8$1$" + salt,
      "scrypt$16384$8$1$" + salt + "$" + hash + "$x",
      "scrypt$16385$8$1$" + salt + "$" + hash,    // N not a power of two
      "scrypt$1$8$1$" + salt + "$" + hash,
      "scrypt$016384$8$1$" + salt + "$" + hash,
      "scrypt$4194304$8$1$" + salt + "$" + hash,  // too much memory
      "scrypt$16384$0$1$" + salt + "$" + hash,
      "scrypt$16384$8$99$" + salt + "$" + hash,
      "scrypt$16384$8$1$abc$" + hash,
      "scrypt$16384$8$1$" + salt + "$" + std::string(128, 'A'),
      "scrypt$16384$8$1$" + salt + "$" + std::string(127, 'a'),
      "scrypt$16384$8$1$" + salt + "$",
      "scrypt$-1$8$1$" + salt + "$" + hash,
  };
  for (const auto& stored : cases) {
    auto ok = VerifyOneTimePassword(stored, "x");
    ASSERT_FALSE(ok.has_value()) << stored;
    // These rows fail before scrypt runs; another error here would mean that a bad record got as
    // far as the hash gate.
    EXPECT_TRUE(ok.error().Is(ErrBadHashFormat)) << stored;
  }
}

TEST(HashGate, BoundsRunnersAndTheirQueue) {
  HashGate gate({.running = 1, .waiting = 1, .wait = std::chrono::minutes(1)});
  ASSERT_TRUE(gate.Enter());
  std::atomic<int> second{-1};
  std::thread waiter([&] { second = gate.Enter() ? 1 : 0; });
  while (gate.Waiting() == 0) std::this_thread::yield();
  // The loop above ended with the waiter counted, so one runs, one waits, and this call is refused
  // at once instead of after a minute.
  EXPECT_FALSE(gate.Enter()) << "the queue is full";
  gate.Leave();
  waiter.join();
  EXPECT_EQ(second, 1) << "the waiter got the turn given back";
  // Gives back the waiter's turn; a turn is not tied to the thread that took it.
  gate.Leave();

  HashGate brief({.running = 1, .waiting = 4, .wait = std::chrono::milliseconds(1)});
  ASSERT_TRUE(brief.Enter());
  EXPECT_FALSE(brief.Enter()) << "no turn came in time";
  // A caller that times out must leave the count, or the queue would fill up with callers long
  // gone.
  EXPECT_EQ(brief.Waiting(), 0);
  brief.Leave();
  EXPECT_TRUE(brief.Enter());
}

TEST(HashGate, EveryHashOfTheProcessTakesATurn) {
  SetHashLimits({.running = 0, .waiting = 0});
  EXPECT_TRUE(HashPassword("secret", kSalt).error().Is(ErrBusy));
  // Well formed, so that it passes the parsing checks and reaches the gate; a broken one would
  // give ErrBadHashFormat first.
  const std::string stored = "scrypt$16384$8$1$" + std::string(kSalt) + "$" + std::string(128, 'a');
  EXPECT_TRUE(VerifyOneTimePassword(stored, "x").error().Is(ErrBusy));
  // Back to the defaults, or every later hash in this process would fail with ErrBusy.
  SetHashLimits({});
  EXPECT_TRUE(HashPassword("secret", kSalt).has_value());
}

}  // namespace
}  // namespace orvalo::passwords
