/*
 * Drives the upload route and the served image folder through a router, with requests and
 * responses held in memory. Post builds a body with one part and captures standard error around
 * the call, because failures share one response text and only the log names the step that refused.
 * The tests then compare the response, the log and the files in the scratch folder.
 */
#include "pkg/summernote/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "libs/core/uuid.h"
#include "libs/httprouter/testing.h"
#include "pkg/summernote/summernote.h"
#include "pkg/summernote/test_images.h"

namespace orvalo::summernote {
namespace {

using testing::kGIF;
using testing::kPNG;
using testing::kSVG;

// One file part in a multipart body.
struct Part {
  std::string field = "image";
  std::string filename;
  std::string type;
  std::string content;
};

// The upload route and the image folder as the championship router mounts them.
class ImageUploadTest : public testing::ScratchFolder {
 protected:
  void SetUp() override {
    // The base SetUp must run first, since it gives images_ its value.
    testing::ScratchFolder::SetUp();
    Mount(images_);
  }
  // May be called again within a test: the new router replaces the old one, which moves both the
  // upload and the serving to another folder. Both use the same prefix, so an address answered by
  // Post can be passed straight to Get.
  void Mount(const std::string& folder) {
    router_ = std::make_unique<httprouter::Router>();
    // The route's closure holds a copy of this pointer, which keeps the handler alive after Mount
    // returns.
    auto h = std::make_shared<ImageUploadHandler>(folder, std::string(kImageURLPrefix));
    router_->Post("/api/summernote/image-upload", [h](httpd::ResponseWriter& w, httpd::Request& r) { h->Upload(w, r); });
    ServeImages(*router_, kImageURLPrefix, folder);
  }

  httprouter::Recorder Post(const Part& p, std::string content_type = "multipart/form-data; boundary=XyZ") {
    httpd::Request r = httprouter::NewRequest("POST", "/api/summernote/image-upload");
    r.headers.Set("Content-Type", content_type);
    // The boundary "XyZ" is fixed here and must match the one in content_type, so a caller who
    // passes another content type is testing a body that cannot be read as a form.
    r.body = "--XyZ\r\nContent-Disposition: form-data; name=\"" + p.field + "\"; filename=\"" + p.filename +
             "\"\r\nContent-Type: " + p.type + "\r\n\r\n" + p.content + "\r\n--XyZ--\r\n";
    httprouter::Recorder w;
    ::testing::internal::CaptureStderr();
    router_->ServeHTTP(w, r);
    log_ = ::testing::internal::GetCapturedStderr();
    return w;
  }
  httprouter::Recorder Get(const std::string& path) {
    httpd::Request r = httprouter::NewRequest("GET", path);
    httprouter::Recorder w;
    router_->ServeHTTP(w, r);
    return w;
  }

  std::unique_ptr<httprouter::Router> router_;
  std::string log_;
};

TEST_F(ImageUploadTest, AnImageIsStoredUnderANewNameAndServedBack) {
  struct Case {
    Part part;
    std::string ext;
    std::string served_type;
  };
  // In the second case the folder and the earlier dot are dropped and ".PNG" keeps its case, yet
  // it is served as image/png through the table's lower case lookup.
  const Case cases[] = {
      {{.filename = "photo.png", .type = "image/png", .content = kPNG}, ".png", "image/png"},
      {{.filename = "dir/My.Photo.PNG", .type = "image/png", .content = kPNG}, ".PNG", "image/png"},
      {{.filename = "anim.gif", .type = "image/gif", .content = kGIF}, ".gif", "image/gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part.filename);
    auto w = Post(c.part);
    ASSERT_EQ(w.status, 200) << w.body << log_;
    const std::string prefix = "/manager/images/";
    ASSERT_EQ(w.body.substr(0, prefix.size()), prefix);
    const std::string name = w.body.substr(prefix.size());
    ASSERT_GT(name.size(), c.ext.size());
    EXPECT_EQ(name.substr(name.size() - c.ext.size()), c.ext);
    // What remains without the extension must parse as a UUID, so no part of the sent name has
    // survived in it.
    EXPECT_TRUE(Uuid::Parse(name.substr(0, name.size() - c.ext.size())).has_value()) << name;
    EXPECT_EQ(Read(images_ + "/" + name), c.part.content);

    // The answer is itself a path under the prefix, so fetching it checks that the stored name and
    // the address agree.
    auto served = Get(w.body);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.body, c.part.content);
    EXPECT_EQ(served.headers.Get("Content-Type"), c.served_type);
    EXPECT_EQ(served.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(served.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(served.headers.Get("Cache-Control"), "public, max-age=2592000");
    EXPECT_EQ(served.headers.Get("ETag"), "");
  }
  // One file for each of the three cases; the address of the folder itself answers 404, not a
  // listing.
  EXPECT_EQ(Stored().size(), 3u);
  EXPECT_EQ(Get("/manager/images/").status, 404);
}

TEST_F(ImageUploadTest, TwoUploadsOfOneFileGetTwoNames) {
  const Part p{.filename = "same.png", .type = "image/png", .content = kPNG};
  auto first = Post(p);
  auto second = Post(p);
  ASSERT_EQ(first.status, 200);
  ASSERT_EQ(second.status, 200);
  // The name is not derived from the sent name or the content, so a repeated upload never replaces
  // an earlier file.
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(Stored().size(), 2u);
}

TEST_F(ImageUploadTest, AnythingButAStoredImageTypeIsRefusedAndNothingStored) {
  struct Case {
    std::string what;
    Part part;
    std::string step;
  };
  // The PNG's 70 bytes come on top of the full limit, and the signature at the front is genuine,
  // so only the size can be the reason for refusal.
  const std::string too_big = kPNG + std::string(kMaxImageBytes, 'x');
  // The first four cases carry real PNG bytes and fail on the declared type or the extension. "SVG
  // named PNG" and "empty" pass both of those and fail on the signature. The last two fail
  // earlier, while the form is read, as their step shows.
  const Case cases[] = {
      {"declared text", {.filename = "a.png", .type = "text/plain", .content = kPNG}, "Invalid MIME type"},
      {"unmapped extension", {.filename = "a.qqq", .type = "image/png", .content = kPNG}, "Invalid MIME type"},
      {"no extension", {.filename = "png", .type = "image/png", .content = kPNG}, "Invalid MIME type"},
      {"text extension", {.filename = "a.txt", .type = "image/png", .content = kPNG}, "Invalid MIME type"},
      {"SVG", {.filename = "a.svg", .type = "image/svg+xml", .content = kSVG}, "Invalid MIME type"},
      {"SVG named PNG", {.filename = "a.png", .type = "image/png", .content = kSVG}, "Invalid MIME type"},
      {"empty", {.filename = "a.png", .type = "image/png", .content = ""}, "Invalid MIME type"},
      {"oversized", {.filename = "a.png", .type = "image/png", .content = too_big}, "Read form file"},
      {"other field", {.field = "file", .filename = "a.png", .type = "image/png", .content = kPNG}, "Read form file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto w = Post(c.part);
    EXPECT_EQ(w.status, 500);
    EXPECT_EQ(w.body, "Internal Server Error");
    EXPECT_NE(log_.find("Experienced error while doing: " + c.step + ". Err: "), std::string::npos) << log_;
    // The cases share one folder, so a file stored by one would show up in the later ones as well.
    EXPECT_TRUE(Stored().empty());
  }
  // The body is the same valid form as before; only the header differs, and that alone must make
  // the reading fail.
  auto plain = Post({.filename = "a.png", .type = "image/png", .content = kPNG}, "application/x-www-form-urlencoded");
  EXPECT_EQ(plain.status, 500);
  EXPECT_NE(log_.find("Read form file"), std::string::npos);
}

TEST_F(ImageUploadTest, TheFolderIsMadeWhenMissingAndAFileInItsWayIsReported) {
  // Three levels are missing here, so the parents have to be made as well.
  Mount(dir_ + "/new/deeper/images");
  auto made = Post({.filename = "a.png", .type = "image/png", .content = kPNG});
  EXPECT_EQ(made.status, 200) << log_;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/new/deeper/images"));

  // A regular file now stands where a parent folder is needed. stat then fails with something
  // other than ENOENT, so the upload stops at the check and does not try to make the folder.
  Write("in-the-way", "x");
  Mount(images_ + "/in-the-way/images");
  auto blocked = Post({.filename = "a.png", .type = "image/png", .content = kPNG});
  EXPECT_EQ(blocked.status, 500);
  EXPECT_NE(log_.find("Experienced error while doing: Check upload directory. Err: "), std::string::npos) << log_;
}

}  // namespace
}  // namespace orvalo::summernote
