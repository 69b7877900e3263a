/*
 * Exercises the multipart parser on hand-built bodies and compares the resulting form, or the
 * error, with what is expected. Parse does the feeding for the split and refusal tests: it cuts a
 * body into equal pieces, passes them to one parser and then asks it to finish, so the same bytes
 * can be tried with the cuts in different places. The spill test also drives a parser directly,
 * because it must look at a form whose body was refused. The last two tests cover the layers above
 * the parser: finding the boundary in a content type, and reading a whole request.
 */
#include "libs/httpd/multipart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace orvalo::httpd {
namespace {

// The file's content holds a line break and then --b0un, one letter short of the default boundary,
// so a parser that settles for a partial match would cut the file there. The file name carries
// escaped backslashes, as a Windows path would.
std::string Body(const std::string& boundary = "b0und") {
  return "preamble\r\n--" + boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"Name\"\r\n\r\n"
         "Monza night\r\n--" +
         boundary +
         "\r\n"
         "Content-Disposition: form-data; name=\"PresetFile\"; filename=\"C:\\\\exports\\\\monza.json\"\r\n"
         "Content-Type: application/json\r\n\r\n"
         "{\"ID\":\"x\",\r\n\"Name\":\"--b0un\"}\r\n--" +
         boundary + "--\r\nepilogue";
}

// Feeds body in pieces of n bytes.
Expected<MultipartForm> Parse(const std::string& body, size_t n, MultipartLimits limits = {}) {
  MultipartForm form;
  MultipartParser p("b0und", limits, form);
  // n must not be zero, or the loop never advances. The last piece may be shorter, since substr
  // stops at the end of the body.
  for (size_t i = 0; i < body.size(); i += n) ORVALO_TRY(p.Feed(std::string_view(body).substr(i, n)));
  ORVALO_TRY(p.Finish());
  return form;
}

TEST(Multipart, SameFormWhereverTheReadsSplitTheBody) {
  // Pieces of 1 byte split the delimiter at every position, while 1000 is longer than the body and
  // delivers it in one call.
  for (size_t n : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{13}, size_t{1000}}) {
    auto form = Parse(Body(), n);
    ASSERT_TRUE(form) << n << ": " << form.error().Message();
    EXPECT_EQ(form->values["Name"], std::vector<std::string>{"Monza night"}) << n;
    const FormFile* f = form->File("PresetFile");
    ASSERT_NE(f, nullptr) << n;
    EXPECT_EQ(f->filename, "monza.json") << n;  // never the sender's folders
    EXPECT_EQ(f->content_type, "application/json");
    EXPECT_EQ(f->ReadAll().value(), "{\"ID\":\"x\",\r\n\"Name\":\"--b0un\"}") << n;
  }
}

TEST(Multipart, RefusedBodies) {
  struct Case {
    const char* name;
    std::string body;
    MultipartLimits limits;
    const Error& want;
  } cases[] = {
      {"no closing boundary", Body().substr(0, Body().find("--b0und--")), {}, ErrMultipartMalformed},
      {"nothing but a preamble", "just text", {}, ErrMultipartMalformed},
      {"part without a name", "--b0und\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b0und--", {}, ErrMultipartMalformed},
      {"oversized headers",
       "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(10000, 'h') + "\r\n\r\nx\r\n--b0und--",
       {}, ErrMultipartTooLarge},
      {"headers that never end", "--b0und\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " + std::string(10000, 'h'),
       {}, ErrMultipartTooLarge},
      {"oversized file part", Body(), MultipartLimits{.max_part_bytes = 10, .temp_dir = ""}, ErrMultipartTooLarge},
      {"too many parts", Body(), MultipartLimits{.max_parts = 1, .temp_dir = ""}, ErrMultipartTooLarge},
  };
  for (const Case& c : cases) {
    // A limit or a missing end has to give the same error whether it shows up across many calls or
    // within a single one.
    for (size_t n : {size_t{1}, size_t{64}, c.body.size()}) {
      auto form = Parse(c.body, n, c.limits);
      ASSERT_FALSE(form) << c.name << " in pieces of " << n;
      EXPECT_TRUE(form.error().Is(c.want)) << c.name << ": " << form.error().Message();
    }
  }
}

TEST(Multipart, LargeFilesSpillToAPrivateFileRemovedWithTheForm) {
  // 200000 bytes is over the default 65536 kept in memory but under the 10 MiB cap on a part, so
  // the file spills and is still accepted.
  std::string content(200000, 'j');
  std::string body = "--b0und\r\nContent-Disposition: form-data; name=\"PresetFile\"; filename=\"big.json\"\r\n\r\n" +
                     content + "\r\n--b0und--\r\n";
  // Declared outside the block so that the path can be checked after the form is destroyed.
  std::string path;
  {
    auto form = Parse(body, 4096);
    ASSERT_TRUE(form) << form.error().Message();
    const FormFile* f = form->File("PresetFile");
    ASSERT_NE(f, nullptr);
    path = f->path();
    ASSERT_FALSE(path.empty());
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    EXPECT_EQ(f->size, content.size());
    EXPECT_EQ(f->ReadAll().value(), content);
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  // A refused form removes what it had spilled too.
  MultipartLimits limits;
  // Between the 65536 bytes kept in memory and the 200000 sent, so the part has already spilled
  // when it is refused.
  limits.max_part_bytes = 100000;
  {
    // Parse would give back only the error and destroy the form with it; a local form lets the
    // test read the path first.
    MultipartForm form;
    MultipartParser p("b0und", limits, form);
    Status st;
    for (size_t i = 0; i < body.size() && st; i += 4096) st = p.Feed(std::string_view(body).substr(i, 4096));
    EXPECT_FALSE(st);
    ASSERT_EQ(form.files.size(), 1u);
    path = form.files[0]->path();
    EXPECT_FALSE(path.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(Multipart, BoundaryFromTheContentType) {
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=----WebKitFormBoundaryx7").value(),
            "----WebKitFormBoundaryx7");
  EXPECT_EQ(MultipartBoundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b\"").value(), "a b");
  EXPECT_TRUE(MultipartBoundary("application/x-www-form-urlencoded").error().Is(ErrNotMultipart));
  EXPECT_TRUE(MultipartBoundary("multipart/form-data").error().Is(ErrMultipartMalformed));
  // One character above the 70 that the MIME standard allows for a boundary.
  EXPECT_TRUE(MultipartBoundary("multipart/form-data; boundary=" + std::string(71, 'b')).error().Is(ErrMultipartMalformed));
}

TEST(Multipart, WholeRequestsFromMemoryOrTheBodyFile) {
  Request r;
  r.headers.Set("Content-Type", "multipart/form-data; boundary=b0und");
  r.body = Body();
  auto in_memory = ParseMultipartForm(r);
  ASSERT_TRUE(in_memory);
  EXPECT_EQ(in_memory->values["Name"][0], "Monza night");

  std::string file = std::filesystem::temp_directory_path() / "orvalo-multipart-test-body";
  std::ofstream(file, std::ios::binary) << Body();
  // With the body cleared, the form can only come from the file.
  r.body.clear();
  r.body_file = file;
  auto spilled = ParseMultipartForm(r);
  std::filesystem::remove(file);
  ASSERT_TRUE(spilled);
  EXPECT_EQ(spilled->File("PresetFile")->filename, "monza.json");
}

}  // namespace
}  // namespace orvalo::httpd
