/*
 * Turns a configuration record into the text of a JSON file: the record is encoded compactly, then
 * laid out again with line breaks and indentation. An event configuration takes a detour between
 * the two steps, where it is parsed, stripped of certain empty keys and encoded once more. Encoder
 * is the way in for ConfigData and assigns its output only after every step has succeeded, so a
 * failure leaves the caller's text as it was.
 */
#include "games/assettocorsaevo/config/encoder.h"

#include "games/assettocorsaevo/config/config.h"
#include "libs/record/json.h"
#include "orvalo/config_record.h"

namespace orvalo::assettocorsaevo::config {
namespace {

void NewLine(std::string& out, int depth) {
  out.push_back('\n');
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// The compact stored form re-laid out with two spaces per level; texts are
// copied as they are, so their escapes stay.
std::string Indent(std::string_view in) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '"': {
        size_t end = i + 1;
        while (end < in.size() && in[end] != '"') end += in[end] == '\\' ? 2 : 1;
        // The whole text is copied in one go, closing quote included, so commas, colons and
        // brackets inside it never reach the switch and cannot change the depth.
        out.append(in.substr(i, end + 1 - i));
        i = end;
        break;
      }
      case '{':
      case '[': {
        char close = c == '{' ? '}' : ']';
        out.push_back(c);
        // An empty object or array stays on one line as {} or []; its closer is skipped here, so
        // the depth must not be raised for it.
        if (i + 1 < in.size() && in[i + 1] == close) {
          out.push_back(close);
          ++i;
        } else {
          NewLine(out, ++depth);
        }
        break;
      }
      case '}':
      case ']':
        NewLine(out, --depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(',');
        NewLine(out, depth);
        break;
      case ':':
        out += ": ";
        break;
      case '\n':
        break;
      default:
        out.push_back(c);
    }
  }
  out.push_back('\n');
  return out;
}

// Only an integer 0 or an empty text counts as empty; false, null, 0.0 and empty arrays or objects
// are kept.
bool IsEmpty(const record::Json& v) {
  return (v.is_number_integer() && v.get<int64_t>() == 0) || (v.is_string() && v.get_ref<const std::string&>().empty());
}

}  // namespace

Expected<std::string> EncodeFile(record::Ref value) {
  auto compact = record::Encode(value);
  if (!compact) return Unexpected(compact.error());
  if (&value.type() == &record::TypeOf<EventConfig>()) {
    auto j = record::Parse(*compact);
    if (!j) return Unexpected(j.error());
    if (auto it = j->find("game_config"); it != j->end() && it->is_object()) {
      for (std::string_view key : GameConfigOmittedWhenEmpty()) {
        auto k = it->find(key);
        if (k != it->end() && IsEmpty(*k)) it->erase(k);
      }
    }
    compact = record::Encode(*j);
    if (!compact) return Unexpected(compact.error());
  }
  return Indent(*compact);
}

Status Encoder(const ConfigData& data, std::string& out) {
  const auto* r = dynamic_cast<const RecordConfigData*>(&data);
  if (!r) return Unexpected(Error::New("assettocorsaevo: configuration file data is not a record"));
  record::Any value = r->ToAny();
  auto text = EncodeFile(value.ref());
  if (!text) return Unexpected(text.error());
  out = std::move(*text);
  return Ok();
}

}  // namespace orvalo::assettocorsaevo::config
