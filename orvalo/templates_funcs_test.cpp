// Template functions: each form and the edge cases that pages rely on.

#include "orvalo/templates_funcs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "libs/highlight/highlight.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/store_manager.h"
#include "orvalo/version.h"

namespace orvalo {
namespace {

using views::Value;

// Renders one expression with the table over data.
std::string Exec(const std::string& expr, const Value& data = Value()) {
  // A new set per call, so nothing parsed for one expression is visible to the next. Failures come
  // back as text starting with "parse: " or "error: ", so a test can expect one with rfind(prefix,
  // 0) == 0, which matches only at the start.
  auto set = views::Set::HTML();
  for (auto& [name, fn] : TemplateFuncs({})) set.AddFunc(name, fn);
  auto p = set.Parse("t", expr);
  if (!p) return "parse: " + p.error().Message();
  auto out = set.Execute("t", data);
  return out ? *out : "error: " + out.error().Message();
}

// Built from BuildVersion, so the expected links follow a version change.
const std::string kCB = std::string("cb=") + BuildVersion;

TEST(TemplateFuncs, AssetLinks) {
  // An existing cb value is replaced, other parameters stay behind the new one, and dot segments
  // and double slashes are resolved: "/static//css/../js/./a.js" becomes "/static/js/a.js". Text
  // that cannot be taken as a URL, such as "%zz" or "1:x", comes back unchanged and without the cb
  // pair.
  AssetHelper a("/", "", "", {{"cb", BuildVersion}});
  struct Case {
    const char* in;
    std::string want;
  } cases[] = {
      {"/static/css/x.css", "/static/css/x.css?" + kCB},
      {"/static/js/a.js?v=2", "/static/js/a.js?" + kCB + "&v=2"},
      {"/static/js/a.js?cb=old", "/static/js/a.js?" + kCB},
      {"/static//css/../js/./a.js", "/static/js/a.js?" + kCB},
      {"/bad%zzpath", "/bad%zzpath"},
      {"1:x", "1:x"},
  };
  for (const auto& c : cases) EXPECT_EQ(a.GetURL(c.in), c.want) << c.in;
  // The third argument becomes a path segment of its own, after a slash, rather than a suffix of
  // the file name. With no parameters given, no "?" is added.
  AssetHelper prefixed("https://cdn.example", "/assets", ".gz", {});
  EXPECT_EQ(prefixed.GetURL("css/x.css"), "https://cdn.example/assets/css/x.css/.gz");
}

TEST(TemplateFuncsDeathTest, InvalidBaseStops) {
  // The statement runs in a child process, so the stop it expects does not end the test run.
  EXPECT_DEATH(AssetHelper("%zz", "", "", {}), "invalid base url: %zz");
}

TEST(TemplateFuncs, Ordinals) {
  // 11, 12 and 13 take "th" despite their last digit, also with hundreds in front (111, 112),
  // while 101 takes "st". The sign is ignored: -1 gives "st".
  const std::pair<int, const char*> cases[] = {{1, "st"},  {2, "nd"},  {3, "rd"},  {4, "th"},   {11, "th"},  {12, "th"},
                                               {13, "th"}, {21, "st"}, {22, "nd"}, {23, "rd"},  {101, "st"}, {111, "th"},
                                               {0, "th"},  {-1, "st"}, {112, "th"}, {1000, "th"}};
  for (auto [n, want] : cases) EXPECT_EQ(Ordinal(n), want) << n;
  EXPECT_EQ(Exec("{{ordinal 22}}{{ordinal64 13}}"), "ndth");
}

TEST(TemplateFuncs, Durations) {
  // Trimming drops leading zero units: 83456 ms is 1 minute 23.456 seconds, so "01:23.456" trimmed
  // and "00:01:23.456" in full. Once hours are present both forms agree, and zero is "None" in
  // both.
  struct Case {
    Duration d;
    bool trim;
    const char* want;
  } cases[] = {
      {Duration(0), false, "None"},
      {Duration(0), true, "None"},
      {Duration::Milliseconds(3723500), false, "01:02:03.500"},
      {Duration::Milliseconds(59999), true, "59.999"},
      {Duration::Milliseconds(83456), true, "01:23.456"},
      {Duration::Milliseconds(83456), false, "00:01:23.456"},
      {Duration::Milliseconds(5200), true, "5.200"},
      {Duration::Milliseconds(3723500), true, "01:02:03.500"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d, c.trim), c.want) << c.d.Count();
  // Here the value prints in unit form, without padding: 3723500 ms is one hour, two minutes and
  // 3.5 seconds. Below a second the unit changes to ms.
  EXPECT_EQ(Exec("{{msToDuration 3723500}} {{msToDuration 90000}} {{msToDuration 500}} {{msToDuration 0}}"),
            "1h2m3.5s 1m30s 500ms 0s");
}

TEST(TemplateFuncs, Names) {
  // The "ks" prefix is dropped whatever the flag says. The flag decides only how short codes are
  // written: "gt3" becomes "GT3" with it and "Gt3" without. A name that is only the prefix leaves
  // empty text.
  struct Case {
    const char* in;
    bool acronyms;
    const char* want;
  } cases[] = {
      {"ks_ferrari_488_gt3", true, "Ferrari 488 GT3"},
      {"ks_ferrari_488_gt3", false, "Ferrari 488 Gt3"},
      {"ks_porsche_911_gt3_r", true, "Porsche 911 GT3 R"},
      {"mclaren_720s_gt3", true, "Mclaren 720S GT3"},
      {"ks_", true, ""},
      {"BMW_M4", false, "Bmw M4"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrettifyName(c.in, c.acronyms), c.want) << c.in;

  // Case is folded before the first letter is raised, so "QUALIFY" becomes "Qualify".
  const std::pair<const char*, const char*> stages[] = {
      {"race2", "Race Two"}, {"QUALIFY", "Qualify"}, {"warm up", "Warm Up"}, {"race12", "Race One One"}, {"", ""}};
  for (auto [in, want] : stages) EXPECT_EQ(PrettifyStageName(in), want) << in;
  EXPECT_EQ(GameSlug("Assetto Corsa EVO"), "assetto-corsa-evo");
}

TEST(TemplateFuncs, TimeForms) {
  // Day 5 of month 3 shows which comes first in DateFormat, and an afternoon hour tells the
  // 12-hour forms from the 24-hour ones.
  Time t = Time::Date(2024, 3, 5, 14, 7, 9, 0, Location::UTC());
  EXPECT_EQ(FullTimeFormat(t), "Tuesday, March 5, 2024 2:07 PM (UTC)");
  EXPECT_EQ(RFC822TimeFormat(t), "05 Mar 24 14:07 UTC");
  EXPECT_EQ(TimeFormat(t), "14:07:09");
  EXPECT_EQ(DateFormat(t), "05/03/2024");
  // Five past midnight has to read 12:05 AM, not 0:05.
  EXPECT_EQ(FullTimeFormat(Time::Date(2024, 1, 7, 0, 5, 0, 0, Location::UTC())), "Sunday, January 7, 2024 12:05 AM (UTC)");
  // The same instant as t, one hour ahead of UTC. The data-time attribute carries it in UTC
  // (14:07:09Z), while the visible text and the title keep the time's own zone (3:07 PM).
  Time cet = Time::Date(2024, 3, 5, 15, 7, 9, 0, Location::Fixed("CET", 3600));
  EXPECT_EQ(LocalFormat(cet),
            "<span class=\"time-local\" data-toggle=\"tooltip\" data-time=\"2024-03-05T14:07:09Z\" title=\"Translated "
            "to your timezone from Tuesday, March 5, 2024 3:07 PM (CET)\">Tuesday, March 5, 2024 3:07 PM (CET)</span>");
  EXPECT_EQ(LocalFormatHourAndZone(cet).rfind("<span class=\"time-local-kitchen\" data-toggle", 0), 0u);
  // Trusted HTML: the page gets the span as it is.
  EXPECT_EQ(Exec("{{localFormat .}}", Value(cet)), LocalFormat(cet));
  // The comparison is of the current time with the argument: now is not before 1970, but it is
  // before a moment some three thousand years ahead.
  EXPECT_EQ(Exec("{{isBefore (unixToTime 0)}} {{isBefore (unixToTime 99999999999)}}"), "false true");
  // A number is not converted to a time; execution fails instead.
  EXPECT_EQ(Exec("{{fullTimeFormat 3}}").rfind("error: ", 0), 0u);
}

TEST(TemplateFuncs, SmallConversions) {
  // The first argument is the whole and the second the part, so (4, 1) is 25. A whole of zero
  // gives 0 instead of a division by zero.
  EXPECT_EQ(Percentage(0, 5), 0.0f);
  EXPECT_FLOAT_EQ(Percentage(3, 1), 33.333332f);
  EXPECT_EQ(Exec("{{percentage 0 3}} {{percentage 4 1}}"), "0 25");
  EXPECT_EQ(Exec("{{yn true}}{{yn false}}"), "YesNo");
  // The text is escaped first and the line break added afterwards, so only the added tag is
  // markup.
  EXPECT_EQ(Exec("{{nl2br .}}", Value("a<b>\nc")), "a&lt;b&gt;<br>c");
  EXPECT_EQ(Exec("{{trustHTML .}}", Value("<i>x</i>")), "<i>x</i>");
  EXPECT_EQ(Exec("<a title=\"{{.}}\">", Value("\"x")), "<a title=\"&#34;x\">");
  EXPECT_EQ(Exec("{{Version}}"), BuildVersion);
  EXPECT_EQ(Exec("{{formatDuration 0 true}}"), "None");
  EXPECT_EQ(Exec("{{add 1 2 3}} {{sub 5 2}} {{join \", \" (list \"a\" \"b\")}} {{trunc 2 \"abc\"}} "
                "{{plural \"lap\" \"laps\" 1}} {{plural \"lap\" \"laps\" 2}} {{toString 5}} {{default \"x\" \"\"}}"),
            "6 3 a, b ab lap laps 5 x");
  EXPECT_EQ(Exec("{{(dict \"k\" 1).k}}"), "1");
  // Integer division by zero is undefined in C++, so the function has to catch it and report an
  // error.
  EXPECT_EQ(Exec("{{div 1 0}}").rfind("error: ", 0), 0u);
}

TEST(TemplateFuncs, JSONInScriptCannotCloseIt) {
  Value v = views::Dict({{"name", "</script><script>alert(1)</script>"}});
  std::string out = Exec("<script>var x = {{toRawJSON .}};</script>", v);
  EXPECT_EQ(out.find("</script><script>"), std::string::npos) << out;
  EXPECT_NE(out.find("\\u003c/script\\u003e"), std::string::npos) << out;
}

TEST(TemplateFuncs, MarkdownIsPlainCommonMarkAndSanitised) {
  // A single line break inside a paragraph becomes a br element, the pipe table stays ordinary
  // text, and the script element is removed.
  std::string out = Exec("{{markdown .}}", Value("  a\r\nb\n\n| x |\n|---|\n| y |\n\n<script>bad()</script>  "));
  EXPECT_NE(out.find("<p>a<br>\nb</p>"), std::string::npos) << out;
  EXPECT_EQ(out.find("<table"), std::string::npos) << out;
  EXPECT_EQ(out.find("<script"), std::string::npos) << out;
}

TEST(TemplateFuncs, FormatCodeTakesLanguageFromFileName) {
  std::string json = FormatCode("", "{\"a\": 1}", "dark", "cfg/server_config.json");
  EXPECT_EQ(json, highlight::Highlight("json", "{\"a\": 1}", highlight::Style::Dark));
  // Without this check the test would also pass if the file name were ignored and both calls gave
  // plain output.
  EXPECT_NE(json, highlight::Highlight("", "{\"a\": 1}", highlight::Style::Dark));
  EXPECT_EQ(FormatCode("", "<x>", "light", "noext"), highlight::Highlight("", "<x>", highlight::Style::Light));
}

TEST(TemplateFuncs, AppendQueryChangesTheRequest) {
  httpd::Request r;
  r.path = "/results";
  r.raw_query = "page=1&z=9&page=3";
  r.target = "/results?page=1&z=9&page=3";
  // The value refers to r instead of copying it, so r has to outlive data.
  Value data = views::Dict({{"Request", RequestValue(r)}});
  // The three expressions depend on their order, as each appendQuery rewrites the query the next
  // one reads. The first folds page=1 and page=3 into page=2; the second adds "a b", which sorts
  // to the front. The &amp; comes from HTML output only; r keeps a plain "&".
  EXPECT_EQ(Exec("{{appendQuery .Request \"page\" \"2\"}}|{{appendQuery .Request \"a b\" \"&\"}}|{{.Request.URL.RawQuery}}",
                data),
            "/results?page=2&amp;z=9|/results?a+b=%26&amp;page=2&amp;z=9|a+b=%26&amp;page=2&amp;z=9");
  EXPECT_EQ(r.raw_query, "a+b=%26&page=2&z=9");
}

TEST(TemplateFuncs, ShortDriverNames) {
  auto dir = std::filesystem::temp_directory_path() / ("orvalo-funcs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  // The name functions are not given this store. The switch reaches them through the saved
  // options, so set_switch has to run before each group of checks.
  ManagerStore store(dir.string(), StoreGame{{}, [] { return NewManagerOptions("Game"); }}, 0);
  auto set_switch = [&](bool on) {
    auto o = NewManagerOptions("Game");
    o.UseShortenedDriverNames = on;
    ASSERT_TRUE(store.UpsertManagerOptions(Context(), o));
  };

  // Switched off, the parts are still trimmed and joined by one space, and two empty parts give no
  // stray space.
  set_switch(false);
  EXPECT_EQ(ShortenDriverName("  John ", " Smith  "), "John Smith");
  EXPECT_EQ(ShortenDriverName("", ""), "");
  EXPECT_EQ(ShortenDriverNamesInList("John Smith, Ann Lee"), "John Smith, Ann Lee");

  set_switch(true);
  // The last word is cut to its first character, not its first byte: "Ö" takes two bytes in UTF-8.
  // Names ending in "(AI)" stay whole, and so does a single word given as first name, whereas a
  // lone last name is cut.
  struct Case {
    const char* first;
    const char* last;
    const char* want;
  } cases[] = {
      {"John", "Smith", "John S"},
      {"Max Power (AI)", "", "Max Power (AI)"},
      {"", "Smith", "S"},
      {"Émile", "Öster", "Émile Ö"},
      {"John  Michael   Smith", "", "John Michael S"},
      {"Cher", "", "Cher"},
  };
  for (const auto& c : cases) EXPECT_EQ(ShortenDriverName(c.first, c.last), c.want) << c.first << "|" << c.last;
  EXPECT_EQ(ShortenDriverNamesInList("John Smith, Bot (KI), Ann"), "John S, Bot (KI), Ann");
  EXPECT_EQ(Exec("{{shortenDriverName \"John\" \"Smith\"}}"), "John S");
  // The setting outlasts this test, so it is put back for others in the same process.
  set_switch(false);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvalo
