/*
 * Turns posted form text into record fields, walking the record recursively. Decode() checks the
 * target, shows the form to the form-aware validators and starts DecodeValue(), which derives an
 * element name from the path, consumes the text, parses it and mostly asks Passed() whether the
 * value may be written. Messages for the user go to store_ and raise numValidationErrors_ while
 * decoding carries on, whereas a malformed time or boolean, or a failing store, ends it at once.
 * Fields written before such an end keep their new values.
 */
#include "libs/formulate/decoder.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <stdexcept>

namespace orvalo::formulate {

const Error ErrFormFailedValidation = Error::New("formulate: form failed validation");

namespace {

// kRange is kept apart from kSyntax so that a number too large for the parsed type gets the
// message with the limits.
enum class ParseResult { kOk, kSyntax, kRange };

// A number field's posted text that is no number is the user's to mend: a
// message on the field, not a failed request.
constexpr std::string_view kNotAWholeNumberMessage = "must be a whole number";
constexpr std::string_view kNotANumberMessage = "must be a number";
// Longer texts are no number worth showing again (and may be huge).
constexpr size_t kLongestRefusedTextKept = 64;

// The whole text must be used up: "12abc" stops at 'a' and is kSyntax. from_chars accepts no
// leading '+', so one is removed first, and the second sign check keeps "+-5" from being read as
// -5. For unsigned types a '-' is a syntax error, not a range error.
template <typename T>
ParseResult ParseNumber(std::string_view s, T& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) return ParseResult::kSyntax;
  }
  if (s.empty()) return ParseResult::kSyntax;
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::general);
  } else {
    r = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  }
  if (r.ec == std::errc::result_out_of_range) return ParseResult::kRange;
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return ParseResult::kSyntax;
  return ParseResult::kOk;
}

Error SyntaxError(std::string_view text, std::string_view what) {
  return Error::Format("formulate: cannot parse \"{}\" as {}", text, what);
}

// The caller must make sure that from + n lies within s. Signs and spaces are refused, so the
// result is never negative.
bool Digits(std::string_view s, size_t from, size_t n, int& out) {
  out = 0;
  for (size_t i = from; i < from + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The length test comes first and makes the fixed indexes valid. The month is checked before it
// indexes kDays, whose February has 29 days, so the leap test must turn down that day in other
// years: 2023 % 4 is 3, hence 2023-02-29 is out of range. The text carries no zone and is taken as
// UTC.
Expected<Time> ParseLocalDateTime(std::string_view s) {
  int y, mo, d, h, mi;
  if (s.size() != 16 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || !Digits(s, 0, 4, y) ||
      !Digits(s, 5, 2, mo) || !Digits(s, 8, 2, d) || !Digits(s, 11, 2, h) || !Digits(s, 14, 2, mi)) {
    return Unexpected(SyntaxError(s, "a date and time (2006-01-02T15:04)"));
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59) {
    return Unexpected(Error::Format("formulate: date and time \"{}\" out of range", s));
  }
  return Time::Date(y, mo, d, h, mi, 0, 0, Location::UTC());
}

// The result owns the copy. It is empty for a null reference or a type without a copy operation,
// which callers that need a copy must check.
record::Any CopyOf(record::Ref v) {
  record::Any a;
  if (v && v.type().ops.copy) a.Adopt(&v.type(), v.type().ops.copy(v.ptr()));
  return a;
}

}  // namespace

int64_t FormValueAsInt(std::string_view text) {
  if (text == "on") return 1;
  int64_t v = 0;
  return ParseNumber(text, v) == ParseResult::kOk ? v : 0;
}

// A store exists from the start and SetValidationStore() ignores null, so store_ can be used
// without a check.
HTTPDecoder::HTTPDecoder(FormValues& form) : form_(form), store_(std::make_shared<MemoryValidationStore>()) {}

// A later validator replaces an earlier one with the same tag name; null entries are skipped.
void HTTPDecoder::AddValidators(std::vector<std::shared_ptr<Validator>> validators) {
  for (auto& v : validators) {
    if (v) validators_[v->TagName()] = std::move(v);
  }
}

std::optional<std::string> HTTPDecoder::Consume(const std::string& name) { return ConsumeFirst(form_, name); }

// All validators run even after one has failed, so a field can collect several messages. With
// set_value_on_error_ a failed value may still be written, but the raised count makes Decode()
// report failure. A range error forbids writing whatever that setting says.
Expected<bool> HTTPDecoder::Passed(const std::string& name, record::Ref value, const Validators& validators,
                                   const std::string& range_error) {
  bool failed = false;
  for (Validator* v : validators) {
    auto [ok, message] = v->Validate(value);
    if (ok) continue;
    ++numValidationErrors_;
    // The store gets a copy because value refers to a local variable of the caller.
    ORVALO_TRY(store_->AddValidationError(name, ValidationError{message, CopyOf(value)}));
    failed = true;
  }
  if (!range_error.empty()) {
    ++numValidationErrors_;
    ORVALO_TRY(store_->AddValidationError(name, ValidationError{range_error, CopyOf(value)}));
    return false;  // never cut to the field's width
  }
  return !failed || set_value_on_error_;
}

Status HTTPDecoder::Decode(record::Ref target) {
  // Unsuitable targets are programming errors and throw, while bad form input comes back as a
  // Status.
  if (!target) throw std::logic_error("formulate: decode target must be pointer");
  // This must come before any field is decoded, since decoding removes values from form_.
  for (auto& [key, v] : validators_) {
    if (auto* fa = dynamic_cast<FormAwareValidator*>(v.get())) fa->SetForm(form_);
  }
  const record::Type& t = target.type();
  if (const ElementHooks* h = HooksFor(t); h && h->decoder) {
    // The custom decoder works on a copy, so an error or a report of no change leaves the target
    // as it was.
    record::Any copy = CopyOf(target);
    if (!copy.HasValue()) throw std::logic_error("formulate: custom decoder type cannot be copied");
    auto changed = h->decoder(copy.ref().ptr())->DecodeFormValue(form_, "", {});
    if (!changed) return Unexpected(changed.error());
    if (*changed) t.ops.assign(target.ptr(), copy.ref().ptr());
    return Ok();
  }
  record::Ref rec = target;
  // An optional record is given a value first, so that its fields have somewhere to be written.
  if (t.kind == record::Kind::kOptional && t.elem().kind == record::Kind::kRecord) rec = target.Emplace();
  if (rec.kind() != record::Kind::kRecord) {
    throw std::logic_error("formulate: decode target underlying value must be struct");
  }
  ORVALO_TRY(DecodeValue(rec, "form." + rec.type().name, {}));
  if (numValidationErrors_ > 0) {
    // The store receives the record as far as it was filled, so the form can be shown again.
    ORVALO_TRY(store_->SetFormValue(target));
    return Unexpected(ErrFormFailedValidation);
  }
  return Ok();
}

Status HTTPDecoder::DecodeValue(record::Ref v, const std::string& path, const Validators& validators) {
  const record::Type& t = v.type();
  const ElementHooks* hooks = HooksFor(t);
  std::string name = FormElementName(prefix_, path);

  if (t.kind == record::Kind::kTime) {
    Time value;
    // Unlike the other scalars, a time that is absent or empty does not keep the old value: the
    // zero time goes through the validators and is written.
    if (auto text = Consume(name); text && !text->empty()) {
      auto parsed = ParseLocalDateTime(*text);
      if (!parsed) return Unexpected(parsed.error());
      value = *parsed;
    }
    auto ok = Passed(name, record::Ref::Of(value), validators);
    if (!ok) return Unexpected(ok.error());
    if (*ok) v.As<Time>() = value;
    return Ok();
  }
  if (hooks && hooks->decoder) {
    std::vector<std::string> values;
    // The custom decoder receives all values posted under the name; nothing is consumed for it
    // here.
    if (auto it = form_.find(name); it != form_.end()) values = it->second;
    record::Any copy = CopyOf(v);
    if (!copy.HasValue()) throw std::logic_error("formulate: custom decoder type cannot be copied");
    auto changed = hooks->decoder(copy.ref().ptr())->DecodeFormValue(form_, name, values);
    if (!changed) return Unexpected(changed.error());
    if (!*changed) return Ok();
    auto ok = Passed(name, copy.ref(), validators);
    if (!ok) return Unexpected(ok.error());
    if (*ok) t.ops.assign(v.ptr(), copy.ref().ptr());
    return Ok();
  }

  // Containers are handled before Consume() because their posted values belong to the fields
  // inside them.
  switch (t.kind) {
    case record::Kind::kOptional:
      return DecodeValue(v.Emplace(), path, validators);
    case record::Kind::kRecord:
      for (const auto& f : t.fields) {
        StructField sf;
        sf.field = &f;
        // A skipped field consumes nothing, so its posted values stay in the form.
        if (!sf.IsExported() || sf.Hidden(*this)) continue;
        Validators vs;
        // Names without a registered validator are ignored. The pointers in vs are borrowed from
        // validators_. Validators named on a plain record field do not run, as each nested field
        // builds its own list.
        for (const auto& key : sf.Validators()) {
          if (auto it = validators_.find(key); it != validators_.end()) vs.push_back(it->second.get());
        }
        ORVALO_TRY(DecodeValue(v.FieldAt(f), path + "." + f.name, vs));
      }
      return Ok();
    case record::Kind::kAny: {
      record::Ref held = v.AnyValue();
      if (!held) return Ok();
      return DecodeValue(held, path, validators);
    }
    default:
      break;
  }

  auto text_opt = Consume(name);
  // An absent name leaves the field alone, whereas a posted empty text goes on and becomes 0,
  // false or an empty value.
  if (!text_opt) return Ok();
  const std::string& text = *text_opt;
  // A text the field cannot hold: the message on the field, nothing written.
  auto refused = [&](std::string_view message) -> Status {
    if (text.size() > kLongestRefusedTextKept) {
      ++numValidationErrors_;
      return store_->AddValidationError(name, ValidationError{std::string(message), {}});
    }
    std::string s = text;
    // With a message given, Passed() never allows writing, so only a store failure matters here.
    auto ok = Passed(name, record::Ref::Of(s), {}, std::string(message));
    return ok ? Ok() : Unexpected(ok.error());
  };

  if (hooks && hooks->text) {
    std::string value = text;
    auto ok = Passed(name, record::Ref::Of(value), validators);
    if (!ok) return Unexpected(ok.error());
    if (*ok) *hooks->text(v.ptr()) = std::move(value);
    return Ok();
  }
  if (IsJsonKind(t.kind)) {
    // Decoding into a fresh object keeps the field intact when the text fails halfway. Empty text
    // assigns the freshly constructed value, and validators are not run for this kind.
    record::Any fresh;
    fresh.Adopt(&t, t.ops.construct());
    if (!text.empty() && !record::Decode(text, fresh.ref())) {
      // Typed text is the user's to mend. The field keeps its value, and the
      // text (which may be huge) is not kept with the message.
      ++numValidationErrors_;
      return store_->AddValidationError(name, ValidationError{std::string(kInvalidJsonMessage), {}});
    }
    t.ops.assign(v.ptr(), fresh.ref().ptr());
    return Ok();
  }
  switch (t.kind) {
    case record::Kind::kBool: {
      // A ticked box returns here without running validators. Of the numbers only 1 is true, so
      // "2" gives false, and "true" is an error for the whole request.
      if (text == "on") return v.SetBool(true);
      int64_t n = 0;
      if (!text.empty() && ParseNumber(text, n) != ParseResult::kOk) return Unexpected(SyntaxError(text, "a boolean"));
      bool b = n == 1;
      auto ok = Passed(name, record::Ref::Of(b), validators);
      if (!ok) return Unexpected(ok.error());
      if (*ok) return v.SetBool(b);
      return Ok();
    }
    case record::Kind::kInt:
    case record::Kind::kDuration: {
      int64_t n = 0;
      int bits = t.kind == record::Kind::kDuration ? 64 : t.bits;
      // For 8 bits this gives -(1 << 7) = -128 up to 127. A width of 64 is treated apart because
      // the shift would overflow.
      int64_t lo = bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
      int64_t hi = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
      std::string range = fmt::format("must be between {} and {}", lo, hi);
      if (!text.empty()) {
        // kRange here means the number does not fit 64 bits. A narrower overflow is caught below:
        // 300 for an 8-bit field parses well, is seen by the validators and is then refused by the
        // range text.
        switch (ParseNumber(text, n)) {
          case ParseResult::kSyntax: return refused(kNotAWholeNumberMessage);
          case ParseResult::kRange: return refused(range);
          case ParseResult::kOk: break;
        }
      }
      auto ok = Passed(name, record::Ref::Of(n), validators, n < lo || n > hi ? range : "");
      if (!ok) return Unexpected(ok.error());
      if (!*ok) return Ok();
      if (t.kind == record::Kind::kDuration) {
        v.As<Duration>() = Duration(n);
        return Ok();
      }
      return v.SetInt(n);
    }
    case record::Kind::kUint: {
      uint64_t n = 0;
      // For 8 bits this is 256 - 1 = 255; shifting by the full 64 bits would be undefined.
      uint64_t hi = t.bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << t.bits) - 1;
      std::string range = fmt::format("must be between 0 and {}", hi);
      if (!text.empty()) {
        switch (ParseNumber(text, n)) {
          case ParseResult::kSyntax: return refused(kNotAWholeNumberMessage);
          case ParseResult::kRange: return refused(range);
          case ParseResult::kOk: break;
        }
      }
      auto ok = Passed(name, record::Ref::Of(n), validators, n > hi ? range : "");
      if (!ok) return Unexpected(ok.error());
      if (*ok) return v.SetUint(n);
      return Ok();
    }
    case record::Kind::kFloat: {
      double d = 0;
      // Text that is malformed and a number beyond the range of double get the same message.
      if (!text.empty() && ParseNumber(text, d) != ParseResult::kOk) return refused(kNotANumberMessage);
      auto ok = Passed(name, record::Ref::Of(d), validators);
      if (!ok) return Unexpected(ok.error());
      if (*ok) t.ops.set_float(v.ptr(), d);
      return Ok();
    }
    case record::Kind::kString: {
      std::string s = text;
      auto ok = Passed(name, record::Ref::Of(s), validators);
      if (!ok) return Unexpected(ok.error());
      if (*ok) return v.SetString(std::move(s));
      return Ok();
    }
    default:
      return Ok();  // consumed, nothing written
  }
}

}  // namespace orvalo::formulate
