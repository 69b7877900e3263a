/*
 * Exercises the audit library through its public functions: context values are turned into log
 * entries, pairs of JSON texts into diffs, and entries into file keys, CSV rows and stored JSON.
 * Many results are compared with literal text, so a change in spacing, member order, escaping or
 * line ends fails here even when the meaning stays the same. The diff tests pass their secret keys
 * themselves.
 */
#include "libs/audit/audit.h"

#include <gtest/gtest.h>

#include "libs/record/json.h"

namespace orvalo::audit {
namespace {

TEST(AuditContextTest, ActorActionExclusion) {
  Context bg;
  EXPECT_FALSE(IsAuditExcluded(bg));
  LogEntry none = NewLogEntry(bg, "t", "d");
  ASSERT_TRUE(none.Actor.has_value());  // an empty actor, never none
  EXPECT_EQ(none.Actor->Name, "");
  EXPECT_FALSE(none.NetInfo.has_value());
  EXPECT_EQ(none.Action, "");
  EXPECT_FALSE(none.ID.IsNil());

  Context c = WithActor(bg, "id-1", "alice", false);
  c = WithInternalActor(c, "Scheduler");  // replaces
  c = WithAction(c, "");                  // an empty action does not count as set
  c = WithActionf(c, "Migration: {}", "Add Admin");
  c = WithAction(c, "Update account");    // the first action wins
  c = WithNetInfo(c, NetInfo{"POST", "/accounts", "1.2.3.4", "ua"});
  LogEntry e = NewLogEntry(c, "accounts/x.json", "diff");
  EXPECT_EQ(e.Action, "Migration: Add Admin");
  EXPECT_EQ(e.Actor->Name, "Scheduler");
  EXPECT_EQ(e.Actor->ID, "");
  EXPECT_TRUE(e.Actor->Internal);
  EXPECT_EQ(e.NetInfo->URL, "/accounts");
  EXPECT_EQ(e.Target, "accounts/x.json");
  EXPECT_EQ(e.Diff, "diff");
  EXPECT_FALSE(e.IgnoreIfEmptyDiff);

  EXPECT_EQ(NewLogEntryWithAction(c, "Start Preset", "p").Action, "Start Preset");
  EXPECT_EQ(NewLogEntryWithAction(c, "Start Preset", "p").Diff, "");
  EXPECT_EQ(NewLogEntry(WithNoDiff(c), "t", "diff").Diff, "");
  EXPECT_TRUE(IsAuditExcluded(WithAuditExclusion(c)));
  // Exclusion belongs to the derived context; c, from which it was made, is still audited.
  EXPECT_FALSE(IsAuditExcluded(c));
}

TEST(AuditContextTest, MiddlewareCarriesRequestData) {
  httpd::Request seen;
  // The middleware puts its data into the request's context, so the inner handler keeps a copy of
  // the request for NewLogEntry to read from.
  httpd::Handler h = Middleware([&](httpd::ResponseWriter&, httpd::Request& r) { seen = r; });
  httpd::Request r;
  r.method = "GET";
  r.path = "/presets";
  // Only target has the query; the URL expected below shows that the entry takes path.
  r.target = "/presets?x=1";
  r.remote_addr = "10.0.0.1:5000";
  r.headers.Set("User-Agent", "Firefox");
  struct NullWriter : httpd::ResponseWriter {
    httpd::Headers h;
    httpd::Headers& Header() override { return h; }
    void WriteHeader(int) override {}
    void Write(std::string_view) override {}
    void Flush() override {}
    bool HeaderWritten() const override { return false; }
    int Status() const override { return 200; }
  } w;
  h(w, r);
  LogEntry e = NewLogEntry(seen.ctx, "t", "");
  ASSERT_TRUE(e.NetInfo.has_value());
  EXPECT_EQ(e.NetInfo->Method, "GET");
  EXPECT_EQ(e.NetInfo->URL, "/presets");
  EXPECT_EQ(e.NetInfo->IPAddr, "10.0.0.1:5000");
  EXPECT_EQ(e.NetInfo->UserAgent, "Firefox");
}

// Neither key contains "password", so it is this set alone that hides them.
const std::set<std::string, std::less<>> kSecrets = {"DiscordWebhookURL", "discordWebhookToken"};

TEST(DiffJSONTest, Text) {
  struct Case {
    const char* name;
    const char* old_json;
    const char* new_json;
    const char* want;
  };
  const Case cases[] = {
      {"new record", "", "{\"A\":1,\"B\":\"x\"}\n",
       "diff k k\n--- k\n+++ k\n@@ -0,0 +1,4 @@\n+{\n+  \"A\": 1,\n+  \"B\": \"x\"\n+}\n"},
      {"deleted record", "{\"A\":1}\n", "",
       "diff k k\n--- k\n+++ k\n@@ -1,3 +0,0 @@\n-{\n-  \"A\": 1\n-}\n"},
      {"one change with context",
       R"({"A":1,"B":2,"C":3,"D":4,"E":5,"F":6,"G":7})", R"({"A":1,"B":2,"C":3,"D":40,"E":5,"F":6,"G":7})",
       "diff k k\n--- k\n+++ k\n@@ -2,7 +2,7 @@\n   \"A\": 1,\n   \"B\": 2,\n   \"C\": 3,\n-  \"D\": 4,\n"
       "+  \"D\": 40,\n   \"E\": 5,\n   \"F\": 6,\n   \"G\": 7\n"},
      {"unchanged", R"({"A":1})", R"({"A":1})", ""},
      {"only Updated", R"({"A":1,"Updated":"2024-01-01T00:00:00Z","Z":2})",
       R"({"A":1,"Updated":"2024-02-02T00:00:00Z","Z":2})", ""},
      {"only passwords and validator",
       R"({"PasswordHash":"aa","defaultPASSWORD":"x","HashedValidator":"v"})",
       R"({"PasswordHash":"bb","defaultPASSWORD":"y","HashedValidator":"w"})", ""},
      {"a secret whatever it holds", R"({"A":1,"DiscordWebhookURL":"https://x/\"q\"","discordWebhookToken":5})",
       R"({"A":1,"DiscordWebhookURL":"https://y","discordWebhookToken":[1,2]})", ""},
      {"password change with another change",
       R"({"Name":"a","PasswordHash":"aa"})", R"({"Name":"b","PasswordHash":"bb"})",
       "diff k k\n--- k\n+++ k\n@@ -1,3 +1,3 @@\n {\n-  \"Name\": \"a\",\n+  \"Name\": \"b\",\n }\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DiffJSON(c.old_json, c.new_json, "k", kSecrets), c.want) << c.name;
  }
}

TEST(DiffJSONTest, FarApartChangesMakeTwoHunks) {
  std::string a = "{", b = "{";
  for (int i = 0; i < 20; i++) {
    a += fmt::format("{}\"K{}\":{}", i ? "," : "", i, i);
    b += fmt::format("{}\"K{}\":{}", i ? "," : "", i, (i == 1 || i == 18) ? 100 + i : i);
  }
  a += "}";
  b += "}";
  std::string d = DiffJSON(a, b, "x", kSecrets);
  EXPECT_NE(d.find("@@ -1,6 +1,6 @@\n {\n   \"K0\": 0,\n-  \"K1\": 1,\n+  \"K1\": 101,\n"), std::string::npos) << d;
  EXPECT_NE(d.find("@@ -17,6 +17,6 @@\n"), std::string::npos) << d;
}

TEST(DiffJSONTest, PrettyForm) {
  std::string long_array = "[";
  for (int i = 0; i < 30; i++) long_array += fmt::format("{}{}", i ? "," : "", 1000 + i);
  long_array += "]";
  // Empty containers stay closed and short number arrays stay on one line, while an array holding
  // an object is opened up. The escape in Objs comes out as it was spelled, not as the character
  // it stands for.
  std::string got = FormatForDiff(R"({"Set":{"a":{}},"Empty":[],"Nums":[1,2,[3]],"Objs":[{"x":"\u003c"}],"Long":)" +
                                      long_array + "}",
                                  {});
  std::string want =
      "{\n  \"Set\": {\n    \"a\": {}\n  },\n  \"Empty\": [],\n  \"Nums\": [1, 2, [3]],\n  \"Objs\": [\n    {\n"
      "      \"x\": \"\\u003c\"\n    }\n  ],\n  \"Long\": [\n";
  ASSERT_EQ(got.substr(0, want.size()), want);
  EXPECT_NE(got.find("    1029\n  ]\n}\n"), std::string::npos);
  EXPECT_EQ(FormatForDiff("not json", {}), "not json\n");
}

TEST(AuditFilesTest, KeysAndCSV) {
  LogEntry e;
  e.ID = *Uuid::Parse("cb1cddec-b92e-4d8f-8df6-54a631423aed");
  // The key shows the wall time of the entry's zone, an hour east of UTC, and cuts the nanoseconds
  // to six digits: 123456789 gives 123456, not 123457.
  e.Time = Time::Date(2024, 3, 9, 17, 5, 42, 123456789, Location::Fixed("", 3600));
  EXPECT_EQ(EntryKey(e), "audit/2024-03-09_17-05-42.123456_cb1cddec-b92e-4d8f-8df6-54a631423aed.json");
  EXPECT_EQ(LegacyEntryKey(e), "audit/2024-03-09_17-05-42.123456.json");

  EXPECT_EQ(ExportCSV({}), "Time,Action,User,Method,URL,Remote Address,User Agent\r\n");
  LogEntry a = e;
  a.Action = "Save preset, again";
  a.Actor = Actor{"", "Sched\"uler", true};
  LogEntry b = e;
  b.Action = " leading";
  b.NetInfo = NetInfo{"GET", "/x", "1.2.3.4", "two\nlines"};
  // A comma, a quote, a leading space or a line break puts a field in quotes; inner quotes are
  // doubled and the lone line feed becomes CRLF. The first row has no request data and the second
  // no actor, so those columns are empty.
  EXPECT_EQ(ExportCSV({a, b}),
            "Time,Action,User,Method,URL,Remote Address,User Agent\r\n"
            "2024-03-09T17:05:42+01:00,\"Save preset, again\",\"Sched\"\"uler\",,,,\r\n"
            "2024-03-09T17:05:42+01:00,\" leading\",,GET,/x,1.2.3.4,\"two\r\nlines\"\r\n");

  // Names and user agents come from outside: a spreadsheet must not run them.
  LogEntry c = e;
  c.Action = "Failed login (username: x)";
  c.Actor = Actor{"", "-2+3", false};
  c.NetInfo = NetInfo{"POST", "/login", "1.2.3.4", "=HYPERLINK(\"http://evil.example\",\"x\")"};
  // The apostrophe goes in before quoting: the name gets nothing else, while the user agent is
  // also quoted for its comma and quotes.
  EXPECT_EQ(ExportCSV({c}),
            "Time,Action,User,Method,URL,Remote Address,User Agent\r\n"
            "2024-03-09T17:05:42+01:00,Failed login (username: x),'-2+3,POST,/login,1.2.3.4,"
            "\"'=HYPERLINK(\"\"http://evil.example\"\",\"\"x\"\")\"\r\n");
}

TEST(AuditFilesTest, StoredForm) {
  LogEntry e;
  e.Time = Time::Date(2024, 3, 9, 17, 5, 42, 0, Location::UTC());
  e.Actor = Actor{"", "Migration", true};
  e.IgnoreIfEmptyDiff = true;
  // IgnoreIfEmptyDiff was set above yet is missing here, as it is not stored; an absent NetInfo is
  // written as null.
  EXPECT_EQ(record::Encode(e).value(),
            R"({"ID":"00000000-0000-0000-0000-000000000000","Time":"2024-03-09T17:05:42Z","Action":"",)"
            R"("Actor":{"ID":"","Name":"Migration","Internal":true},"Target":"","Diff":"","NetInfo":null})"
            "\n");
}

}  // namespace
}  // namespace orvalo::audit
