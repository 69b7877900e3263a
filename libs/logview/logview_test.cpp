/*
 * Checks the log chain from its parts up to the whole: line splitting and modifiers against a
 * collecting writer, trimming and folding in LogBuffer, then LogViewer with a real broadcaster and
 * its download handler. Lines stands in for the end of a chain and can be told to fail, while
 * Recorder captures an HTTP response in memory. Most expectations are exact strings, and regular
 * expressions are used where the current time enters the output.
 */
#include "libs/logview/logview.h"

#include <gtest/gtest.h>

#include <regex>

#include "libs/logview/time_prefix.h"

namespace orvalo::logview {
namespace {

// Collects what reaches the end of a modifier chain, line by line.
class Lines : public Writer {
 public:
  // Splits again because one write can carry several lines; writes counts the calls and got the
  // lines, so a test can tell them apart. A failing call records nothing.
  Expected<size_t> Write(std::string_view d) override {
    if (fail) return Unexpected(Error::New("write failed"));
    ++writes;
    for (size_t from = 0; from < d.size();) {
      size_t nl = d.find('\n', from);
      size_t end = nl == std::string_view::npos ? d.size() : nl + 1;
      got.emplace_back(d.substr(from, end - from));
      from = end;
    }
    return d.size();
  }
  std::vector<std::string> got;
  int writes = 0;
  bool fail = false;
};

class Recorder : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers; }
  // The first status wins. Write calls this with 200, which sets the status only if the handler
  // has not chosen one, so a 404 followed by a body stays 404.
  void WriteHeader(int s) override {
    if (!written) status = s;
    written = true;
  }
  void Write(std::string_view d) override {
    WriteHeader(200);
    body.append(d);
  }
  void Flush() override {}
  bool HeaderWritten() const override { return written; }
  int Status() const override { return status; }
  httpd::Headers headers;
  std::string body;
  int status = 200;
  bool written = false;
};

TEST(LogModifierWriter, SplitsLinesAndSkipsBlankOnes) {
  struct Case {
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  // In each case the pieces go to one writer in turn, so text can stay open between them: "abc"
  // then "def\n" gives a single line. The blank test decides only whether a line is kept and does
  // not trim it, which is why the no-break space after "x" survives.
  const Case cases[] = {
      {{"abc", "def\n"}, {"abcdef\n"}},
      {{"\n\n   \n"}, {}},
      {{"a\r\n\t\n", "b\nc"}, {"a\r\n", "b\n"}},  // "c" waits for its line feed
      {{"x\xc2\xa0\n"}, {"x\xc2\xa0\n"}},
      {{"\xc2\xa0\xe3\x80\x80\n"}, {}},  // Unicode blanks only
  };
  for (const auto& c : cases) {
    auto out = std::make_shared<Lines>();
    LogModifierWriter w(out, {});
    for (const auto& s : c.writes) {
      auto n = w.Write(s);
      ASSERT_TRUE(n);
      // The full input length is expected even where lines are dropped or held back.
      EXPECT_EQ(*n, s.size());
    }
    EXPECT_EQ(out->got, c.want);
  }
}

TEST(LogModifierWriter, ModifiersRunInOrderAndBlankResultDropsLine) {
  auto out = std::make_shared<Lines>();
  std::vector<std::string> seen_by_second;
  // For "drop\n" the first modifier returns " \n", which is blank, yet the second still runs and
  // makes it "2 \n", so the line survives. "a\n" becomes "1a\n", then "21a\n".
  LogModifierWriter w(out, {LineModifierFunc([](const std::string& l) { return l == "drop\n" ? " \n" : "1" + l; }),
                            LineModifierFunc([&](const std::string& l) {
                              seen_by_second.push_back(l);
                              return "2" + l;
                            })});
  ASSERT_TRUE(w.Write("a\ndrop\nb\n"));
  EXPECT_EQ(out->got, (std::vector<std::string>{"21a\n", "2 \n", "21b\n"}));
  EXPECT_EQ(out->writes, 1) << "the lines of one write go on together";
  // The first modifier's blank result still reaches the second one; only the
  // chain's blank result is dropped.
  EXPECT_EQ(seen_by_second.size(), 3u);

  auto out2 = std::make_shared<Lines>();
  // Here nothing follows the modifier that empties the line, so the chain's result is blank and
  // the line goes.
  LogModifierWriter w2(out2, {LineModifierFunc([](const std::string& l) { return l == "drop\n" ? "" : l; })});
  ASSERT_TRUE(w2.Write("a\ndrop\nb\n"));
  EXPECT_EQ(out2->got, (std::vector<std::string>{"a\n", "b\n"}));
}

TEST(LogModifierWriter, ReturnsTheFailedWrite) {
  auto out = std::make_shared<Lines>();
  out->fail = true;
  LogModifierWriter w(out, {});
  EXPECT_FALSE(w.Write("a\n"));
  // Succeeds although the sink still fails: without a line feed no line is complete, so the sink
  // is not called.
  EXPECT_TRUE(w.Write("no line feed"));
}

TEST(LogBuffer, TrimsToTheNewestBytesBeforeAppending) {
  LogBuffer b;
  ASSERT_TRUE(b.Write(std::string(999990, 'x')));
  ASSERT_TRUE(b.Write(std::string(50, 'y')));
  // The second write finds 999990 bytes, under the limit, so nothing is trimmed and 50 more are
  // added on top.
  EXPECT_EQ(b.Len(), 1000040u);
  ASSERT_TRUE(b.Write("z"));
  // Now 40 bytes are over the limit: the oldest 40 go, leaving 1000000, and "z" makes one more.
  EXPECT_EQ(b.Len(), 1000001u);
  std::string s = b.String();
  EXPECT_EQ(s.substr(0, 999950), std::string(999950, 'x'));
  EXPECT_EQ(s.substr(999950), std::string(50, 'y') + "z");
}

// Small limits put every write near the trim and the compaction of dropped
// text; what is kept must still be exactly the newest bytes.
TEST(LogBuffer, KeepsTheNewestBytesAcrossCompaction) {
  struct Case {
    size_t size;
    std::vector<std::string> writes;
    std::string want;  // String() after the last write
    size_t len;
  };
  // Limit, writes, text, length. In {4, "abcdef", "g"} the second write trims to "cdef" and then
  // adds "g". An empty write trims too, hence "cdef" with length 4. Length is taken before
  // folding, so it can exceed that of the text, as in the last two cases.
  const Case cases[] = {
      {4, {"abc"}, "abc", 3},
      {4, {"abcdef"}, "abcdef", 6},  // the first write is never cut
      {4, {"abcdef", "g"}, "cdefg", 5},
      {4, {"abcdef", "g", "h"}, "defgh", 5},
      {4, {"abcdef", "", ""}, "cdef", 4},
      {4, {"abcdefghij", "k", "l", "m", "n", "o"}, "klmno", 5},
      {4, {"abcdefghij", "klmnopqrstuvwxyz", "0"}, "wxyz0", 5},
      {0, {"abc", "de", "f"}, "f", 1},
      // A dropped line feed must not pair with a kept one when folding.
      {2, {"a\n\nb", "c"}, "\nbc", 3},
      {1, {"x\n", "\ny"}, "\ny", 3},
      {4, {"a\n\n\nb", "\n\nc"}, "\n\nb\nc", 7},
  };
  for (const auto& c : cases) {
    LogBuffer b(c.size);
    for (const auto& w : c.writes) {
      auto n = b.Write(w);
      ASSERT_TRUE(n);
      EXPECT_EQ(*n, w.size());
    }
    EXPECT_EQ(b.String(), c.want) << c.size << " " << c.writes.size();
    EXPECT_EQ(b.Len(), c.len) << c.size << " " << c.writes.size();
  }
}

// Compares the buffer with a plain string that is really cut before each append, over 300 writes
// per limit.
TEST(LogBuffer, LongRunMatchesTrimBeforeAppend) {
  for (size_t size : {1u, 7u, 64u}) {
    LogBuffer b(size);
    std::string model;
    int next = 0;
    for (int i = 0; i < 300; ++i) {
      std::string w;
      // Lengths run through 0 to 22 in a shuffled order. next carries on across writes, so line
      // feeds stay five characters apart wherever a write ends or the front is cut.
      for (int k = 0; k < (i * 7) % 23; ++k, ++next) w += next % 5 == 0 ? '\n' : static_cast<char>('a' + next % 26);
      if (model.size() > size) model.erase(0, model.size() - size);
      model += w;
      ASSERT_TRUE(b.Write(w));
      ASSERT_EQ(b.Len(), model.size()) << size << " write " << i;
      ASSERT_EQ(b.String(), model) << size << " write " << i;  // line feeds never adjacent: nothing folds
    }
  }
}

TEST(LogBuffer, StringFoldsDoubleLineFeeds) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\n\n\nb", "a\n\nb"}, {"a\n\nb", "a\nb"}, {"\n\n\n\n", "\n\n"}, {"a\nb\n", "a\nb\n"}, {"", ""}};
  for (const auto& [in, want] : cases) {
    LogBuffer b;
    ASSERT_TRUE(b.Write(in));
    EXPECT_EQ(b.String(), want) << in;
  }
}

TEST(LogEvent, JSONAndEscaping) {
  EXPECT_EQ(HTMLEscape("<b a=\"x\">'&'</b>"), "&lt;b a=&#34;x&#34;&gt;&#39;&amp;&#39;&lt;/b&gt;");
  EXPECT_EQ((LogEvent{1, "a\n"}).JSON(), R"({"Type":1,"Lines":"a\n"})");
  EXPECT_EQ(LogTypeString(0), "manager");
  EXPECT_EQ(LogTypeString(1), "server");
  EXPECT_EQ(LogTypeString(2), "plugins");
  EXPECT_EQ(LogTypeString(7), "log");
}

TEST(LogViewer, BroadcastsEscapedLinesAndKeepsThemPlain) {
  LogViewer v(std::make_shared<Broadcaster>(kBroadcastQueue));
  auto upper = LineModifierFunc([](const std::string& l) { return "> " + l; });
  auto buf = v.NewBuffer(LogType::kServer, {upper});

  auto initial = v.InitialEvents();
  // Only the server slot was filled, so the other two give no event.
  ASSERT_EQ(initial.size(), 1u);
  EXPECT_EQ(initial[0], (LogEvent{1, ""}));  // sent even when empty

  // Subscribing comes before the write, since a client gets only what is broadcast afterwards.
  auto client = v.Subscribe();
  ASSERT_TRUE(buf->Write("<tag>\n"));
  // Delivery is waited for with a time limit, so a lost event fails the test instead of hanging
  // it.
  auto ev = client->ReceiveFor(Duration::Seconds(2));
  ASSERT_TRUE(ev);
  EXPECT_EQ(*ev, (LogEvent{1, "&gt; &lt;tag&gt;\n"}));
  EXPECT_EQ(v.GetLogs(LogType::kServer), "> <tag>\n");
  EXPECT_EQ(v.GetLogs(LogType::kManager), "");
  EXPECT_EQ(v.InitialEvents()[0].Lines, "&gt; &lt;tag&gt;\n");

  // Several lines in one write: one event each, in order; a line still open waits.
  ASSERT_TRUE(buf->Write("a\n\n b&\nc"));
  ASSERT_TRUE(buf->Write("\n"));
  for (const char* want : {"&gt; a\n", "&gt;  b&amp;\n", "&gt; c\n"}) {
    auto e = client->ReceiveFor(Duration::Seconds(2));
    ASSERT_TRUE(e) << want;
    EXPECT_EQ(e->Lines, want);
  }
  EXPECT_EQ(v.GetLogs(LogType::kServer), "> <tag>\n> a\n>  b&\n> c\n");

  v.Unsubscribe(client);
  v.Close();
  // Writing after Close never blocks.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(buf->Write("late\n"));
}

TEST(LogViewer, DownloadPicksTheNamedSlot) {
  LogViewer manager(std::make_shared<Broadcaster>(kBroadcastQueue));
  // The returned pointer is a temporary; the viewer's slot keeps the buffer alive for the
  // download.
  ASSERT_TRUE(manager.NewBuffer(LogType::kManager)->Write("hello <b>\n"));
  LogViewer server(std::make_shared<Broadcaster>(kBroadcastQueue));
  ASSERT_TRUE(server.NewBuffer(LogType::kServer)->Write("srv\n"));

  struct Case {
    const LogViewer* v;
    std::string param;
    int status;
    std::string prefix;  // of the file name, empty for 404
    std::string body;
  };
  // An unknown name falls back to the manager slot, while a known name with an empty slot gives
  // 404 and not another slot's text. The body is the plain text, with "<b>" unescaped.
  const Case cases[] = {
      {&manager, "manager", 200, "manager_", "hello <b>\n"},
      {&manager, "anything", 200, "manager_", "hello <b>\n"},
      {&manager, "server", 404, "", "404 page not found\n"},
      {&manager, "plugins", 404, "", "404 page not found\n"},
      {&server, "server", 200, "server_", "srv\n"},
      {&server, "manager", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    Recorder w;
    httpd::Request r;
    r.params["logType"] = c.param;
    c.v->DownloadHandler(w, r);
    EXPECT_EQ(w.status, c.status) << c.param;
    EXPECT_EQ(w.body, c.body) << c.param;
    if (c.status == 200) {
      EXPECT_EQ(w.headers.Get("Content-Type"), "application/octet-stream");
      // The time in the file name is matched by shape, with hyphens where a clock time would have
      // colons.
      std::regex re("attachment; filename= \"" + c.prefix + R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.log")");
      EXPECT_TRUE(std::regex_match(w.headers.Get("Content-Disposition"), re)) << w.headers.Get("Content-Disposition");
    }
  }
}

TEST(TimePrefixLogModifier, PrefixesLocalTime) {
  TimePrefixLogModifier m;
  EXPECT_EQ(m.ModifyLine(""), "");
  // The whole result must match, so the line's own feed stays last and no other is added.
  std::regex re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] line\n)");
  EXPECT_TRUE(std::regex_match(m.ModifyLine("line\n"), re));
}

}  // namespace
}  // namespace orvalo::logview
