/*
 * Checks the HTML rendering, the MIME table and the image conversions against literal expected
 * results. The rendering cases come first because later tests lean on them: Rendered supplies the
 * expected form of a document whose images were left alone. The conversion tests use a scratch
 * folder and compare the returned HTML, the files in the folder and, for failures, the log text on
 * standard error.
 */
#include "pkg/summernote/summernote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "libs/core/uuid.h"
#include "libs/record/json.h"
#include "pkg/summernote/html.h"
#include "pkg/summernote/mime.h"
#include "pkg/summernote/test_images.h"

namespace orvalo::summernote {
namespace {

using testing::kGIF;
using testing::kPNG;
using testing::kSVG;

std::string Base64(const std::string& s) { return record::Base64Encode(record::Bytes(s.begin(), s.end())); }
std::string DataURI(const std::string& type, const std::string& bytes) { return "data:" + type + ";base64," + Base64(bytes); }

// With nullptr as the visitor nothing is edited, so the result is a plain parse and render. A
// failure is recorded and answered as an empty string, which lets the calling test go on.
std::string Rendered(std::string_view html) {
  auto out = WalkImages(html, nullptr);
  EXPECT_TRUE(out) << out.error().Message();
  return out ? *out : "";
}

TEST(SummernoteHTML, RendersTheWholeDocumentSoThatItParsesBackTheSame) {
  struct Case {
    std::string in, out;
  };
  // The expected texts fix how the renderer normalises: missing html, head, body and tbody
  // elements are added, quotes in text and attributes become numeric entities, and a non-breaking
  // space comes out as the character itself, not as an entity.
  const Case cases[] = {
      {"", "<html><head></head><body></body></html>"},
      {"<p>Hello</p>", "<html><head></head><body><p>Hello</p></body></html>"},
      {"<!DOCTYPE html><p>x", "<!DOCTYPE html><html><head></head><body><p>x</p></body></html>"},
      // Void elements have no end tag; attribute values are quoted and escaped.
      {"<p>a<br>b<img src=x alt='say \"hi\" & <b>'></p>",
       "<html><head></head><body><p>a<br>b<img src=\"x\" alt=\"say &#34;hi&#34; &amp; &lt;b&gt;\"></p></body></html>"},
      {"<p>1 &lt; 2 &amp;&amp; &quot;q&quot;&nbsp;end</p>",
       "<html><head></head><body><p>1 &lt; 2 &amp;&amp; &#34;q&#34;\u00a0end</p></body></html>"},
      // Raw text stays raw inside the HTML elements that hold it.
      {"<script>if (a < b && c) {}</script><style>p>b{}</style>",
       "<html><head><script>if (a < b && c) {}</script><style>p>b{}</style></head><body></body></html>"},
      // In SVG a style element is markup: its decoded text must be escaped again.
      {"<svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg>",
       "<html><head></head><body><svg><style>&lt;/style&gt;&lt;img src=x onerror=alert(1)&gt;</style></svg></body></html>"},
      // The parser reads noscript as markup; a browser with scripts reads raw text, so "<" in values is escaped.
      {"<p><noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
       "<html><head></head><body><p><noscript></noscript></p><p title=\"&lt;/noscript&gt;&lt;img src=x "
       "onerror=alert(1)&gt;\"></p></body></html>"},
      {"<pre>\n\nindented</pre>", "<html><head></head><body><pre>\n\nindented</pre></body></html>"},
      {"<svg viewBox=\"0 0 1 1\"><foreignObject><a xlink:href=\"#a\">t</a></foreignObject></svg>",
       "<html><head></head><body><svg viewBox=\"0 0 1 1\"><foreignObject><a xlink:href=\"#a\">t</a>"
       "</foreignObject></svg></body></html>"},
      {"<!-- note --><p>x</p><my-widget data-x=1>y</my-widget>",
       "<!-- note --><html><head></head><body><p>x</p><my-widget data-x=\"1\">y</my-widget></body></html>"},
      {"<table><tr><td>1</td></tr></table><template><b>t</b></template>",
       "<html><head></head><body><table><tbody><tr><td>1</td></tr></tbody></table><template><b>t</b></template>"
       "</body></html>"},
  };
  // Each case is rendered twice. The second pass must change nothing, which catches text escaped
  // once too often or too rarely: an ampersand escaped again on every pass would grow with each
  // export and import.
  for (const Case& c : cases) {
    std::string once = Rendered(c.in);
    EXPECT_EQ(once, c.out) << c.in;
    EXPECT_EQ(Rendered(once), once) << c.in;
  }
}

TEST(SummernoteHTML, VisitsEveryImageInDocumentOrder) {
  std::vector<std::string> seen;
  auto out = WalkImages("<img src=1><div><p><img src=2 alt=a></p></div><svg><image href=3></image></svg><img src=4>",
                        [&](std::vector<Attribute>& attrs) {
                          // src is the first attribute of the three img elements here, so attrs[0]
                          // is enough to identify them.
                          seen.push_back(attrs[0].value);
                          // The added "!" shows that a change made through the reference reaches
                          // the rendered output; the check on "2!" below also shows that alt is
                          // left as it was.
                          attrs[0].value += "!";
                        });
  ASSERT_TRUE(out);
  // An SVG image element is no HTML img.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "4"}));
  EXPECT_NE(out->find("<img src=\"2!\" alt=\"a\">"), std::string::npos) << *out;
}

TEST(SummernoteMime, ReadsTheSystemFileAndFallsBackForTheFourImageTypes) {
  const std::string file = (std::filesystem::temp_directory_path() / "orvalo-mime-test.types").string();
  // The lines cover runs of tabs between fields, an extension in mixed case, a comment after the
  // entries and a type with no extensions at all.
  std::ofstream(file) << "# comment line\nimage/jpeg\t\tjpeg jpg jpe\nimage/x-odd Png\ntext/plain txt # trailing\n"
                         "application/x-nothing\n";
  // The second path does not exist and must be skipped without spoiling what the first one gave.
  MimeTable t = MimeTable::Load({file, file + ".missing"});
  std::filesystem::remove(file);
  EXPECT_EQ(t.TypeByExtension(".jpe"), "image/jpeg");
  // ".JPG" is not in the file as written, so this answer comes from the second lookup, in lower
  // case.
  EXPECT_EQ(t.TypeByExtension(".JPG"), "image/jpeg");
  EXPECT_EQ(t.TypeByExtension(".Png"), "image/x-odd");  // the file's own entry wins over the built-in one
  EXPECT_EQ(t.TypeByExtension(".gif"), "image/gif");
  EXPECT_EQ(t.TypeByExtension(".webp"), "image/webp");
  EXPECT_EQ(t.TypeByExtension(".svg"), "");
  // Were the trailing comment read as data, "#" would have become an extension of text/plain.
  EXPECT_EQ(t.TypeByExtension(".#"), "");
  // One call checks three rules: the type is folded to lower case, the parameter "q=1" is ignored,
  // and the extensions come back sorted, ".jpe" before ".jpeg" before ".jpg".
  EXPECT_EQ(*t.ExtensionsByType("IMAGE/JPEG; q=1"), (std::vector<std::string>{".jpe", ".jpeg", ".jpg"}));
  // The file says "Png", yet the extension is listed in lower case.
  EXPECT_EQ(*t.ExtensionsByType("image/x-odd"), (std::vector<std::string>{".png"}));
  // A well-formed type that nobody registered is an empty list, whereas the malformed ones in the
  // next line are errors.
  EXPECT_TRUE(t.ExtensionsByType("image/tiff")->empty());
  for (const char* bad : {"", "image", "image/", "/png", "ima ge/png"}) EXPECT_FALSE(t.ExtensionsByType(bad)) << bad;

  // Without any file only the built-in entries answer, so ".jpe", which came from the file above,
  // is gone from the JPEG list.
  MimeTable bare = MimeTable::Load({});
  EXPECT_EQ(*bare.ExtensionsByType("image/jpeg"), (std::vector<std::string>{".jpeg", ".jpg"}));
  EXPECT_EQ(bare.TypeByExtension(".png"), "image/png");
}

TEST(SummernoteMime, ExtensionIsTheLastDotAfterTheLastSlash) {
  EXPECT_EQ(Extension("photo.PNG"), ".PNG");
  EXPECT_EQ(Extension("a.tar.gz"), ".gz");
  // The only dot belongs to the folder, so the name has no extension.
  EXPECT_EQ(Extension("dir.d/name"), "");
  EXPECT_EQ(Extension("noext"), "");
}

// Adds log capture to the scratch folder. Logged runs f with standard error redirected, since
// PlainLog writes there, and leaves the text in captured_, where the next call replaces it; read
// it before calling Logged again.
class InlineImagesTest : public testing::ScratchFolder {
 protected:
  std::string captured_;
  template <typename F>
  auto Logged(F&& f) {
    ::testing::internal::CaptureStderr();
    auto out = f();
    captured_ = ::testing::internal::GetCapturedStderr();
    return out;
  }
};

// The input is not handed back verbatim even when no image was replaced: the count stays 0, but
// the fragment is still parsed and rendered as a document.
TEST_F(InlineImagesTest, AParagraphWithoutImagesComesBackAsAWholeDocument) {
  auto out = InlineImages("<p>Only words</p>", kImageURLPrefix, images_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->images, 0);
  EXPECT_EQ(out->html, "<html><head></head><body><p>Only words</p></body></html>");
}

// Two things must stay as they are: an img whose address lies outside the prefix, and a link to a
// stored image, because only img elements are visited.
TEST_F(InlineImagesTest, StoredImagesBecomeDataURIsAndOthersStay) {
  Write("a.png", kPNG);
  Write("b.gif", kGIF);
  auto out = InlineImages(
      "<p><img src=\"/manager/images/a.png\" alt=\"A\"><img src=\"https://example.com/x.png\">"
      "<img src=\"/manager/images/b.gif\"><a href=\"/manager/images/a.png\">link</a></p>",
      kImageURLPrefix, images_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->images, 2);
  EXPECT_EQ(out->html, "<html><head></head><body><p><img src=\"" + DataURI("image/png", kPNG) +
                           "\" alt=\"A\"><img src=\"https://example.com/x.png\"><img src=\"" +
                           DataURI("image/gif", kGIF) +
                           "\"><a href=\"/manager/images/a.png\">link</a></p></body></html>");
}

TEST_F(InlineImagesTest, AnImageThatCannotBeReadKeepsItsAddress) {
  // This also makes images_ itself, so the last address below, whose name part is empty, leads to
  // an existing folder. The three addresses thus fail as a missing file, a folder named like an
  // image, and the image folder.
  std::filesystem::create_directories(images_ + "/folder.png");
  for (const std::string src : {"/manager/images/missing.png", "/manager/images/folder.png", "/manager/images/"}) {
    auto out = Logged([&] { return InlineImages("<img src=\"" + src + "\">", kImageURLPrefix, images_); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->images, 0) << src;
    EXPECT_NE(out->html.find("<img src=\"" + src + "\">"), std::string::npos) << out->html;
    EXPECT_NE(captured_.find("Unable to inline image: " + src + ", error: "), std::string::npos) << captured_;
  }
}

TEST_F(InlineImagesTest, DataURIsOfStoredTypesBecomeNewFiles) {
  auto out = DeInlineImages("<p><img src=\"" + DataURI("image/png", kPNG) + "\"><img src=\"" + DataURI("image/gif", kGIF) +
                                "\"><img src=\"/manager/images/kept.png\"></p>",
                            kImageURLPrefix, images_);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->images, 2);
  auto names = Stored();
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& name : names) {
    // The names hold random UUIDs and the folder is listed in no fixed order, so the extension
    // decides which bytes to expect.
    const bool png = name.size() > 4 && name.substr(name.size() - 4) == ".png";
    EXPECT_TRUE(Uuid::Parse(name.substr(0, name.find('.'))).has_value()) << name;
    EXPECT_EQ(Read(images_ + "/" + name), png ? kPNG : kGIF) << name;
    EXPECT_NE(out->html.find("<img src=\"/manager/images/" + name + "\">"), std::string::npos) << out->html;
  }
  EXPECT_NE(out->html.find("<img src=\"/manager/images/kept.png\">"), std::string::npos);
  // Nothing was put into the folder beforehand, so the conversion made it; other users must be
  // able to pass through it to the files.
  std::filesystem::perms mode = std::filesystem::status(images_).permissions();
  EXPECT_EQ(mode & std::filesystem::perms::others_exec, std::filesystem::perms::others_exec);
}

TEST_F(InlineImagesTest, InliningAndDeInliningKeepTheBytes) {
  Write("first.png", kPNG);
  auto inlined = InlineImages("<img src=\"/manager/images/first.png\">", kImageURLPrefix, images_);
  ASSERT_TRUE(inlined);
  // With the original gone, the one file found later can only be the one written from the data
  // URI, under a new name.
  std::filesystem::remove(images_ + "/first.png");
  auto back = DeInlineImages(inlined->html, kImageURLPrefix, images_);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->images, 1);
  auto names = Stored();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(Read(images_ + "/" + names[0]), kPNG);
  EXPECT_EQ(back->html, "<html><head></head><body><img src=\"/manager/images/" + names[0] + "\"></body></html>");
}

TEST_F(InlineImagesTest, DataThatIsNoStoredImageKeepsItsDataAndWritesNothing) {
  struct Case {
    std::string src;
    std::string error;  // in the log line; empty: not an image source at all
  };
  // Together with the PNG this makes 16777217 bytes, one more than the limit. As Base64 that is
  // about 22.4 million characters, under the early cut-off of 33554432, so it is the check after
  // decoding that must refuse it.
  const std::string big(kMaxImageBytes + 1 - kPNG.size(), 'x');
  // The cases fail at different steps: the missing semicolon at the split, SVG and TIFF at the
  // declared type, SVG bytes called PNG at the signature, and "image/" without a subtype at the
  // type's parsing, after its data was decoded. The last two do not begin with "data:image/" in
  // that exact case, so they are passed over without a log line.
  const Case cases[] = {
      {"data:image/png" + Base64(kPNG), "base64 image did not have correct format"},
      {DataURI("image/svg+xml", kSVG), ErrNotAnImage.Message()},
      {DataURI("image/png", kSVG), ErrNotAnImage.Message()},  // a PNG by name only
      {DataURI("image/tiff", "II*\0"), ErrNotAnImage.Message()},
      {DataURI("image/png", kPNG + big), ErrImageTooLarge.Message()},
      {"data:image/png;base64,not base64!", "illegal base64"},
      {"data:image/;base64," + Base64(kPNG), "mime: expected token after slash"},
      {DataURI("text/html", "<script>alert(1)</script>"), ""},
      {"DATA:IMAGE/PNG;base64," + Base64(kPNG), ""},
  };
  for (const Case& c : cases) {
    auto out = Logged([&] { return DeInlineImages("<img src=\"" + c.src + "\">", kImageURLPrefix, images_); });
    ASSERT_TRUE(out);
    EXPECT_EQ(out->images, 0) << c.error;
    // Comparing with the plain rendering shows that nothing but the usual normalisation happened
    // to the document.
    EXPECT_EQ(out->html, Rendered("<img src=\"" + c.src + "\">")) << c.error;
    if (c.error.empty()) {
      EXPECT_EQ(captured_, "") << c.src.substr(0, 40);
    } else {
      EXPECT_NE(captured_.find("Unable to de-inline image, error: " + c.error), std::string::npos) << captured_;
    }
    // The checks run before the folder is made, and Stored answers an empty list for a folder that
    // does not exist.
    EXPECT_TRUE(Stored().empty()) << c.error;
  }
}

TEST_F(InlineImagesTest, ConversionsAnswerTheirErrors) {
  EXPECT_TRUE(MigrateBase64ImageToDisk(images_, "image/png" + Base64(kPNG)).error().Is(ErrBadDataURI));
  EXPECT_TRUE(MigrateBase64ImageToDisk(images_, DataURI("image/svg+xml", kSVG)).error().Is(ErrNotAnImage));
  // Neither "data:" nor "base64," is present here, and both may be left out. The length of 16 is
  // given because the literal holds zero bytes, at which a plain C string would end; the signature
  // is all that is checked, so no whole image is needed.
  auto name = MigrateBase64ImageToDisk(images_, "image/webp;" + Base64(std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)));
  ASSERT_TRUE(name) << name.error().Message();
  EXPECT_EQ(name->substr(name->size() - 5), ".webp");
  auto uri = MigrateDiskImageToBase64(images_ + "/" + *name);
  ASSERT_TRUE(uri);
  // 23 is the length of the expected prefix: 5 for "data:", 10 for the type and 8 for ";base64,".
  EXPECT_EQ(uri->substr(0, 23), "data:image/webp;base64,");
  // A file without an extension has no known type, and the URI then carries an empty one instead
  // of failing.
  Write("plain", "bytes");
  EXPECT_EQ(*MigrateDiskImageToBase64(images_ + "/plain"), "data:;base64," + Base64("bytes"));
}

}  // namespace
}  // namespace orvalo::summernote
