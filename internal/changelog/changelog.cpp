/*
 * Turns a YAML changelog into HTML for one game. GetChangelogHTML decodes the text, finds the
 * product key of the game, renders the matching releases as Markdown, converts that to HTML and
 * gives the headings IDs. Decode also records each product's start version in a process-wide table
 * guarded by a mutex. GetChanges accepts only keys from that table, so a changelog has to be
 * decoded before its releases are filtered by product.
 */
#include "internal/changelog/changelog.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <map>
#include <mutex>

#include "libs/core/strings.h"
#include "libs/markdown/markdown.h"
#include "pkg/logging/logging.h"

namespace orvalo::changelog {

namespace {

// Product key → first version whose changes concern it. Pages render the
// changelog concurrently and every decode writes here.
std::mutex g_keys_mu;
// Callers must hold g_keys_mu. The map is never destroyed, so it stays usable during exit, and
// std::less<> lets find take a string_view without building a string.
std::map<std::string, semver::Version, std::less<>>& Keys() {
  static auto* keys = new std::map<std::string, semver::Version, std::less<>>{
      {"manager", *semver::Parse("v0.0.1")}, {"hosted", *semver::Parse("v0.0.1")}, {"self-hosted", *semver::Parse("v0.0.1")}};
  return *keys;
}

// Returns a copy, so the result can be used after the lock is released. An unknown key gives
// nullopt.
std::optional<semver::Version> KeyStart(std::string_view key) {
  std::lock_guard lock(g_keys_mu);
  auto it = Keys().find(key);
  if (it == Keys().end()) return std::nullopt;
  return it->second;
}

// A missing or non-scalar field becomes an empty string instead of an exception.
std::string Scalar(const YAML::Node& n, const char* key) {
  auto v = n[key];
  return v && v.IsScalar() ? v.as<std::string>() : std::string();
}

// Identifiers for headings: lower-case letters and digits, blanks as '-', the
// rest dropped; repeats get "-1", "-2", ...
std::string AddHeadingIDs(const std::string& html) {
  std::string out;
  std::map<std::string, int> seen;
  size_t i = 0;
  while (i < html.size()) {
    size_t open = html.find("<h", i);
    // Only bare headings from h1 to h6 match. For something like hr or a heading with attributes,
    // the two characters are copied and the search goes on behind them, so the loop always
    // advances.
    if (open == std::string::npos || open + 3 >= html.size() || html[open + 2] < '1' || html[open + 2] > '6' ||
        html[open + 3] != '>') {
      if (open == std::string::npos) {
        out.append(html, i, std::string::npos);
        break;
      }
      out.append(html, i, open + 2 - i);
      i = open + 2;
      continue;
    }
    char level = html[open + 2];
    std::string close = fmt::format("</h{}>", level);
    size_t end = html.find(close, open);
    // A heading without its closing tag ends the work: the rest is copied unchanged.
    if (end == std::string::npos) {
      out.append(html, i, std::string::npos);
      break;
    }
    std::string inner = html.substr(open + 4, end - open - 4);
    std::string id;
    bool in_tag = false;
    for (char c : inner) {
      // Text inside nested tags does not count, so a heading whose words are Added and an
      // emphasised New gets the ID added-new.
      if (c == '<') in_tag = true;
      if (!in_tag) {
        auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u)) id += static_cast<char>(std::tolower(u));
        if (c == ' ' || c == '-') id += '-';
      }
      if (c == '>') in_tag = false;
    }
    // Counted by the plain ID: three headings Added become added, added-1 and added-2.
    if (int n = seen[id]++; n > 0) id += fmt::format("-{}", n);
    out.append(html, i, open - i);
    out += fmt::format("<h{} id=\"{}\">", level, id);
    out += inner;
    out += close;
    i = end + close.size();
  }
  return out;
}

}  // namespace

// The first line becomes the bullet and later lines are indented by two spaces, so Markdown keeps
// them in the same item. Blank lines are dropped: a, an empty line and b give the bullet a
// followed by an indented b.
std::string Change::ToMarkdown() const {
  std::string out;
  bool first = true;
  size_t start = 0;
  while (start <= Description.size()) {
    size_t nl = Description.find('\n', start);
    std::string_view line = std::string_view(Description).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (first) {
      out += fmt::format("* {}\n", line);
      first = false;
    } else if (!line.empty()) {
      out += fmt::format("  {}\n", line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// A version that does not parse becomes the default one, which ToMarkdown then compares with the
// product's start.
semver::Version Release::GetVersion() const {
  auto v = semver::Parse(Version);
  return v ? *v : semver::Version{};
}

// The entries of Affects are alternatives, while the parts of one entry joined by && must all
// hold. For product x, self-hosted, the entry "x && self-hosted" matches and "x && hosted" does
// not.
Expected<std::vector<Change>> Release::GetChanges(std::string_view type, std::string_view product_key,
                                                  bool self_hosted) const {
  std::vector<Change> out;
  for (size_t index = 0; index < Changes.size(); ++index) {
    const Change& c = Changes[index];
    // The type is tested first, so a change of another type is skipped without checking its
    // Affects.
    if (c.Type != type) continue;
    if (c.Affects.empty()) {
      return Unexpected(Error::Format(
          "changelog: affects must be specified. Affects not specified in version: {}, index: {}", Version, index));
    }
    bool listed = false;
    for (const auto& entry : c.Affects) {
      bool holds = true;
      size_t start = 0;
      // Stops at the first part that does not hold, so later parts of that entry are not checked
      // for unknown keys.
      while (holds) {
        size_t amp = entry.find("&&", start);
        std::string part(Trim(std::string_view(entry).substr(start, amp == std::string::npos ? std::string::npos : amp - start)));
        if (!KeyStart(part)) {
          return Unexpected(Error::Format(
              "changelog: invalid manager type specified in version: {}, index: {}. Manager type is: {}", Version, index,
              part));
        }
        holds = part == "manager" || part == product_key || part == (self_hosted ? "self-hosted" : "hosted");
        if (amp == std::string::npos) break;
        start = amp + 2;
      }
      // No early exit here: the remaining entries are still read, so an unknown key in them can
      // fail the call even after a match.
      if (holds) listed = true;
    }
    if (listed) out.push_back(c);
  }
  return out;
}

Expected<std::string> Changelog::ToMarkdown(std::string_view product_key, bool self_hosted) const {
  auto start = KeyStart(product_key);
  std::string out;
  for (const auto& r : Releases) {
    // Releases older than the product's start are skipped before their changes are read. With a
    // start of v1.2.0, v1.1.9 is left out and v1.2.0 stays. An unknown product key has no start
    // and skips nothing.
    if (start && semver::Compare(r.GetVersion(), *start) < 0) continue;
    struct Section {
      const char* type;
      const char* heading;
    } sections[] = {{"add", "Added"}, {"fix", "Fixed"}, {"del", "Removed"}};
    std::vector<std::pair<const char*, std::vector<Change>>> lists;
    bool any = false;
    for (const auto& s : sections) {
      auto changes = r.GetChanges(s.type, product_key, self_hosted);
      if (!changes) return Unexpected(changes.error());
      any |= !changes->empty();
      lists.emplace_back(s.heading, std::move(*changes));
    }
    // A release with nothing for this product gets no heading at all.
    if (!any) continue;
    // A line of dashes under the version makes it a second-level Markdown heading.
    out += r.Version + "\n" + std::string(r.Version.size(), '-') + "\n";
    for (const auto& [heading, changes] : lists) {
      if (changes.empty()) continue;
      out += fmt::format("\n#### {}\n\n", heading);
      for (const auto& c : changes) out += c.ToMarkdown();
    }
    // The blank line before the dashes makes them a rule; directly under text they would turn it
    // into a heading.
    out += "\n---\n\n";
  }
  return out;
}

Expected<Changelog> Decode(std::string_view yaml) {
  Changelog cl;
  try {
    YAML::Node root = YAML::Load(std::string(yaml));
    for (const auto& m : root["managers"]) cl.Managers.push_back({Scalar(m, "key"), Scalar(m, "game"), Scalar(m, "starts")});
    for (const auto& r : root["releases"]) {
      Release rel{Scalar(r, "version"), {}};
      for (const auto& c : r["changes"]) {
        Change ch{Scalar(c, "type"), {}, Scalar(c, "description")};
        // Unlike Scalar, as throws on an entry that is not a string value, and the catch below
        // turns that into an error for the whole file.
        for (const auto& a : c["affects"]) ch.Affects.push_back(a.as<std::string>());
        rel.Changes.push_back(std::move(ch));
      }
      cl.Releases.push_back(std::move(rel));
    }
  } catch (const YAML::Exception& e) {
    return Unexpected(Error::Format("changelog: {}", e.what()));
  }
  for (const auto& m : cl.Managers) {
    auto v = semver::Parse(m.Starts);
    if (!v) {
      // The file is part of the program: a bad version is a build defect.
      logging::Fatalf("changelog: invalid start version {} of {}", m.Starts, m.Key);
    }
    std::lock_guard lock(g_keys_mu);
    // Decoding again replaces the start of a known key, while keys from earlier decodes remain.
    Keys().insert_or_assign(m.Key, *v);
  }
  return cl;
}

std::string GetChangelogHTML(std::string_view game_name, std::string_view yaml) {
  auto cl = Decode(yaml);
  if (!cl) {
    logging::WithError(cl.error()).Errorf("Could not decode changelog");
    return "";
  }
  const Manager* m = nullptr;
  for (const auto& e : cl->Managers) {
    // The first product listed for the game wins.
    if (e.Game == game_name) {
      m = &e;
      break;
    }
  }
  if (!m) return "";
  // Pages are rendered as self-hosted, so entries that require hosted do not appear.
  auto md = cl->ToMarkdown(m->Key, true);
  if (!md) {
    logging::WithError(md.error()).Errorf("Could not render changelog");
    return "";
  }
  return AddHeadingIDs(markdown::ToHTML(*md));
}

}  // namespace orvalo::changelog
