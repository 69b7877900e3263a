/*
 * Checks form building and reading with in-memory requests: which fields the conditions leave in
 * the page, which posted values reach the record, which validators complain, and how a rejected
 * post comes back in the next encode. The records declared beside the tests carry the tags under
 * test, and pages are checked by searching their HTML. SetUp gives each test a configuration for
 * one game and a session store; both are global to the process. Cookies travel from an answer to
 * the next request only when a test calls Take on the browser.
 */
#include "orvalo/formulate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "orvalo/config.h"
#include "orvalo/fixture_test.h"

namespace orvalo {
namespace {

using httprouter::Recorder;

// Must equal the name written out in the tags of Shown. If only one of them changes, NotThisGame
// loses its function and appears in the page.
constexpr const char* kGame = "Assetto Corsa EVO";

// Each field carries one condition key, except Plain, which has none and must be visible in every
// case.
struct Shown {
  std::string Windows;
  std::string NotWindows;
  std::string AdminOnly;
  std::string InverseGrid;
  std::string NotThisGame;
  std::string NotOtherGame;
  std::string ThisGame;
  std::string OtherGame;
  std::string NormalPreset;
  std::string Championship;
  std::string Recaptcha;
  std::string Extra;
  std::string Plain;
};
ORVALO_RECORD(Shown, ORVALO_FIELD(Windows).Tag(R"(show:"windows")"),
              ORVALO_FIELD(NotWindows).Tag(R"(show:"!windows")"), ORVALO_FIELD(AdminOnly).Tag(R"(show:"adminOnly")"),
              ORVALO_FIELD(InverseGrid).Tag(R"(show:"inverseGridSupported")"),
              ORVALO_FIELD(NotThisGame).Tag(R"(show:"!game:Assetto Corsa EVO")"),
              ORVALO_FIELD(NotOtherGame).Tag(R"(show:"!game:Other Racer")"),
              ORVALO_FIELD(ThisGame).Tag(R"(show:"game:Assetto Corsa EVO")"),
              ORVALO_FIELD(OtherGame).Tag(R"(show:"game:Other Racer")"),
              ORVALO_FIELD(NormalPreset).Tag(R"(show:"normalPresetOnly")"),
              ORVALO_FIELD(Championship).Tag(R"(show:"championships.IsChampionship")"),
              ORVALO_FIELD(Recaptcha).Tag(R"(show:"recaptchaConfigured")"),
              ORVALO_FIELD(Extra).Tag(R"(show:"championships.Extra")"), ORVALO_FIELD(Plain));

// Both quotes are part of the search, so only a whole name matches: "Name" is not found in
// name="ServerDetails.Name".
bool Has(const std::string& html, std::string_view name) {
  return html.find("name=\"" + std::string(name) + "\"") != std::string::npos;
}

class FormulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Configure("", "");
    // The prefix is deliberately not empty; otherwise a prefixed and an unprefixed session cookie
    // would have the same name and the check on them would prove nothing.
    fixture::UseSessionStore("formulate-test-key", "gw_");
  }
  // The configuration outlives the test object, so it is replaced here to keep the game name and
  // keys out of later tests.
  void TearDown() override { SetConfig(ManagerConfig{}); }

  // Replaces the whole configuration instead of changing the current one, so a case cannot inherit
  // a key from the case before it.
  static void Configure(std::string site, std::string secret) {
    ManagerConfig c;
    c.Game.Name = kGame;
    c.Recaptcha.SiteKey = std::move(site);
    c.Recaptcha.SecretKey = std::move(secret);
    SetConfig(c);
  }

  // GoogleTest makes a new fixture object for each test, so every test starts with an empty jar.
  fixture::Browser browser_;
};

TEST_F(FormulateTest, ShowConditions) {
  // The list shown is complete: a name in it must be in the page, and a name from all that is
  // missing in it must not be.
  struct Case {
    const char* path;
    bool site, secret;
    std::vector<std::string_view> shown;
  } cases[] = {
      {"/server/0/options", false, false, {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/presets/new", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "NormalPreset", "Plain"}},
      {"/server/0/presets/edit/6f1c", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "NormalPreset", "Plain"}},
      {"/presets", false, false, {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/championship/new", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Championship", "Plain"}},
      {"/championship/3c1d/edit", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Championship", "Plain"}},
      {"/championship/new/event", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/championship/3c1d/edit/more", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/x/championship/new", false, false,
       {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/", true, false, {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/", false, true, {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Plain"}},
      {"/", true, true, {"NotWindows", "AdminOnly", "NotOtherGame", "ThisGame", "OtherGame", "Recaptcha", "Plain"}},
  };
  // Extra is left out on purpose. Its key has no function here, so it would be visible in every
  // case; the next test covers it.
  const std::vector<std::string_view> all = {"Windows",     "NotWindows",   "AdminOnly", "InverseGrid", "NotThisGame",
                                             "NotOtherGame", "ThisGame",     "OtherGame", "NormalPreset",
                                             "Championship", "Recaptcha",    "Plain"};
  for (const auto& c : cases) {
    // Has to come before addShowConditions, which works out the reCAPTCHA answer and the game keys
    // once, when it is called.
    Configure(c.site ? "site" : "", c.secret ? "secret" : "");
    auto r = browser_.Request("GET", c.path);
    Recorder w;
    Shown s;
    std::string html;
    // Built directly, without the builder or a decorator, so that only addShowConditions decides
    // what is visible.
    formulate::HTMLEncoder enc(html, &r, nullptr);
    addShowConditions(enc, r);
    ASSERT_TRUE(enc.Encode(s));
    for (auto name : all) {
      bool want = std::find(c.shown.begin(), c.shown.end(), name) != c.shown.end();
      EXPECT_EQ(Has(html, name), want) << c.path << " " << name << " site=" << c.site << " secret=" << c.secret;
    }
  }
}

TEST_F(FormulateTest, ExtraConditionsAndDecoderSide) {
  // Windows is posted although the page would never offer it, to show that the decoder applies the
  // conditions too.
  auto r = browser_.Request("POST", "/server/0/options", "Windows=w&Plain=p&Extra=e&ThisGame=t");
  Recorder w;
  Shown s;
  ExtraShowConditions extra{{"championships.Extra", [](const formulate::StructField&) { return true; }}};
  auto out = Formulate(r, w, record::Ref::Of(s), extra);
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->passed);
  // A field hidden by a condition is neither decoded nor shown.
  EXPECT_EQ(s.Windows, "");
  EXPECT_EQ(s.Plain, "p");
  EXPECT_EQ(s.Extra, "e");
  EXPECT_EQ(s.ThisGame, "t");
  EXPECT_TRUE(Has(out->html, "Extra"));
  EXPECT_FALSE(Has(out->html, "Windows"));

  // Without the extra condition the key has no function and hides nothing.
  auto r2 = browser_.Request("GET", "/server/0/options");
  auto plain = Formulate(r2, w, record::Ref::Of(s));
  ASSERT_TRUE(plain.has_value());
  // On a GET nothing was posted, so passed stays false even though nothing is wrong. It marks an
  // accepted post, not the absence of errors.
  EXPECT_FALSE(plain->passed);
  EXPECT_TRUE(Has(plain->html, "Extra"));
}

// The three fields cover the tag being true, missing and false; in intro mode only Name may
// remain.
struct IntroSection {
  std::string Name;
  std::string Hidden;
  bool Enabled = false;
};
ORVALO_RECORD(IntroSection, ORVALO_FIELD(Name).Tag(R"(intro:"true")"), ORVALO_FIELD(Hidden),
              ORVALO_FIELD(Enabled).Tag(R"(intro:"false")"));
// The members take IntroField through its branches: plain and optional sections, a section
// switched off by its tag, a field switched on, an untagged one, a value other than "true", and a
// field named "-", which stays without a tag.
struct IntroForm {
  IntroSection ServerDetails;
  std::optional<IntroSection> Optional;
  IntroSection Skipped;
  std::string Shown;
  std::string Untagged;
  std::string Off;
  std::string Nameless;
};
ORVALO_RECORD(IntroForm, ORVALO_FIELD(ServerDetails).Tag(R"(name:"Server Details")"), ORVALO_FIELD(Optional),
              ORVALO_FIELD(Skipped).Tag(R"(intro:"false")"), ORVALO_FIELD(Shown).Tag(R"(intro:"true")"),
              ORVALO_FIELD(Untagged), ORVALO_FIELD(Off).Tag(R"(intro:"no")"),
              ORVALO_FIELD(Nameless).Tag(R"(name:"-")"));

TEST_F(FormulateTest, IntroMode) {
  IntroForm f;
  // Given a value so that the test is about the intro filter, not about how an empty optional is
  // drawn.
  f.Optional.emplace();
  auto names = [&](bool intro) {
    auto r = browser_.Request("GET", "/setup/intro");
    if (intro) r.ctx = r.ctx.With(formulateIntroContextKey, true);
    Recorder w;
    auto out = Formulate(r, w, record::Ref::Of(f));
    // Not an ASSERT, because those return without a value and cannot be used in a lambda that
    // returns a string.
    EXPECT_TRUE(out.has_value());
    return out ? out->html : "";
  };
  std::string html = names(true);
  for (auto shown : {"ServerDetails.Name", "Optional.Name", "Shown", "Nameless"}) EXPECT_TRUE(Has(html, shown)) << shown;
  // Skipped.Name has intro:"true" itself and is still hidden, because the tag on its section is
  // decided first and takes the contents with it.
  for (auto hidden : {"ServerDetails.Hidden", "ServerDetails.Enabled", "Optional.Hidden", "Skipped.Name", "Untagged",
                      "Off"}) {
    EXPECT_FALSE(Has(html, hidden)) << hidden;
  }
  // The section has no intro tag, yet its title must survive along with the one field kept in it.
  EXPECT_NE(html.find("Server Details"), std::string::npos);

  // A false mark is no mark.
  auto r = browser_.Request("GET", "/setup/intro");
  // The key is present but false, so this covers the second half of the check in
  // addShowConditions.
  r.ctx = r.ctx.With(formulateIntroContextKey, false);
  Recorder w;
  auto out = Formulate(r, w, record::Ref::Of(f));
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(Has(out->html, "Untagged"));
  // Without the mark the intro tags have no effect: even the section tagged intro:"false" is in
  // the page.
  EXPECT_TRUE(Has(names(false), "Skipped.Name"));
}

// Each field names its validators in its tag, and Name has none. ServerNameTemplate has two, so
// that the end of the test can tell their messages apart.
struct Options {
  std::string ServerNameTemplate;
  std::string CustomCSS;
  std::string FaviconURL;
  std::string APIAccessControlAllowOrigin;
  std::string Name;
};
ORVALO_RECORD(Options, ORVALO_FIELD(ServerNameTemplate).Tag(R"(validators:"template_syntax,server_name_template")"),
              ORVALO_FIELD(CustomCSS).Tag(R"(validators:"copyright")"),
              ORVALO_FIELD(FaviconURL).Tag(R"(validators:"url")"),
              ORVALO_FIELD(APIAccessControlAllowOrigin).Tag(R"(validators:"allow_origin")"), ORVALO_FIELD(Name));


TEST_F(FormulateTest, DecoderRunsTheProgramValidators) {
  // Lists messages that must appear; others are not ruled out. The second body decodes to the
  // unclosed template "{{ .ServerName", the style ".footer{}", an ftp address and the origin
  // "null", one fault for each of the four messages.
  struct Case {
    const char* body;
    std::vector<std::string> messages;
  } cases[] = {
      {"ServerNameTemplate=&CustomCSS=&FaviconURL=&APIAccessControlAllowOrigin=",
       {"Server Name Template cannot be empty."}},
      {"ServerNameTemplate=%7B%7B+.ServerName&CustomCSS=.footer%7B%7D&FaviconURL=ftp%3A%2F%2Fx&"
       "APIAccessControlAllowOrigin=null",
       {"Failed to parse the template. Error: ", "This customisation intends to hide or modify our copyright.",
        "Failed to verify URL.", "API Access Control Allow Origin cannot be null"}},
  };
  for (const auto& c : cases) {
    auto r = browser_.Request("POST", "/options", c.body);
    Recorder w;
    Options o;
    auto out = Formulate(r, w, record::Ref::Of(o));
    // A failed validation is not an error for Formulate: the result has a value, and only passed
    // tells the difference.
    ASSERT_TRUE(out.has_value()) << out.error().Message();
    EXPECT_FALSE(out->passed) << c.body;
    for (const auto& m : c.messages) EXPECT_NE(out->html.find(m), std::string::npos) << c.body << ": " << m;
    // Values that failed are kept for the form shown again.
    EXPECT_EQ(o.APIAccessControlAllowOrigin, c.messages.size() > 1 ? "null" : "");
  }
  // An empty template fails only the name check, not the syntax check.
  auto r = browser_.Request("POST", "/options", "ServerNameTemplate=");
  Recorder w;
  Options o;
  auto out = Formulate(r, w, record::Ref::Of(o));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->html.find("Failed to parse the template."), std::string::npos);
}

// Details is nested so that its inputs get dotted names such as Details.Name, and its title gives
// the decorator a section to link to.
struct Preset {
  std::string Name;
  std::string FaviconURL;
  Options Details;
};
ORVALO_RECORD(Preset, ORVALO_FIELD(Name), ORVALO_FIELD(FaviconURL).Tag(R"(validators:"url")"),
              ORVALO_FIELD(Details).Tag(R"(name:"Event Details")"));

TEST_F(FormulateTest, FailedDecodeIsShownOnceByTheNextEncode) {
  namespace fs = std::filesystem;
  Preset stored;
  stored.Name = "Stored";
  stored.Details.ServerNameTemplate = "{{ .ServerName }}";

  // The save handler: the post fails validation.
  auto post = browser_.Request(
      "POST", "/presets/save",
      "Name=Typed&FaviconURL=ftp%3A%2F%2Fbad&Details.ServerNameTemplate=x&Details.Name=typed-detail");
  Recorder w;
  // Decodes into a copy, and the later requests start from stored again. Typed values seen in a
  // page can therefore only have come from the session.
  Preset posted = stored;
  auto st = DecodeFormData(post, w, record::Ref::Of(posted), "preset");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(formulate::ErrFormFailedValidation));
  EXPECT_EQ(st.error().Message(), "formulate: form failed validation");
  // Moves the session cookie into the jar. Without this the next request would not carry the
  // rejected post and the editor would show the stored values.
  browser_.Take(w);
  ASSERT_EQ(browser_.cookies.count("orvalo-form-errors-preset"), 1u) << "the session has no name prefix";
  EXPECT_EQ(browser_.cookies.count("gw_orvalo-form-errors-preset"), 0u);

  // Another form name has its own session: nothing to show there.
  {
    auto r = browser_.Request("GET", "/championship/new");
    Recorder w2;
    Preset shown = stored;
    // The jar already holds the preset form's session here. This encode must ignore it and also
    // leave it in place, since the editor below still needs it.
    auto out = EncodeFormData(r, w2, record::Ref::Of(shown), "championship");
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->html.find("value=\"Stored\""), std::string::npos);
    browser_.Take(w2);
  }

  // The editor after the redirect: the typed values and the message, once.
  auto show = [&]() {
    auto r = browser_.Request("GET", "/presets/edit/1");
    Recorder w2;
    Preset shown = stored;
    auto out = EncodeFormData(r, w2, record::Ref::Of(shown), "preset");
    // The encode spends the session through its answer's cookies. If the jar did not take them,
    // the second call would send the old cookie and show the typed values again.
    browser_.Take(w2);
    EXPECT_TRUE(out.has_value());
    return out ? *out : EncodeFormDataOutput{};
  };
  EncodeFormDataOutput first = show();
  EXPECT_NE(first.html.find("value=\"Typed\""), std::string::npos) << first.html;
  EXPECT_NE(first.html.find("value=\"ftp://bad\""), std::string::npos) << first.html;
  EXPECT_NE(first.html.find("value=\"typed-detail\""), std::string::npos) << first.html;
  EXPECT_NE(first.html.find("Failed to verify URL."), std::string::npos) << first.html;
  // A line break followed by two spaces is the mark of indented output, which EncodeFormData
  // switches off and Formulate keeps.
  EXPECT_EQ(first.html.find("\n  "), std::string::npos) << "not pretty-printed";
  ASSERT_TRUE(first.decorator);
  ASSERT_EQ(first.decorator->ScrollspyLinks.size(), 1u);
  // The ID comes from the section's title in the name tag, "Event Details", and not from the
  // member name Details.
  EXPECT_EQ(first.decorator->ScrollspyLinks[0].ID, "event-details");

  // The session is used up, so the page falls back to the record passed in.
  EncodeFormDataOutput second = show();
  EXPECT_NE(second.html.find("value=\"Stored\""), std::string::npos) << second.html;
  EXPECT_EQ(second.html.find("Failed to verify URL."), std::string::npos);
  EXPECT_EQ(second.html.find("Typed"), std::string::npos);
}

TEST_F(FormulateTest, DecodeFormDataWithPrefix) {
  auto post = browser_.Request("POST", "/championship/1/entrylist",
                               "EntryList.Name=Kept&EntryList.FaviconURL=https%3A%2F%2Fa.example%2F");
  Recorder w;
  Preset p;
  // The prefix brings its own dot, as it is put in front of the field name unchanged: "EntryList."
  // and "Name" give EntryList.Name.
  ASSERT_TRUE(DecodeFormData(post, w, record::Ref::Of(p), "championship_entrylist", "EntryList."));
  EXPECT_EQ(p.Name, "Kept");
  EXPECT_EQ(p.FaviconURL, "https://a.example/");

  auto get = browser_.Request("GET", "/championship/1/entrylist");
  // Uses the decoder's prefix again, so that the names written are the ones the next post is read
  // by.
  auto out = EncodeFormData(get, w, record::Ref::Of(p), "championship_entrylist", "EntryList.");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(Has(out->html, "EntryList.Name"));
}

TEST_F(FormulateTest, FormulatePassesAndPrettyPrints) {
  // Details.ServerNameTemplate is not in this post, and its emptiness does not fail the form. The
  // same field posted with an empty value is rejected, as the validator test shows.
  auto r = browser_.Request("POST", "/options", "Name=New&FaviconURL=https%3A%2F%2Fa.example%2Fi.png");
  Recorder w;
  Preset p;
  auto out = Formulate(r, w, record::Ref::Of(p));
  ASSERT_TRUE(out.has_value()) << out.error().Message();
  EXPECT_TRUE(out->passed);
  EXPECT_EQ(p.Name, "New");
  EXPECT_NE(out->html.find("\n  "), std::string::npos);
  ASSERT_TRUE(out->decorator);
  EXPECT_EQ(out->decorator->ScrollspyLinks.size(), 1u);
  EXPECT_NE(out->html.find("col-md-3 col-12 col-form-label"), std::string::npos);
}

}  // namespace
}  // namespace orvalo
