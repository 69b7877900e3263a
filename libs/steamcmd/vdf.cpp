/*
 * Turns KeyValues text into a tree of nodes and copies chosen values from that tree into manifest
 * records. Each ParseVDF overload reads its whole stream through Read, which hands the text on to
 * Parser; Pairs asks Next for one token at a time and recurses for nested maps. The records are
 * then filled by looking keys up with Find and copying through SetText and SetNumber. Syntax
 * errors surface before a record is touched, but a wrong type or number found later leaves the
 * fields already copied in place.
 */
#include "libs/steamcmd/vdf.h"

#include <cctype>
#include <charconv>
#include <iterator>

#include "libs/core/strings.h"

namespace orvalo::steamcmd {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Expected<VDFNode> Document() {
    VDFNode root;
    root.is_map = true;
    ORVALO_TRY(Pairs(root, 0));
    return root;
  }

 private:
  enum class Kind { kText, kOpen, kClose, kEnd };
  struct Token {
    Kind kind;
    std::string text;
    bool quoted = false;
  };

  // Nested maps deeper than this are refused rather than recursed into.
  static constexpr int kMaxDepth = 64;

  // Fills map with key and value pairs until its end. Depth 0 is the root, which only the end of
  // the text may close; a deeper map must be closed by its own "}".
  Status Pairs(VDFNode& map, int depth) {
    for (;;) {
      ORVALO_TRY(Next());
      if (tok_.kind == Kind::kEnd) {
        if (depth > 0) return Fail("unexpected end of text, \"}\" missing");
        return Ok();
      }
      if (tok_.kind == Kind::kClose) {
        if (depth == 0) return Fail("unexpected \"}\"");
        return Ok();
      }
      if (tok_.kind == Kind::kOpen) return Fail("a key is missing before \"{\"");
      std::string key = std::move(tok_.text);
      ORVALO_TRY(Next());
      VDFNode value;
      if (tok_.kind == Kind::kText) {
        value.text = std::move(tok_.text);
      } else if (tok_.kind == Kind::kOpen) {
        // The root has depth 0, so 64 nested maps are accepted and the 65th is refused: at depth
        // 64 the sum is 65.
        if (depth + 1 > kMaxDepth) return Fail("nested too deeply");
        value.is_map = true;
        ORVALO_TRY(Pairs(value, depth + 1));
      } else {
        return Fail("a value is missing after \"" + key + "\"");
      }
      // Repeated keys are all kept, in file order; Find settles which one counts.
      map.children.push_back(VDFEntry{std::move(key), std::move(value)});
    }
  }

  // Puts the next token into tok_. It loops because a skipped platform condition yields no token
  // and the search has to start again.
  Status Next() {
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) {
        tok_ = {Kind::kEnd, ""};
        return Ok();
      }
      char c = s_[pos_];
      if (c == '{' || c == '}') {
        ++pos_;
        tok_ = {c == '{' ? Kind::kOpen : Kind::kClose, ""};
        return Ok();
      }
      if (c == '"') {
        ++pos_;
        std::string text;
        for (;;) {
          if (pos_ >= s_.size()) return Fail("unterminated quoted text");
          char d = s_[pos_++];
          if (d == '"') break;
          // An unknown escape keeps its backslash, so C:\games stays as written, while the \n in
          // C:\new becomes a line break.
          if (d == '\\' && pos_ < s_.size()) {
            char e = s_[pos_++];
            switch (e) {
              case 'n': text += '\n'; break;
              case 't': text += '\t'; break;
              case '\\': text += '\\'; break;
              case '"': text += '"'; break;
              default: text += '\\'; text += e; break;
            }
            continue;
          }
          if (d == '\n') ++line_;
          text += d;
        }
        tok_ = {Kind::kText, std::move(text), true};
        return Ok();
      }
      // SkipSpace and the checks above leave a character that belongs to the word, so at least one
      // is consumed and the loop moves on. A "//" inside a word does not start a comment: a//b is
      // one word.
      size_t start = pos_;
      while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '"' &&
             s_[pos_] != '{' && s_[pos_] != '}') {
        ++pos_;
      }
      std::string text(s_.substr(start, pos_ - start));
      // A platform condition ("[$WIN32]") after a key or value.
      if (text.size() >= 2 && text.front() == '[' && text.back() == ']') continue;
      tok_ = {Kind::kText, std::move(text)};
      return Ok();
    }
  }

  // A comment is skipped up to its line break but not over it, so the next pass counts that line
  // for error messages.
  void SkipSpace() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++line_;
        ++pos_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  Status Fail(const std::string& what) const { return Unexpected(Error::Format("vdf: line {}: {}", line_, what)); }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
  Token tok_{Kind::kEnd, ""};
};

Expected<std::string> Text(const VDFNode& n, std::string_view key) {
  if (n.is_map) return Unexpected(Error::Format("vdf: \"{}\": expected a value, found a map", key));
  return n.text;
}

// from_chars stops at the first character it can't use, so "12ab" parses as 12 and is refused by
// the end check. Values beyond int64_t come back as an error code.
Expected<int64_t> Number(const VDFNode& n, std::string_view key) {
  auto t = Text(n, key);
  if (!t) return Unexpected(t.error());
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), v);
  if (ec != std::errc() || end != t->data() + t->size() || t->empty()) {
    return Unexpected(Error::Format("vdf: \"{}\": invalid number \"{}\"", key, *t));
  }
  return v;
}

// Checked before a lookup because a text node has no children: Find would return nullptr and the
// wrong type would pass as a missing key.
Status Map(const VDFNode& n, std::string_view key) {
  if (!n.is_map) return Unexpected(Error::Format("vdf: \"{}\": expected a map, found \"{}\"", key, n.text));
  return Ok();
}

// Sets a text field when its key is present.
Status SetText(const VDFNode& parent, std::string_view key, std::string& field) {
  if (const VDFNode* n = parent.Find(key)) {
    auto t = Text(*n, key);
    if (!t) return Unexpected(t.error());
    field = *t;
  }
  return Ok();
}

Status SetNumber(const VDFNode& parent, std::string_view key, int64_t& field) {
  if (const VDFNode* n = parent.Find(key)) {
    auto v = Number(*n, key);
    if (!v) return Unexpected(v.error());
    field = *v;
  }
  return Ok();
}

Expected<VDFNode> Read(std::istream& in) {
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Unexpected(Error::New("vdf: read failed"));
  return ParseVDFTree(text);
}

}  // namespace

const VDFNode* VDFNode::Find(std::string_view key) const {
  const VDFNode* found = nullptr;
  for (const VDFEntry& e : children) {
    if (EqualFold(e.key, key)) found = &e.value;
  }
  return found;
}

Expected<VDFNode> ParseVDFTree(std::string_view text) { return Parser(text).Document(); }

Status ParseVDF(std::istream& in, LocalManifest& out) {
  auto root = Read(in);
  if (!root) return Unexpected(root.error());
  const VDFNode* state = root->Find("AppState");
  // Text without an "AppState" key is not an error; out stays unchanged.
  if (!state) return Ok();
  ORVALO_TRY(Map(*state, "AppState"));
  LocalAppState& s = out.AppState;
  if (const VDFNode* depots = state->Find("InstalledDepots")) {
    ORVALO_TRY(Map(*depots, "InstalledDepots"));
    for (const VDFEntry& e : depots->children) {
      const VDFNode& depot = e.value;
      ORVALO_TRY(Map(depot, e.key));
      // A depot key listed twice shares one record, in which later fields replace earlier ones.
      LocalDepots& d = s.InstalledDepots[e.key];
      ORVALO_TRY(SetText(depot, "manifest", d.Manifest));
      ORVALO_TRY(SetText(depot, "size", d.Size));
    }
  }
  ORVALO_TRY(SetNumber(*state, "LastUpdated", s.LastUpdated));
  ORVALO_TRY(SetText(*state, "SizeOnDisk", s.SizeOnDisk));
  ORVALO_TRY(SetText(*state, "appid", s.Appid));
  ORVALO_TRY(SetText(*state, "installdir", s.InstallDir));
  ORVALO_TRY(SetText(*state, "name", s.Name));
  return Ok();
}

Status ParseVDF(std::istream& in, RemoteManifest& out) {
  auto root = Read(in);
  if (!root) return Unexpected(root.error());
  for (const VDFEntry& e : root->children) {
    const VDFNode& app = e.value;
    ORVALO_TRY(Map(app, e.key));
    // The entry is created before depots are looked up, so an app without depots or branches still
    // appears in out.
    RemoteManifestApp& a = out[e.key];
    const VDFNode* depots = app.Find("depots");
    if (!depots) continue;
    ORVALO_TRY(Map(*depots, "depots"));
    const VDFNode* branches = depots->Find("branches");
    if (!branches) continue;
    ORVALO_TRY(Map(*branches, "branches"));
    for (const VDFEntry& be : branches->children) {
      const VDFNode& branch = be.value;
      ORVALO_TRY(Map(branch, be.key));
      RemoteAppManifestBranch& b = a.Depots.Branches[be.key];
      ORVALO_TRY(SetText(branch, "buildid", b.BuildID));
      ORVALO_TRY(SetText(branch, "description", b.Description));
      ORVALO_TRY(SetNumber(branch, "timeupdated", b.TimeUpdated));
    }
  }
  return Ok();
}

}  // namespace orvalo::steamcmd
