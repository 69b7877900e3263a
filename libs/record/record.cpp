/*
 * Implements run-time access to values whose C++ type the caller does not know. Descriptors start
 * as registered functions; calling one builds a Type, whose fields and tags are filled here, and
 * flattened JSON fields are derived from it on first use. A Ref then pairs a Type with an address
 * and works through the Type's function table, answering a kind mismatch with an empty result or
 * an error. Any uses the same table to copy and destroy the value it owns. Register calls must
 * precede the first SecretKeys call, which freezes its answer.
 */
#include "libs/record/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace orvalo {

GroupID NewGroupID() { return GroupID::FromUuid(Uuid::NewV4()); }

namespace record {

namespace {
const Error ErrRange = Error::New("record: value out of range");
const Error ErrKind = Error::New("record: value of another kind");
const Error ErrBadTag = Error::New("record: malformed tag");

// Folds only A to Z, so 'I' (73) becomes 73 - 65 + 97 = 105, 'i'. Bytes outside that range,
// including those of multi-byte UTF-8 characters, must match exactly.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Walks depth first with one shared prefix, pushed and popped around each field and copied into
// each result. A field A inside an embedded Base gives the path {Base, A} under A's key; Base's
// own key is unused. The results point into the fields vectors, which must not change afterwards.
void Flatten(const Type& t, std::vector<const Field*>& prefix, std::vector<FlatField>& out) {
  for (const Field& f : t.fields) {
    // Skipping an embedded record here drops its whole subtree, even members that are stored in
    // their own right.
    if (!f.Stored()) continue;
    prefix.push_back(&f);
    if (f.Embedded() && f.type().kind == Kind::kRecord) {
      Flatten(f.type(), prefix, out);
    } else {
      out.push_back(FlatField{f.json_key, prefix, &f.type()});
    }
    prefix.pop_back();
  }
}

struct Registry {
  std::mutex mu;
  std::vector<const Type& (*)()> fns;
};
Registry& TheRegistry() {
  // Built on first call, so Register works from static initializers in whatever order the units
  // run. It is never deleted and stays usable during program exit.
  static Registry* r = new Registry();
  return *r;
}
}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kBool: return "bool";
    case Kind::kInt: return "int";
    case Kind::kUint: return "uint";
    case Kind::kFloat: return "float";
    case Kind::kString: return "string";
    case Kind::kBytes: return "bytes";
    case Kind::kTime: return "time";
    case Kind::kDuration: return "duration";
    case Kind::kUuid: return "uuid";
    case Kind::kGroupID: return "GroupID";
    case Kind::kList: return "list";
    case Kind::kSet: return "set";
    case Kind::kMap: return "map";
    case Kind::kOptional: return "optional";
    case Kind::kRecord: return "record";
    case Kind::kAny: return "any";
    case Kind::kJson: return "json";
    case Kind::kCustom: return "custom";
  }
  // Reached only by a number cast to Kind that matches no enumerator.
  return "?";
}

// Each pass of the outer loop reads one pair. For name:"Repeat" the key scan stops at the colon, i
// = 4, and i += 2 steps over the colon and opening quote to the R. Empty or all-space text gives
// an empty list; one bad pair fails the whole text.
Expected<std::vector<TagPair>> ParseTag(std::string_view s) {
  std::vector<TagPair> out;
  size_t i = 0;
  while (true) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i == s.size()) return out;
    size_t k = i;
    // A key is a run of characters other than space, quote, colon and control characters.
    while (i < s.size() && s[i] > ' ' && s[i] != ':' && s[i] != '"' && s[i] != 0x7f) i++;
    // The size test comes before s[i] and s[i + 1] are read, so a text that ends in its key or
    // colon is an error and not a read past the end.
    if (i == k || i + 1 >= s.size() || s[i] != ':' || s[i + 1] != '"') {
      return Unexpected(ErrBadTag.Wrapf("at byte {} of {}", i, s));
    }
    TagPair p{std::string(s.substr(k, i - k)), {}};
    i += 2;
    bool closed = false;
    while (i < s.size()) {
      char c = s[i++];
      if (c == '"') { closed = true; break; }
      if (c != '\\') { p.value.push_back(c); continue; }
      // A backslash as the last character leaves closed false, so it is reported below as an
      // unterminated value.
      if (i == s.size()) break;
      char e = s[i++];
      switch (e) {
        case 'n': p.value.push_back('\n'); break;
        case 't': p.value.push_back('\t'); break;
        case 'r': p.value.push_back('\r'); break;
        case '\\': case '"': case '\'': p.value.push_back(e); break;
        default: return Unexpected(ErrBadTag.Wrapf("unknown escape in {}", s));
      }
    }
    if (!closed) return Unexpected(ErrBadTag.Wrapf("unterminated value in {}", s));
    if (i < s.size() && s[i] != ' ') return Unexpected(ErrBadTag.Wrapf("no space after value in {}", s));
    out.push_back(std::move(p));
  }
}

// The returned view points into this field's tags and lasts only as long as they do. A missing key
// and a key with an empty value look the same to the caller.
std::string_view Field::Tag(std::string_view key) const {
  for (const auto& p : tags) {
    if (p.key == key) return p.value;
  }
  return {};
}

const Field* Type::FindField(std::string_view n) const {
  for (const Field& f : fields) {
    if (f.name == n) return &f;
  }
  return nullptr;
}

const std::vector<FlatField>& Type::Flat() const {
  // Descriptors are shared between threads, so call_once lets one build the list while others
  // wait. After that the list is only read, and pointers to its entries stay valid.
  std::call_once(flat_once, [this] {
    std::vector<const Field*> prefix;
    Flatten(*this, prefix, flat);
  });
  return flat;
}

const FlatField* Type::FindJsonKey(std::string_view key) const {
  const auto& fl = Flat();
  for (const auto& f : fl) {
    if (f.json_key == key) return &f;
  }
  // A second pass, so an exact match further down wins over an earlier one that differs in case:
  // with keys "ID" and "id", looking up "id" gives the second.
  for (const auto& f : fl) {
    if (AsciiEqualFold(f.json_key, key)) return &f;
  }
  return nullptr;
}

RecordSpec::RecordSpec(std::string n, std::initializer_list<FieldSpec> specs) : name(std::move(n)) {
  // Elements of an initializer_list are const, so each spec is copied and the field is moved out
  // of the copy.
  for (const FieldSpec& s : specs) fields.push_back(FieldSpec(s).Take());
}

namespace detail {
// A tag that does not parse does not stop the set-up: the field keeps its text, has no tags, and
// carries tag_ok = false for Check to report.
void InitRecord(Type& t, RecordSpec spec) {
  t.name = std::move(spec.name);
  t.fields = std::move(spec.fields);
  for (Field& f : t.fields) {
    auto tags = ParseTag(f.tag_text);
    f.tag_ok = tags.has_value();
    if (tags) f.tags = std::move(*tags);
  }
}
std::string IntName(bool is_signed, int bits) { return fmt::format("{}int{}", is_signed ? "" : "u", bits); }
}  // namespace detail

// ---- Ref ----

Ref Ref::Field(std::string_view n) const {
  if (!ptr_ || kind() != Kind::kRecord) return {};
  if (const record::Field* f = type_->FindField(n)) return FieldAt(*f);
  for (const record::Field& f : type_->fields) {
    if (f.Embedded() && f.type().kind == Kind::kRecord) {
      if (Ref r = FieldAt(f).Field(n)) return r;
    }
  }
  return {};
}

// The entry must come from Flat() of this Ref's own type: each step casts the address to the
// record type that its field was described for.
Ref Ref::FlatAt(const FlatField& f) const {
  // Only the last field's type is needed; the path only moves the address.
  void* p = ptr_;
  for (const record::Field* fld : f.path) p = fld->ptr(p);
  return Ref(f.type, p);
}

bool Ref::GetBool() const { return kind() == Kind::kBool && *static_cast<const bool*>(ptr_); }
int64_t Ref::GetInt() const {
  if (kind() == Kind::kInt) return type_->ops.get_int(ptr_);
  // Values above the int64 maximum wrap, so the largest uint64 reads as -1.
  if (kind() == Kind::kUint) return static_cast<int64_t>(type_->ops.get_uint(ptr_));
  if (kind() == Kind::kDuration) return static_cast<const Duration*>(ptr_)->Count();
  if (kind() == Kind::kFloat) return static_cast<int64_t>(type_->ops.get_float(ptr_));
  return 0;
}
uint64_t Ref::GetUint() const {
  if (kind() == Kind::kUint) return type_->ops.get_uint(ptr_);
  return static_cast<uint64_t>(GetInt());
}
double Ref::GetFloat() const {
  if (kind() == Kind::kFloat) return type_->ops.get_float(ptr_);
  // Read directly, since going through GetInt would turn values from 2^63 up negative.
  if (kind() == Kind::kUint) return static_cast<double>(type_->ops.get_uint(ptr_));
  return static_cast<double>(GetInt());
}
const std::string& Ref::GetString() const {
  // The function returns a reference, so a mismatch needs a string that outlives the call.
  static const std::string empty;
  return kind() == Kind::kString ? *static_cast<const std::string*>(ptr_) : empty;
}
Status Ref::SetBool(bool v) const {
  if (kind() != Kind::kBool) return Unexpected(ErrKind);
  *static_cast<bool*>(ptr_) = v;
  return Ok();
}
Status Ref::SetInt(int64_t v) const {
  switch (kind()) {
    case Kind::kInt: {
      if (type_->bits < 64) {
        // For 8 bits lim is 1 << 7 = 128, which admits -128 to 127. At 64 bits every int64_t fits
        // and the test is skipped.
        int64_t lim = int64_t(1) << (type_->bits - 1);
        if (v < -lim || v >= lim) return Unexpected(ErrRange.Wrapf("{} into {}", v, type_->name));
      }
      type_->ops.set_int(ptr_, v);
      return Ok();
    }
    case Kind::kUint:
      if (v < 0) return Unexpected(ErrRange.Wrapf("{} into {}", v, type_->name));
      return SetUint(static_cast<uint64_t>(v));
    case Kind::kDuration:
      *static_cast<Duration*>(ptr_) = Duration(v);
      return Ok();
    case Kind::kFloat:
      return SetFloat(static_cast<double>(v));
    default:
      return Unexpected(ErrKind);
  }
}
// SetInt and SetUint hand over to each other without looping: unsigned targets are finished here,
// so SetInt's call for kUint never comes back.
Status Ref::SetUint(uint64_t v) const {
  if (kind() == Kind::kUint) {
    // For 8 bits the limit is 1 << 8 = 256. The width test must come first, as shifting a 64-bit
    // value by 64 is undefined.
    if (type_->bits < 64 && v >= (uint64_t(1) << type_->bits)) return Unexpected(ErrRange.Wrapf("{} into {}", v, type_->name));
    type_->ops.set_uint(ptr_, v);
    return Ok();
  }
  if (kind() == Kind::kFloat) return SetFloat(static_cast<double>(v));
  // Must precede the cast, which would make such a value negative.
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Unexpected(ErrRange.Wrapf("{} into {}", v, type_->name));
  return SetInt(static_cast<int64_t>(v));
}
Status Ref::SetFloat(double v) const {
  if (kind() != Kind::kFloat) return Unexpected(ErrKind);
  // Infinities and NaN pass, as a float can hold them; only finite values too large for a float
  // are refused.
  if (type_->bits == 32 && std::isfinite(v) && std::abs(v) > std::numeric_limits<float>::max()) {
    return Unexpected(ErrRange.Wrapf("{} into float32", v));
  }
  type_->ops.set_float(ptr_, v);
  return Ok();
}
Status Ref::SetString(std::string v) const {
  if (kind() != Kind::kString) return Unexpected(ErrKind);
  *static_cast<std::string*>(ptr_) = std::move(v);
  return Ok();
}

size_t Ref::Len() const {
  switch (kind()) {
    case Kind::kList: case Kind::kSet: case Kind::kMap: return type_->ops.size(ptr_);
    case Kind::kString: return static_cast<const std::string*>(ptr_)->size();
    case Kind::kBytes: return static_cast<const Bytes*>(ptr_)->size();
    default: return 0;
  }
}
void Ref::Clear() const {
  // Only lists, sets and maps have this operation. On other kinds, strings and bytes included, the
  // call does nothing.
  if (type_->ops.clear) type_->ops.clear(ptr_);
}
Ref Ref::Index(size_t i) const {
  if (kind() != Kind::kList || i >= Len()) return {};
  return Ref(&type_->elem(), type_->ops.at(ptr_, i));
}
// The old length n is the index of the new element. Growing the vector may move its storage, so
// Refs to earlier elements must not be used after this call.
Ref Ref::Append() const {
  if (kind() != Kind::kList) return {};
  size_t n = Len();
  type_->ops.resize(ptr_, n + 1);
  return Index(n);
}
void Ref::ForEachElem(const std::function<void(Ref)>& f) const {
  if (kind() != Kind::kSet && kind() != Kind::kList) return;
  const Type* e = &type_->elem();
  // The cast only satisfies Ref's constructor. Set elements must not be changed through it, since
  // that would break the set's order, and the callback must not add or remove elements.
  type_->ops.for_each(ptr_, [&](const void* p) { f(Ref(e, const_cast<void*>(p))); });
}

namespace {
// Parses a decimal integer key of the given integer type; the whole text must be used.
Status ParseIntKey(const Type& t, std::string_view text, void* dst) {
  Ref r(&t, dst);
  if (t.kind == Kind::kInt) {
    int64_t v;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // from_chars takes no leading space or plus sign and stops at the first non-digit, so "12a"
    // fails on the pointer test and a number beyond 64 bits on the error code.
    if (ec != std::errc() || p != text.data() + text.size()) return Unexpected(ErrRange.Wrapf("bad integer key {:?}", text));
    // The setter checks the key's own width: "300" parses, but is refused for an 8-bit key.
    return r.SetInt(v);
  }
  uint64_t v;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return Unexpected(ErrRange.Wrapf("bad integer key {:?}", text));
  return r.SetUint(v);
}

// Owns a default-made value of a type known only at run time and frees it on every way out, early
// error returns included. Copying is deleted because two owners would destroy the same value.
struct Temp {
  const Type* t;
  void* p;
  explicit Temp(const Type* type) : t(type), p(type->ops.construct()) {}
  ~Temp() { t->ops.destroy(p); }
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
};

// dst must already hold a constructed value of type kt, since it is assigned to and not created.
Status FillKey(const Type& kt, std::string_view text, void* dst) {
  if (kt.kind == Kind::kString) {
    *static_cast<std::string*>(dst) = std::string(text);
    return Ok();
  }
  if (kt.kind == Kind::kInt || kt.kind == Kind::kUint) return ParseIntKey(kt, text, dst);
  return Unexpected(ErrKind);
}
}  // namespace

Status Ref::InsertText(std::string_view text) const {
  if (kind() != Kind::kSet) return Unexpected(ErrKind);
  Temp tmp(&type_->elem());
  ORVALO_TRY(FillKey(*tmp.t, text, tmp.p));
  // Moves the key out of tmp, which still destroys the emptied value. A key already in the set
  // changes nothing and still returns Ok.
  type_->ops.insert(ptr_, tmp.p);
  return Ok();
}
void Ref::ForEachEntry(const std::function<void(Ref, Ref)>& f) const {
  if (kind() != Kind::kMap) return;
  const Type* k = &type_->key();
  const Type* v = &type_->elem();
  type_->ops.for_each_entry(ptr_, [&](const void* kp, void* vp) { f(Ref(k, const_cast<void*>(kp)), Ref(v, vp)); });
}
Expected<Ref> Ref::MapEntry(std::string_view key_text) const {
  if (kind() != Kind::kMap) return Unexpected(ErrKind);
  Temp tmp(&type_->key());
  ORVALO_TRY(FillKey(*tmp.t, key_text, tmp.p));
  // An existing entry keeps its value; a new one starts as a default value. Map nodes do not move,
  // so the Ref stays good until its entry is erased.
  return Ref(&type_->elem(), type_->ops.find_or_insert(ptr_, tmp.p));
}

bool Ref::HasValue() const { return kind() == Kind::kOptional && type_->ops.has_value(ptr_); }
Ref Ref::Emplace() const {
  if (kind() != Kind::kOptional) return {};
  return Ref(&type_->elem(), type_->ops.emplace(ptr_));
}
// The check comes first because Emplace would fill an empty optional; on a full one it just
// returns the held value.
Ref Ref::Value() const { return HasValue() ? Emplace() : Ref(); }
void Ref::Reset() const {
  if (kind() == Kind::kOptional) type_->ops.reset(ptr_);
  if (kind() == Kind::kAny) static_cast<Any*>(ptr_)->Reset();
}
Ref Ref::AnyValue() const {
  if (kind() != Kind::kAny) return {};
  const Any& a = *static_cast<const Any*>(ptr_);
  return a.HasValue() ? a.ref() : Ref();
}

// ---- Any ----

Any::Any(const Any& o) {
  if (o.ptr_) {
    type_ = o.type_;
    ptr_ = o.type_->ops.copy(o.ptr_);
  }
}
Any& Any::operator=(const Any& o) {
  if (this != &o) {
    // Copies before anything is released, so if the copy throws, this object keeps its old value.
    Any c(o);
    *this = std::move(c);
  }
  return *this;
}
Any& Any::operator=(Any&& o) noexcept {
  // Without this test a self-move would destroy the value and then keep a pointer to it.
  if (this != &o) {
    Reset();
    type_ = o.type_;
    ptr_ = o.ptr_;
    o.type_ = nullptr;
    o.ptr_ = nullptr;
  }
  return *this;
}
void Any::Reset() {
  // The destroy function is reached through type_, so it must run before type_ is cleared.
  if (ptr_) type_->ops.destroy(ptr_);
  ptr_ = nullptr;
  type_ = nullptr;
}

// ---- Registry ----

bool Register(const Type& (*type_of)()) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> l(r.mu);
  r.fns.push_back(type_of);
  // The result lets ORVALO_RECORD register a type by initializing a namespace-scope bool.
  return true;
}

std::vector<const Type*> Registered() {
  std::vector<const Type& (*)()> fns;
  {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> l(r.mu);
    // The list is copied so that the functions, which may build whole descriptors, run without the
    // lock held.
    fns = r.fns;
  }
  std::vector<const Type*> out;
  for (auto fn : fns) {
    const Type* t = &fn();
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

// Problems are collected, not stopped at the first. Key collisions are looked for in Flat(), so a
// field clashing with one from an embedded record is caught; keys differing only in case are not
// reported.
std::vector<std::string> Check(const Type& t) {
  std::vector<std::string> problems;
  if (t.kind != Kind::kRecord) return problems;
  std::set<std::string_view> names;
  for (const Field& f : t.fields) {
    if (!names.insert(f.name).second) problems.push_back(fmt::format("{}: field {} described twice", t.name, f.name));
    if (!f.tag_ok) problems.push_back(fmt::format("{}.{}: tag does not parse: {}", t.name, f.name, f.tag_text));
    if (f.Embedded() && f.type().kind != Kind::kRecord) problems.push_back(fmt::format("{}.{}: embedded but not a record", t.name, f.name));
    if (f.Stored() && f.json_key.empty()) problems.push_back(fmt::format("{}.{}: empty JSON key", t.name, f.name));
  }
  std::set<std::string_view> keys;
  for (const FlatField& f : t.Flat()) {
    if (!keys.insert(f.json_key).second) problems.push_back(fmt::format("{}: JSON key {} used twice", t.name, f.json_key));
  }
  return problems;
}

// Holds bare key texts with no record name, so a key marked secret in one record matches that key
// everywhere. Records registered after the first call are not included.
const std::set<std::string, std::less<>>& SecretKeys() {
  // Computed once all static descriptions are registered (first use is at run time).
  static const std::set<std::string, std::less<>>* keys = [] {
    auto* s = new std::set<std::string, std::less<>>();
    for (const Type* t : Registered()) {
      for (const Field& f : t->fields) {
        if (f.Secret()) s->insert(f.json_key);
      }
    }
    return s;
  }();
  return *keys;
}

}  // namespace record
}  // namespace orvalo
