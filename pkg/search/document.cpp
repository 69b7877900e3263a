/*
 * Turns a record into a Xapian document by walking its reflected fields and, where a value is
 * JSON, the tree inside it. The walk carries the dotted name of the current field down with it,
 * and each leaf ends as words, as a flag term or as a sort value. The query side calls the same
 * Words, FieldPrefix and TimeSlot, so the spelling of a term or the number of a slot must change
 * for both at once, and an index already on disk needs a rebuild after such a change.
 */
#include "pkg/search/document.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <cctype>
#include <cstdlib>

#include "libs/record/json.h"

namespace orvalo::search {
namespace {

// Xapian refuses terms past 245 bytes; such a word is no use to a search anyway.
constexpr size_t kMaxTermBytes = 200;

// Big-endian seconds with the sign bit flipped, then nanoseconds: bytes sort as the times do.
std::string SortableTime(const Time& t) {
  std::string out(12, '\0');
  // Flipping the sign bit puts negative seconds below positive ones in unsigned order: -1 becomes
  // 0x7fffffffffffffff and 0 becomes 0x8000000000000000.
  uint64_t s = static_cast<uint64_t>(t.UnixSeconds()) ^ (uint64_t{1} << 63);
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>((s >> (56 - 8 * i)) & 0xff);
  uint32_t n = static_cast<uint32_t>(t.Nanosecond());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(8 + i)] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
  return out;
}

// At the top level field is empty and the key stands alone; below it Join("Data", "Track") gives
// "Data.Track".
std::string Join(const std::string& field, std::string_view key) {
  return field.empty() ? std::string(key) : field + "." + std::string(key);
}

// Holds a reference to the document it fills, so the document must outlive it.
class Builder {
 public:
  explicit Builder(Xapian::Document& doc) : doc_(doc) {}

  void Walk(record::Ref r, const std::string& field) {
    if (!r) return;
    using record::Kind;
    switch (r.kind()) {
      case Kind::kBool: Flag(field, r.GetBool()); break;
      case Kind::kInt: Text(field, fmt::format("{}", r.GetInt())); break;
      case Kind::kUint: Text(field, fmt::format("{}", r.GetUint())); break;
      // Words later splits at the point, so 1.5 is stored as "1" and "5"; a query for 1.5 splits
      // the same way and asks for both.
      case Kind::kFloat: Text(field, fmt::format("{}", r.GetFloat())); break;
      case Kind::kString: Text(field, r.GetString()); break;
      // A time adds no terms, only its slot value. A slot holds one value, so of several times
      // under one field the last stays.
      case Kind::kTime: doc_.add_value(TimeSlot(field), SortableTime(r.As<Time>())); break;
      case Kind::kDuration: Text(field, r.As<Duration>().String()); break;
      case Kind::kUuid: Text(field, r.As<Uuid>().String()); break;
      case Kind::kBytes:
      case Kind::kGroupID: break;
      case Kind::kList:
      case Kind::kSet: r.ForEachElem([&](record::Ref e) { Walk(e, field); }); break;
      // Map keys are dropped and the values share the map's own field, unlike JSON objects, whose
      // keys extend the name.
      case Kind::kMap: r.ForEachEntry([&](record::Ref, record::Ref v) { Walk(v, field); }); break;
      case Kind::kOptional:
        if (r.HasValue()) Walk(r.Value(), field);
        break;
      case Kind::kRecord:
        for (const record::FlatField& f : r.type().Flat()) {
          // Skipped before the value is read, so a secret field adds neither terms nor a slot
          // value.
          if (f.path.empty() || f.path.back()->Secret()) continue;
          std::string_view key = f.json_key.empty() ? std::string_view(f.path.back()->name) : f.json_key;
          Walk(r.FlatAt(f), Join(field, key));
        }
        break;
      case Kind::kAny: Walk(r.AnyValue(), field); break;
      case Kind::kJson: WalkJson(r.As<record::Json>(), field); break;
      // A custom kind is indexed through its JSON form; if encoding or parsing fails, the field is
      // left out and the rest of the record still goes in.
      case Kind::kCustom:
        if (auto text = record::Encode(r)) {
          if (auto j = record::Parse(*text)) WalkJson(*j, field);
        }
        break;
    }
  }

  // A JSON null matches no branch and adds nothing.
  void WalkJson(const record::Json& j, const std::string& field) {
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) WalkJson(it.value(), Join(field, it.key()));
    } else if (j.is_array()) {
      for (const auto& e : j) WalkJson(e, field);
    } else if (j.is_string()) {
      Text(field, j.get_ref<const std::string&>());
    } else if (j.is_boolean()) {
      Flag(field, j.get<bool>());
    } else if (j.is_number()) {
      Text(field, j.dump());
    }
  }

 private:
  // A boolean term carries no within-document frequency, so flags do not shift relevance. There is
  // no bare form: a lone "t" in a query does not find a true flag.
  void Flag(const std::string& field, bool v) { doc_.add_boolean_term(FieldPrefix(field) + (v ? "t" : "f")); }

  void Text(const std::string& field, std::string_view text) {
    std::string prefix = FieldPrefix(field);
    for (const std::string& w : Words(text)) {
      // The prefix counts too, and a word over the limit loses its bare form as well: 190 bytes
      // under the 17 of "Xdata.track.name:" make 207, so neither term is added.
      if (prefix.size() + w.size() > kMaxTermBytes) continue;
      doc_.add_term(w);
      doc_.add_term(prefix + w);
    }
  }

  Xapian::Document& doc_;
};

}  // namespace

std::vector<std::string> Words(std::string_view text, bool keep_star) {
  std::vector<std::string> out;
  utf8proc_uint8_t* folded = nullptr;
  // utf8proc allocates the folded text, which is freed at the end. On invalid UTF-8 it returns a
  // negative count and the raw text is split instead.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                    static_cast<utf8proc_ssize_t>(text.size()), &folded,
                                    static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD | UTF8PROC_COMPOSE));
  std::string_view s = n >= 0 ? std::string_view(reinterpret_cast<char*>(folded), static_cast<size_t>(n)) : text;
  std::string word;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up stay in the word, so a multi-byte character is not cut in half.
    // "Brands-Hatch" gives "brands" and "hatch".
    if (c >= 0x80 || std::isalnum(c) || (keep_star && c == '*')) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      out.push_back(std::move(word));
      // A moved-from string has no defined content, so it is cleared before the next word starts.
      word.clear();
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  std::free(folded);
  return out;
}

// "Data.Track.Name" gives "Xdata.track.name:". The capital X sets these terms apart from bare
// words, and the colon keeps field "a" with word "bc" apart from field "ab" with word "c".
std::string FieldPrefix(std::string_view field) {
  std::string out = "X";
  for (char c : field) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.push_back(':');
  return out;
}

Xapian::valueno TimeSlot(std::string_view field) {
  uint32_t h = 2166136261u;  // FNV-1a over the lower-cased name
  for (char c : field) {
    h ^= static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c)));
    h *= 16777619u;
  }
  // The slot follows from the name alone, so writer and sorter agree without a stored table.
  // Dropping the top bit also keeps it off Xapian's reserved BAD_VALUENO, which has all bits set.
  return h & 0x7fffffffu;
}

Xapian::Document BuildDocument(const record::Any& rec) {
  Xapian::Document doc;
  Builder(doc).Walk(rec.ref(), "");
  return doc;
}

}  // namespace orvalo::search
