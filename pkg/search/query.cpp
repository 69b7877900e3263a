/*
 * Reads search text into a Xapian query and a sort name into a slot. ParseQuery cuts the text at
 * white space, sorts each token by its sign into required, optional or excluded, and joins the
 * three groups at the end. Words with a star are looked up in the term list of the given database,
 * so their meaning depends on what is indexed at that moment.
 */
#include "pkg/search/query.h"

#include <string>
#include <vector>

#include "pkg/search/document.h"

namespace orvalo::search {
namespace {

// Matches greedily and backs up only to the last star. With "en*nce" on "endurance" the star first
// takes nothing, then grows until mark is 6, where "nce" fits the rest.
bool Glob(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A name with any other character, such as a hyphen, is not taken as a field, and its token is
// read as plain words.
bool IsFieldName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') return false;
  }
  return true;
}

// The terms of the index that a word with "*" in it matches, under prefix.
Xapian::Query Expand(const Xapian::Database& db, const std::string& prefix, const std::string& pattern) {
  // The literal part before the first star narrows the scan; "*print" has none and walks every
  // term under its prefix.
  std::string start = prefix + pattern.substr(0, pattern.find('*'));
  std::vector<std::string> terms;
  // Terms come in byte order and the limit counts matches, so the lowest matching terms are the
  // ones kept.
  for (auto it = db.allterms_begin(start); it != db.allterms_end(start) && terms.size() < kMaxWildcardTerms; ++it) {
    const std::string& term = *it;
    // Bare words are lower case; prefixed and ID terms start with a capital.
    if (prefix.empty() && !term.empty() && term[0] >= 'A' && term[0] <= 'Z') continue;
    if (Glob(pattern, std::string_view(term).substr(prefix.size()))) terms.push_back(term);
  }
  if (terms.empty()) return Xapian::Query::MatchNothing;
  // A synonym group is weighted as a single term, so a wildcard with many matches does not
  // outweigh a plain word.
  return Xapian::Query(Xapian::Query::OP_SYNONYM, terms.begin(), terms.end());
}

}  // namespace

Xapian::Query ParseQuery(const Xapian::Database& db, std::string_view text) {
  std::vector<Xapian::Query> required, optional, excluded;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;

    auto* list = &optional;
    // A lone sign stays an ordinary token and later yields no words. Only one sign is taken: in
    // "--monza" the second is dropped by Words.
    if (token.size() > 1 && (token[0] == '+' || token[0] == '-')) {
      list = token[0] == '+' ? &required : &excluded;
      token.remove_prefix(1);
    }
    std::string prefix;
    // The first colon splits, and both sides must hold something: "a:b:c" asks for b and c in
    // field a, while "monza:" and ":monza" are plain words.
    if (size_t colon = token.find(':'); colon != std::string_view::npos && colon + 1 < token.size() &&
                                        IsFieldName(token.substr(0, colon))) {
      prefix = FieldPrefix(token.substr(0, colon));
      token.remove_prefix(colon + 1);
    }
    std::vector<Xapian::Query> parts;
    for (const std::string& w : Words(token, true)) {
      if (w.find('*') != std::string::npos) {
        parts.push_back(Expand(db, prefix, w));
      } else {
        parts.emplace_back(prefix + w);
      }
    }
    // A token without words joins no group; otherwise a stray "+" would decide the result.
    if (parts.empty()) continue;
    // All words of one token must match, so "Brands-Hatch" needs both, though not side by side.
    list->push_back(parts.size() == 1 ? parts[0] : Xapian::Query(Xapian::Query::OP_AND, parts.begin(), parts.end()));
  }

  Xapian::Query q;
  if (!required.empty()) {
    q = Xapian::Query(Xapian::Query::OP_AND, required.begin(), required.end());
    if (!optional.empty()) {
      // Beside required words, optional ones only raise the rank and do not widen the matches.
      q = Xapian::Query(Xapian::Query::OP_AND_MAYBE, q,
                        Xapian::Query(Xapian::Query::OP_OR, optional.begin(), optional.end()));
    }
  } else if (!optional.empty()) {
    q = Xapian::Query(Xapian::Query::OP_OR, optional.begin(), optional.end());
  } else if (!excluded.empty()) {
    // Excluding needs a set to take from: "-monza" alone starts from all documents.
    q = Xapian::Query::MatchAll;
  } else {
    return Xapian::Query::MatchNothing;
  }
  if (!excluded.empty()) {
    q = Xapian::Query(Xapian::Query::OP_AND_NOT, q,
                      Xapian::Query(Xapian::Query::OP_OR, excluded.begin(), excluded.end()));
  }
  return q;
}

// "-Updated" gives the slot of "Updated" and true. An empty name still gives a slot, so the caller
// must test for it before sorting.
std::pair<Xapian::valueno, bool> SortSlot(std::string_view default_sort) {
  bool descending = !default_sort.empty() && default_sort[0] == '-';
  if (descending) default_sort.remove_prefix(1);
  return {TimeSlot(default_sort), descending};
}

}  // namespace orvalo::search
