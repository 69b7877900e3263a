/*
 * Records who did what, and shows what changed. Actor, action and request details travel in a
 * Context, and building a log entry reads them back out. For the change itself, two JSON texts are
 * each parsed, stripped of secret members and printed in one fixed layout, then compared line by
 * line and written as a unified diff. Further helpers give an entry its storage key and export
 * entries as CSV.
 */
#include "libs/audit/audit.h"

#include <re2/re2.h>

#include <dtl/dtl.hpp>

#include <algorithm>

#include "libs/csv/csv.h"

namespace orvalo::audit {

namespace {
const ContextKey<Actor> kActorKey{"audit.actor"};
const ContextKey<NetInfo> kNetInfoKey{"audit.netinfo"};
const ContextKey<bool> kExcludedKey{"audit.excluded"};
const ContextKey<std::string> kActionKey{"audit.action"};
const ContextKey<bool> kNoDiffKey{"audit.nodiff"};
}  // namespace

Context WithActor(const Context& ctx, std::string id, std::string name, bool internal) {
  return ctx.With(kActorKey, Actor{std::move(id), std::move(name), internal});
}
Context WithInternalActor(const Context& ctx, std::string name) {
  return WithActor(ctx, "", std::move(name), true);
}
// The first action wins: after "save", a nested call with "update" leaves "save" in place. An
// empty action counts as none and can be replaced.
Context WithAction(const Context& ctx, std::string action) {
  if (const std::string* a = ctx.Value(kActionKey); a && !a->empty()) return ctx;
  return ctx.With(kActionKey, std::move(action));
}
Context WithAuditExclusion(const Context& ctx) { return ctx.With(kExcludedKey, true); }
// A context without the mark counts as not excluded.
bool IsAuditExcluded(const Context& ctx) {
  const bool* b = ctx.Value(kExcludedKey);
  return b && *b;
}
Context WithNetInfo(const Context& ctx, NetInfo info) { return ctx.With(kNetInfoKey, std::move(info)); }
Context WithNoDiff(const Context& ctx) { return ctx.With(kNoDiffKey, true); }

// No value means that no actor was set, which differs from an actor with an empty name.
std::optional<Actor> ActorFrom(const Context& ctx) {
  if (const Actor* a = ctx.Value(kActorKey)) return *a;
  return std::nullopt;
}
std::string ActionFrom(const Context& ctx) {
  const std::string* a = ctx.Value(kActionKey);
  return a ? *a : std::string();
}

// Builds an entry from whatever the context holds. A missing actor becomes a default Actor and a
// missing action an empty string, while NetInfo stays unset.
LogEntry NewLogEntry(const Context& ctx, std::string target, std::string diff) {
  LogEntry e;
  e.ID = Uuid::NewV4();
  e.Time = Time::Now();
  e.Action = ActionFrom(ctx);
  e.Actor = ActorFrom(ctx).value_or(Actor{});
  e.Target = std::move(target);
  // The mark drops just the diff text; the entry is still made.
  const bool* nodiff = ctx.Value(kNoDiffKey);
  if (!(nodiff && *nodiff)) e.Diff = std::move(diff);
  if (const NetInfo* n = ctx.Value(kNetInfoKey)) e.NetInfo = *n;
  return e;
}
// The given action replaces the one from the context, and the entry carries no diff.
LogEntry NewLogEntryWithAction(const Context& ctx, std::string action, std::string target) {
  LogEntry e = NewLogEntry(ctx, std::move(target), "");
  e.Action = std::move(action);
  return e;
}

// Hands the next handler a copy of the request whose context holds the request details, so the
// caller's request stays unchanged. The copy ends with this call, so the handler must not keep a
// reference to it.
httpd::Handler Middleware(httpd::Handler next) {
  return [next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
    NetInfo info{r.method, r.path, r.remote_addr, r.headers.Get("User-Agent")};
    httpd::Request copy = r;
    copy.ctx = WithNetInfo(r.ctx, std::move(info));
    next(w, copy);
  };
}

// ---- Pretty printing ----

namespace {

// A JSON value kept as its source text: strings, numbers and literals stay as written.
struct Node {
  enum Kind { kScalar, kObject, kArray } kind = kScalar;
  bool is_string = false;
  // A view into the parsed text, like the keys, so that text must outlive the tree. Set for
  // scalars; objects and arrays leave it empty.
  std::string_view raw;
  std::vector<std::string_view> keys;  // objects: keys with their quotes, beside elems
  std::vector<Node> elems;              // array elements, or object member values
};

// A recursive parser that checks the structure but keeps scalars as written, so 1.0 is not turned
// into 1 and cannot cause a false difference.
class RawParser {
 public:
  explicit RawParser(std::string_view s) : s_(s) {}
  // Fails if anything but white space follows the value.
  bool Parse(Node& out) {
    if (!Value(out, 0)) return false;
    Skip();
    return i_ == s_.size();
  }

 private:
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) i_++;
  }
  // Expects i_ at the opening quote and returns the text with both quotes.
  bool String(std::string_view& out) {
    size_t start = i_++;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        // Skips the escaped character, so an escaped quote does not end the string. A backslash at
        // the very end moves i_ past the text, which ends the loop and fails.
        i_++;
      } else if (c == '"') {
        out = s_.substr(start, i_ - start);
        return true;
      } else if (c == '\n') {
        return false;
      }
    }
    return false;
  }
  bool Value(Node& n, int depth) {
    // Limits the recursion, so that deeply nested input fails instead of using up the stack.
    if (depth > 1000) return false;
    Skip();
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '{') {
      n.kind = Node::kObject;
      i_++;
      Skip();
      if (i_ < s_.size() && s_[i_] == '}') { i_++; return true; }
      while (true) {
        // A comma leads back here, where another key must follow, so a trailing comma as in
        // {"a":1,} fails.
        Skip();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        std::string_view key;
        if (!String(key)) return false;
        Skip();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        i_++;
        Node v;
        if (!Value(v, depth + 1)) return false;
        // Key and value are added together, once the value has parsed, so the same index fits both
        // lists.
        n.keys.push_back(key);
        n.elems.push_back(std::move(v));
        Skip();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { i_++; continue; }
        if (s_[i_] == '}') { i_++; return true; }
        return false;
      }
    }
    if (c == '[') {
      n.kind = Node::kArray;
      i_++;
      Skip();
      if (i_ < s_.size() && s_[i_] == ']') { i_++; return true; }
      while (true) {
        Node v;
        if (!Value(v, depth + 1)) return false;
        n.elems.push_back(std::move(v));
        Skip();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { i_++; continue; }
        if (s_[i_] == ']') { i_++; return true; }
        return false;
      }
    }
    if (c == '"') {
      n.is_string = true;
      return String(n.raw);
    }
    // Numbers and literals run up to the next delimiter and are not checked further. Taking no
    // character at all is a failure, which also rejects [1,].
    size_t start = i_;
    while (i_ < s_.size() && !strchr(",]} \n\r\t:{[\"", s_[i_])) i_++;
    if (i_ == start) return false;
    n.raw = s_.substr(start, i_ - start);
    return true;
  }
  std::string_view s_;
  size_t i_ = 0;
};

// Drops members whose key is in the set, with everything below them, then goes through what is
// left, arrays included. Both lists are rebuilt side by side to keep keys and values paired.
void RemoveSecrets(Node& n, const std::set<std::string, std::less<>>& secrets) {
  if (n.kind == Node::kObject) {
    std::vector<std::string_view> keys;
    std::vector<Node> values;
    for (size_t i = 0; i < n.keys.size(); i++) {
      // Keys are stored with their quotes, while the names in the set have none.
      std::string_view k = n.keys[i].substr(1, n.keys[i].size() - 2);
      if (secrets.find(k) != secrets.end()) continue;
      keys.push_back(n.keys[i]);
      values.push_back(std::move(n.elems[i]));
    }
    n.keys = std::move(keys);
    n.elems = std::move(values);
  }
  for (auto& e : n.elems) RemoveSecrets(e, secrets);
}

// Looks through nested arrays, since an object at any depth rules out the one-line form.
bool HasObject(const Node& n) {
  if (n.kind == Node::kObject) return true;
  if (n.kind == Node::kArray) {
    for (const auto& e : n.elems) {
      if (HasObject(e)) return true;
    }
  }
  return false;
}

// Writes a value on one line, such as [1, 2, [3]]. An object has no raw text and would come out
// empty, so Pretty checks HasObject first.
void Single(const Node& n, std::string& buf) {
  if (n.kind == Node::kArray) {
    buf.push_back('[');
    for (size_t i = 0; i < n.elems.size(); i++) {
      if (i) buf += ", ";
      Single(n.elems[i], buf);
    }
    buf.push_back(']');
  } else {
    buf += n.raw;
  }
}

void Indent(std::string& buf, int tabs) { buf.append(size_t(tabs) * 2, ' '); }

// Appends the value at the current end of buf, where the caller has already written indentation
// and key. tabs is the nesting level of the line the value starts on.
void Pretty(const Node& n, std::string& buf, int tabs) {
  switch (n.kind) {
    case Node::kScalar:
      buf += n.raw;
      return;
    case Node::kObject:
      if (n.keys.empty()) {
        buf += "{}";
        return;
      }
      buf.push_back('{');
      for (size_t i = 0; i < n.keys.size(); i++) {
        if (i) buf.push_back(',');
        buf.push_back('\n');
        Indent(buf, tabs + 1);
        buf += n.keys[i];
        buf += ": ";
        Pretty(n.elems[i], buf, tabs + 1);
      }
      buf.push_back('\n');
      Indent(buf, tabs);
      buf.push_back('}');
      return;
    case Node::kArray: {
      if (n.elems.empty()) {
        buf += "[]";
        return;
      }
      // One line when it holds no object and fits in 80 columns.
      size_t nl = buf.rfind('\n');
      // Counts from the last line break, including the break itself. After a line break, two
      // spaces and "a": that makes 8, which leaves 72 columns for the array.
      size_t used = buf.size() - (nl == std::string::npos ? 0 : nl);
      long max = 80 - long(used);
      if (max > 3 && !HasObject(n)) {
        std::string one;
        Single(n, one);
        if (long(one.size()) <= max) {
          buf += one;
          return;
        }
      }
      buf.push_back('[');
      for (size_t i = 0; i < n.elems.size(); i++) {
        if (i) buf.push_back(',');
        buf.push_back('\n');
        Indent(buf, tabs + 1);
        Pretty(n.elems[i], buf, tabs + 1);
      }
      buf.push_back('\n');
      Indent(buf, tabs);
      buf.push_back(']');
      return;
    }
  }
}

// Matches whole lines whose string value should not show up as a change. The pattern takes the
// line break before the line as well as the one after it, so the caller puts one back. The
// expression is compiled once, on first use.
const RE2& HiddenLines() {
  static const RE2* re = new RE2(R"re(\s+"(?:Updated|HashedValidator|[^"]*(?i:password)[^"]*)": "[^"]*",?\n)re");
  return *re;
}

// A final line break does not add an empty line: "a\nb\n" gives two lines. Empty lines in between
// are kept.
std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::string Range(size_t start, size_t len) {
  // start is the number of lines before the range.
  if (len == 1) return std::to_string(start + 1);
  // An empty range names the line before it, so the start is not raised by one. With 4 lines
  // before, lengths 3, 1 and 0 give "5,3", "5" and "4,0".
  if (len == 0) return fmt::format("{},0", start);
  return fmt::format("{},{}", start + 1, len);
}

}  // namespace

// Gives both sides of a diff the same layout, so differences in spacing vanish. Empty input stays
// empty, and text that does not parse is used as it stands, ending in a line break.
std::string FormatForDiff(std::string_view json, const std::set<std::string, std::less<>>& secrets) {
  if (json.empty()) return {};
  Node root;
  std::string out;
  if (RawParser(json).Parse(root)) {
    RemoveSecrets(root, secrets);
    Pretty(root, out, 0);
    out.push_back('\n');
  } else {
    out = std::string(json);
    if (out.back() != '\n') out.push_back('\n');
  }
  RE2::GlobalReplace(&out, HiddenLines(), "\n");
  return out;
}

// Uses the secret keys known to the record library.
std::string DiffJSON(std::string_view old_json, std::string_view new_json, std::string_view name) {
  return DiffJSON(old_json, new_json, name, record::SecretKeys());
}

std::string DiffJSON(std::string_view old_json, std::string_view new_json, std::string_view name,
                     const std::set<std::string, std::less<>>& secrets) {
  std::string a = FormatForDiff(old_json, secrets);
  std::string b = FormatForDiff(new_json, secrets);
  // Compared after formatting, so a change in spacing or in an "Updated" string alone gives an
  // empty diff.
  if (a == b) return {};
  std::vector<std::string> la = Lines(a), lb = Lines(b);
  dtl::Diff<std::string, std::vector<std::string>> d(la, lb);
  d.compose();
  struct Op {
    int type;  // -1 removed, 0 kept, 1 added
    const std::string* text;
  };
  std::vector<Op> ops;
  // Kept in a local because ops stores pointers to the strings inside it.
  const auto seq = d.getSes().getSequence();
  for (const auto& [text, info] : seq) {
    ops.push_back(Op{static_cast<int>(info.type), &text});
  }
  std::string out = fmt::format("diff {} {}\n--- {}\n+++ {}\n", name, name, name, name);
  constexpr size_t kContext = 3;
  size_t i = 0;
  // The hunk headers need these counts. They have to grow for skipped lines as well as for printed
  // ones.
  size_t old_before = 0, new_before = 0;  // lines before ops[i]
  while (i < ops.size()) {
    // Find the next change.
    size_t first = i;
    while (first < ops.size() && ops[first].type == 0) first++;
    if (first == ops.size()) break;
    // Starts three lines before the change, or at the beginning. A change at 10 starts the hunk at
    // 7, but not before i, so lines of the previous hunk are not printed twice.
    size_t start = first >= kContext ? first - kContext : 0;
    start = std::max(start, i);
    // Skipped lines are unchanged ones, so they count on both sides.
    for (size_t k = i; k < start; k++) old_before++, new_before++;
    // Extend over changes separated by at most twice the context.
    size_t last = first;
    size_t k = first;
    while (k < ops.size()) {
      if (ops[k].type != 0) {
        last = k;
        k++;
        continue;
      }
      size_t run = k;
      while (run < ops.size() && ops[run].type == 0) run++;
      // Six unchanged lines between two changes keep them in one hunk, since their contexts would
      // touch; seven split them. An unchanged run up to the end also closes the hunk.
      if (run == ops.size() || run - k > 2 * kContext) break;
      k = run;
    }
    size_t end = std::min(ops.size(), last + 1 + kContext);
    size_t old_len = 0, new_len = 0;
    // Unchanged lines count for both lengths, removed ones for the old side and added ones for the
    // new.
    for (size_t m = start; m < end; m++) {
      if (ops[m].type <= 0) old_len++;
      if (ops[m].type >= 0) new_len++;
    }
    out += fmt::format("@@ -{} +{} @@\n", Range(old_before, old_len), Range(new_before, new_len));
    for (size_t m = start; m < end; m++) {
      out.push_back(ops[m].type < 0 ? '-' : ops[m].type > 0 ? '+' : ' ');
      out += *ops[m].text;
      out.push_back('\n');
    }
    old_before += old_len;
    new_before += new_len;
    // The next search starts behind the printed context.
    i = end;
  }
  return out;
}

// ---- Files and export ----

namespace {
// Zero-padded fields of fixed width make the names sort by time. Nanoseconds are cut to
// microseconds: 123456789 becomes 123456.
std::string TimeStem(const Time& t) {
  Time::Civil c = t.Fields();
  return fmt::format("{:04d}-{:02d}-{:02d}_{:02d}-{:02d}-{:02d}.{:06d}", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, t.Nanosecond() / 1000);
}

}  // namespace

// The ID keeps apart entries made within the same microsecond, which the legacy key, built from
// the time alone, cannot do.
std::string EntryKey(const LogEntry& e) { return fmt::format("audit/{}_{}.json", TimeStem(e.Time), e.ID.String()); }
std::string LegacyEntryKey(const LogEntry& e) { return fmt::format("audit/{}.json", TimeStem(e.Time)); }

// Writes a header and one row per entry. Target and diff are not exported.
std::string ExportCSV(const std::vector<LogEntry>& entries) {
  std::string out;
  csv::AppendRow(out, {"Time", "Action", "User", "Method", "URL", "Remote Address", "User Agent"});
  for (const LogEntry& e : entries) {
    std::string t = e.Time.RFC3339();
    // Stands in for missing request details, so such an entry gets four empty cells and the row
    // keeps its seven columns.
    static const NetInfo none;
    const NetInfo& n = e.NetInfo ? *e.NetInfo : none;
    csv::AppendRow(out, {t, e.Action, e.Actor ? std::string_view(e.Actor->Name) : std::string_view(), n.Method, n.URL,
                         n.IPAddr, n.UserAgent});
  }
  return out;
}

ORVALO_RECORD_DEFINE(Actor);
ORVALO_RECORD_DEFINE(NetInfo);
ORVALO_RECORD_DEFINE(LogEntry);

}  // namespace orvalo::audit
