/*
 * Checks both stores, the session one mostly through a small imitation of a browser. Post runs the
 * decoder with a session store and Show runs the encoder with a new one; between them the cookie
 * jar and the test's folder carry the outcome. Further tests hand the store cookies they encoded
 * themselves, or files with a chosen age. The tests look at the HTML, the jar and the folder, so
 * they cover what is left behind as well as what is shown.
 */
#include "libs/formulate/session_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>

#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/httprouter/testing.h"

namespace orvalo::formulate {
namespace {

namespace fs = std::filesystem;
using httprouter::Recorder;

// The defaults act as markers: "fresh" in a result means that no stored record reached Name.
struct Login {
  std::string Name = "fresh";
  Password Pass;
  int32_t Skipped = 1;
};
// The validators tag must match the key that Short returns from TagName.
ORVALO_RECORD(Login, ORVALO_FIELD(Name).Tag(R"(validators:"short")"), ORVALO_FIELD(Pass).Tag(R"(validators:"short")"),
              ORVALO_FIELD(Skipped).NotStored());

// Three characters are enough: "abc" passes, while "pw" and "no" fail with the message.
class Short : public Validator {
 public:
  ValidatorKey TagName() const override { return "short"; }
  std::pair<bool, std::string> Validate(record::Ref v) override {
    return {v.GetString().size() >= 3, "too short"};
  }
};

// Fetches once before anything is stored and once after the messages are cleared, to show that
// clearing does not drop the record.
TEST(MemoryValidationStore, KeepsRecordAcrossClear) {
  MemoryValidationStore s;
  Login target;
  ASSERT_TRUE(s.GetFormValue(record::Ref::Of(target)));
  EXPECT_EQ(target.Name, "fresh") << "nothing stored leaves the target untouched";
  Login posted;
  posted.Name = "posted";
  ASSERT_TRUE(s.SetFormValue(record::Ref::Of(posted)));
  ASSERT_TRUE(s.AddValidationError("Name", {"x", {}}));
  ASSERT_TRUE(s.ClearValidationErrors());
  EXPECT_TRUE(s.GetValidationErrors("Name")->empty());
  ASSERT_TRUE(s.GetFormValue(record::Ref::Of(target)));
  EXPECT_EQ(target.Name, "posted");
}

// Requests and stores are built anew for each step; cookies_ stays the same so that a cookie
// written in one step can be decoded in the next.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() / ("formulate_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A browser: keeps the cookies the answers set.
  httpd::Request Next(const std::string& method = "GET") {
    httpd::Request r;
    r.method = method;
    std::string header;
    for (const auto& [k, v] : jar_) header += (header.empty() ? "" : "; ") + k + "=" + v;
    if (!header.empty()) r.headers.Set("Cookie", header);
    return r;
  }
  void Keep(const Recorder& w) {
    for (const auto& c : w.headers.Values("Set-Cookie")) {
      auto eq = c.find('=');
      // For "a=b; Path=/", eq is 1 and the semicolon is at 3, so the value is the 1 character from
      // position 2. Without a semicolon the length is huge and substr stops at the end of the
      // text.
      std::string name = c.substr(0, eq), value = c.substr(eq + 1, c.find(';') - eq - 1);
      // An expired or empty cookie leaves the jar, as a browser would drop it.
      if (c.find("Max-Age=0") != std::string::npos || c.find("Max-Age=-") != std::string::npos || value.empty()) {
        jar_.erase(name);
      } else {
        jar_[name] = value;
      }
      // The jar keeps name and value; the whole header is kept here so that attributes such as
      // HttpOnly can be checked.
      last_cookie_ = c;
    }
  }
  // Directory order is unspecified, so an index into the result is meaningful just when a single
  // file is expected.
  std::vector<fs::path> Files() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path());
    return out;
  }

  // The post handler: decode, and on failure leave the outcome for the form page.
  bool Post(const std::string& body) {
    // The store holds references to r and w, so they are declared before the decoder and outlive
    // it.
    auto r = Next("POST");
    Recorder w;
    FormValues form;
    EXPECT_TRUE(ParseQueryInto(body, form));
    HTTPDecoder d(form);
    d.AddValidators({std::make_shared<Short>()});
    d.SetValidationStore(std::make_shared<sessions::Store>(r, w, cookies_, "orvalo-form-errors-login", dir_));
    Login l;
    auto st = d.Decode(l);
    Keep(w);
    // Failed validation is the one accepted reason for a failed decode; any other error fails the
    // test.
    if (!st) {
      EXPECT_TRUE(st.error().Is(ErrFormFailedValidation));
    }
    return st.has_value();
  }
  std::string Show() {
    auto r = Next();
    Recorder w;
    std::string html;
    HTMLEncoder e(html, &r);
    e.SetValidationStore(std::make_shared<sessions::Store>(r, w, cookies_, "orvalo-form-errors-login", dir_));
    Login fresh;
    // 42 differs from the default 1, so a refill that reset the field would be noticed.
    fresh.Skipped = 42;
    EXPECT_TRUE(e.Encode(fresh));
    EXPECT_EQ(fresh.Skipped, 42) << "fields left out of JSON keep their loaded value";
    Keep(w);
    return html;
  }

  fs::path dir_;
  // Options is static because it runs while the fixture is still being constructed.
  cookiesession::Store cookies_{Options()};
  static cookiesession::StoreOptions Options() {
    cookiesession::StoreOptions o;
    o.session_key = "k";
    o.base_url = "http://x";
    return o;
  }
  std::map<std::string, std::string> jar_;
  std::string last_cookie_;
};

// "abc" passes and "pw" is too short, so one post yields both a value to restore and a message to
// show.
TEST_F(SessionStoreTest, RejectedPostIsShownOnceAfterRedirect) {
  EXPECT_FALSE(Post("Name=abc&Pass=pw"));
  ASSERT_EQ(Files().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(Files()[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(Files()[0].filename().string().rfind("formulate_val_", 0), 0u);
  std::string cookie = jar_["orvalo-form-errors-login"];
  EXPECT_NE(last_cookie_.find("HttpOnly"), std::string::npos);
  auto values = cookies_.Decode("orvalo-form-errors-login", cookie);
  ASSERT_TRUE(values);
  EXPECT_EQ(std::get<std::vector<std::string>>(values->at("Pass")), std::vector<std::string>{"too short"})
      << "messages only: a posted password never sits in the cookie";
  const auto& token = std::get<std::string>(values->at("form_value"));
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find('/'), std::string::npos) << "the session names a token, never a path";

  // The first view uses up the file and the cookie.
  std::string html = Show();
  EXPECT_NE(html.find(R"(value="abc")"), std::string::npos) << html;
  EXPECT_NE(html.find(R"(id="Pass" value=""/><div>too short</div>)"), std::string::npos)
      << "a failing value is not written into the record";
  EXPECT_TRUE(Files().empty()) << "read once, then deleted";
  EXPECT_TRUE(jar_.empty()) << "the cookie is deleted";

  // With nothing left to restore, the second view falls back to the record's own defaults.
  std::string again = Show();
  EXPECT_EQ(again.find("too short"), std::string::npos);
  EXPECT_NE(again.find(R"(value="fresh")"), std::string::npos);
}

// The second post sends the cookie of the first, so its message is appended to the same list,
// while its token replaces the earlier one. That is why both messages appear but the value is
// "cde", and why one of the two files remains.
TEST_F(SessionStoreTest, TwoRejectedPostsListBothMessages) {
  EXPECT_FALSE(Post("Name=abc&Pass=no"));
  EXPECT_FALSE(Post("Name=cde&Pass=no"));
  EXPECT_EQ(Files().size(), 2u);
  std::string html = Show();
  EXPECT_NE(html.find("<div>too short, too short</div>"), std::string::npos) << html;
  EXPECT_NE(html.find(R"(value="cde")"), std::string::npos);
  EXPECT_EQ(Files().size(), 1u) << "the first post's file stays for the clean-up";
}

// The two paths and the 31 characters fail the token check. The 32 letters pass it and lead to the
// symbolic link, which O_NOFOLLOW refuses to open.
TEST_F(SessionStoreTest, ForgedTokensOpenNothing) {
  fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "{\"Name\":\"stolen\"}\n";
  fs::create_symlink(victim, dir_ / ("formulate_val_" + std::string(32, 'a')));
  for (std::string forged : {victim.string(), std::string("../victim"), std::string(32, 'a'), std::string(31, 'b')}) {
    SCOPED_TRACE(forged);
    // Encoding with the test's own cookie store gives a cookie that is accepted, so the refusal
    // has to come from the handling of the token.
    auto cookie = cookies_.Encode("orvalo-form-errors-login", {{"form_value", forged}});
    ASSERT_TRUE(cookie);
    jar_ = {{"orvalo-form-errors-login", *cookie}};
    auto r = Next();
    Recorder w;
    sessions::Store s(r, w, cookies_, "orvalo-form-errors-login", dir_);
    Login l;
    EXPECT_FALSE(s.GetFormValue(record::Ref::Of(l)));
    EXPECT_EQ(l.Name, "fresh");
    EXPECT_TRUE(fs::exists(victim));
  }
  // A failed open returns before the unlink, so the link is still there.
  EXPECT_TRUE(fs::is_symlink(dir_ / ("formulate_val_" + std::string(32, 'a'))));
}

// An integer under an element name fails both reading and appending. The session holds no token
// either, so fetching the record gives the other error.
TEST_F(SessionStoreTest, WrongTypeUnderElementName) {
  auto cookie = cookies_.Encode("orvalo-form-errors-login", {{"Name", int64_t{3}}});
  jar_ = {{"orvalo-form-errors-login", *cookie}};
  auto r = Next();
  Recorder w;
  sessions::Store s(r, w, cookies_, "orvalo-form-errors-login", dir_);
  EXPECT_TRUE(s.GetValidationErrors("Name").error().Is(sessions::ErrTypeAssertion));
  EXPECT_TRUE(s.AddValidationError("Name", {"m", {}}).error().Is(sessions::ErrTypeAssertion));
  Login l;
  EXPECT_TRUE(s.GetFormValue(record::Ref::Of(l)).error().Is(sessions::ErrInvalidValue));
}

TEST_F(SessionStoreTest, CleanUpRemovesOnlyOldOwnFiles) {
  // The temporary stream closes at the end of its statement, before utime runs, so the write
  // cannot renew the time that was set.
  auto make = [&](const std::string& name, int age_hours) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "{}";
    struct utimbuf t {};
    t.actime = t.modtime = ::time(nullptr) - age_hours * 3600;
    ::utime(p.c_str(), &t);
    return p;
  };
  // Against the default limit of 24 hours, 25 is old enough and 1 is not; the 48 hour file is
  // spared by its name.
  fs::path old_file = make("formulate_val_old", 25);
  fs::path new_file = make("formulate_val_new", 1);
  fs::path other = make("other_old", 48);
  EXPECT_EQ(sessions::CleanUpTemporaryFiles(dir_), 1);
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(new_file));
  EXPECT_TRUE(fs::exists(other));
}

}  // namespace
}  // namespace orvalo::formulate
