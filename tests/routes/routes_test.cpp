// Runs the real program on a free port and walks a few routes over HTTP.
#include "tests/liveprogram/live_program.h"

namespace orvalo::liveprogram {
namespace {

TEST_F(LiveProgram, StaticFilesAndAProtectedPage) {
  ASSERT_TRUE(Start()) << Output();
  Answer css = Get("/static/css/omnigrid.css");
  EXPECT_EQ(css.status, 200) << Output();
  EXPECT_FALSE(css.body.empty());
  EXPECT_EQ(css.Header("Content-Type"), "text/css");
  EXPECT_EQ(css.Header("Cache-Control"), "public, max-age=2592000");

  Answer dir_redirect = Get("/static");
  EXPECT_EQ(dir_redirect.status, 301);
  EXPECT_EQ(dir_redirect.Header("Location"), "/static/");

  // A fresh data directory opens public access; the administrator closes it.
  Stop();
  fs::path meta = dir / "data" / "meta" / "server-account-options.json";
  ASSERT_TRUE(fs::exists(meta));
  std::string options = ReadAll(meta);
  ASSERT_NE(options.find("true"), std::string::npos) << options;
  std::ofstream(meta) << options.replace(options.find("true"), 4, "false");
  ASSERT_TRUE(Start()) << Output();
  Answer presets = Get("/presets");
  EXPECT_EQ(presets.status, 302);
  EXPECT_EQ(presets.Header("Location"), "/login");
  EXPECT_TRUE(Has(presets.Header("Set-Cookie"), "_orvalo_data=")) << presets.Header("Set-Cookie");

  EXPECT_EQ(Get("/no/such/page").status, 404);
}

}  // namespace
}  // namespace orvalo::liveprogram
