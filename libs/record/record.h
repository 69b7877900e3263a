#pragma once
// Record descriptions: the program's run-time type information for everything it
// stores, shows as a form or reads from a template.
//
// Describing a record
// -------------------
// Write a plain struct, then describe it once, right after it, in the same
// namespace:
//
//   struct PresetSchedule {
//     Time ScheduledTime;
//     bool RecurrenceEnabled = false;
//     std::string RecurrenceRule;
//   };
//   ORVALO_RECORD(PresetSchedule,
//     ORVALO_FIELD(ScheduledTime),
//     ORVALO_FIELD(RecurrenceEnabled).Tag(R"(name:"Repeat" help:"Start it again")"),
//     ORVALO_FIELD(RecurrenceRule).Json("recurrenceRule"))
//
// List every field that takes part, in declaration order. Per field:
//   .Json("key")   the JSON key when it is not the field name
//   .Tag(R"(...)") the form tags, key:"value" pairs separated by spaces
//   .NotStored()   never written to or read from JSON (forms and templates still see it)
//   .Secret()      passwords, tokens, keys, webhook addresses: masked in audit diffs
//                  and in the debug bundle
//   .Embedded()    a member record whose fields sit at this record's level in JSON
// A base class is embedded with ORVALO_BASE(Base) in the list.
//
// A record in a header is described with ORVALO_RECORD_EXTERN (same arguments),
// and one source file of its library says ORVALO_RECORD_DEFINE(PresetSchedule)
// in the same namespace: the descriptor and codec are then compiled there once,
// not in every unit that includes the header. A missing definition fails the
// link. ORVALO_RECORD suits a record local to one source file or test.
//
// Supported field types: bool, every integer width, float, double, enums (stored
// as their integer), std::string, record::Bytes (base64), Time, Duration (integer
// nanoseconds), Uuid (canonical text), GroupID (16 numbers), std::vector<T>,
// std::set<std::string or integer>, std::map<std::string or integer, V>,
// std::optional<T> (null when empty: use it for "never made"), described records,
// record::Any (a value of any described type, or raw JSON), and any type with JSON
// hooks found by argument-dependent lookup:
//   Status OrvaloToJson(const T&, record::JsonWriter&);
//   Status OrvaloFromJson(T&, const nlohmann::ordered_json&);
// This header declares the JSON document type only (<nlohmann/json_fwd.hpp>):
// code that reads or builds a record::Json includes <nlohmann/json.hpp> itself.
//
// Walking at run time
// -------------------
// TypeOf<T>() gives the descriptor of T; Ref::Of(value) a typed view of a value.
// A Ref can list fields, look a field up by name (promoted through embedded
// records), read and set scalars, and walk lists, sets, maps and optionals,
// without knowing the C++ type. Registered() lists every described record type.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/time.h"
#include "libs/core/uuid.h"

namespace orvalo {

// A permission group's identity: the 16 bytes of a version-4 UUID, stored in JSON
// as an array of 16 numbers.
struct GroupID {
  std::array<uint8_t, 16> bytes{};

  static GroupID FromUuid(const Uuid& u) { return GroupID{u.Bytes()}; }
  Uuid ID() const { return Uuid::FromBytes(bytes); }
  std::string String() const { return ID().String(); }
  bool IsNil() const { return ID().IsNil(); }
  auto operator<=>(const GroupID&) const = default;
  bool operator==(const GroupID&) const = default;
};
GroupID NewGroupID();

namespace record {

using Bytes = std::vector<uint8_t>;
using Json = nlohmann::ordered_json;

enum class Kind : uint8_t {
  kBool,
  kInt,       // signed integers and enums with a signed underlying type
  kUint,      // unsigned integers and enums with an unsigned underlying type
  kFloat,
  kString,
  kBytes,
  kTime,
  kDuration,
  kUuid,
  kGroupID,
  kList,      // std::vector<T>
  kSet,       // std::set<K>
  kMap,       // std::map<K, V>
  kOptional,  // std::optional<T>
  kRecord,
  kAny,       // record::Any
  kJson,      // raw JSON (record::Json)
  kCustom,    // JSON hooks of its own
};
std::string_view KindName(Kind k);

// One key:"value" pair of a tag text.
struct TagPair {
  std::string key;
  std::string value;
};
// Parses `key:"value" key2:"value2"`: values double-quoted with backslash escapes,
// pairs separated by spaces.
Expected<std::vector<TagPair>> ParseTag(std::string_view text);

enum FieldFlag : uint32_t {
  kEmbedded = 1,
  kNotStored = 2,
  kSecret = 4,
};

class JsonWriter;
struct Type;

struct Field {
  std::string name;
  std::string json_key;
  std::string tag_text;
  std::vector<TagPair> tags;  // parsed tag_text (empty when it does not parse)
  bool tag_ok = true;
  uint32_t flags = 0;
  const Type& (*type_of)() = nullptr;
  void* (*ptr)(void* record) = nullptr;

  const Type& type() const { return type_of(); }
  bool Embedded() const { return flags & kEmbedded; }
  bool Stored() const { return !(flags & kNotStored); }
  bool Secret() const { return flags & kSecret; }
  // The value of the first pair with that key; empty when missing.
  std::string_view Tag(std::string_view key) const;
};

// A stored field of a record after flattening embedded records: the path of
// fields from the record to it.
struct FlatField {
  std::string_view json_key;
  std::vector<const Field*> path;
  const Type* type = nullptr;  // the last field's, looked up once
};

// Type-erased operations. Only the ones that fit the kind are set.
struct Ops {
  void* (*construct)() = nullptr;
  void (*destroy)(void*) = nullptr;
  void* (*copy)(const void*) = nullptr;
  void (*assign)(void* dst, const void* src) = nullptr;
  // kInt, kUint, kFloat (enums too)
  int64_t (*get_int)(const void*) = nullptr;
  void (*set_int)(void*, int64_t) = nullptr;
  uint64_t (*get_uint)(const void*) = nullptr;
  void (*set_uint)(void*, uint64_t) = nullptr;
  double (*get_float)(const void*) = nullptr;
  void (*set_float)(void*, double) = nullptr;
  // kList, kSet, kMap
  size_t (*size)(const void*) = nullptr;
  void (*clear)(void*) = nullptr;
  void* (*at)(void*, size_t) = nullptr;        // kList
  void (*resize)(void*, size_t) = nullptr;     // kList
  // kSet: visits elements; inserts by moving from an element value
  void (*for_each)(const void*, const std::function<void(const void* elem)>&) = nullptr;
  void (*insert)(void*, void* elem) = nullptr;
  void (*erase)(void*, const void* elem) = nullptr;
  // kMap
  void (*for_each_entry)(const void*, const std::function<void(const void* key, void* value)>&) = nullptr;
  void* (*find_or_insert)(void*, const void* key) = nullptr;
  void* (*find)(void*, const void* key) = nullptr;
  // kMap with text keys: the entry for that key, made when missing, holding a zero value
  void* (*zeroed_entry)(void*, std::string_view key) = nullptr;
  // kOptional
  bool (*has_value)(const void*) = nullptr;
  void* (*emplace)(void*) = nullptr;  // the held value, made first when empty
  void (*reset)(void*) = nullptr;
  // kCustom
  Status (*to_json)(const void*, JsonWriter&) = nullptr;
  Status (*from_json)(void*, const Json&) = nullptr;
};

struct Type {
  Kind kind = Kind::kRecord;
  std::string name;  // "Preset", "int32", "list<string>", ...
  const std::type_info* cpp = nullptr;
  int bits = 0;      // integers and floats
  bool is_enum = false;
  const Type& (*elem_of)() = nullptr;  // list, set and optional elements; map values
  const Type& (*key_of)() = nullptr;   // map keys (string or integer)
  std::vector<Field> fields;           // records, in declaration order
  Ops ops;

  const Type& elem() const { return elem_of(); }
  const Type& key() const { return key_of(); }
  // A direct field by name, or nullptr.
  const Field* FindField(std::string_view name) const;
  // The stored fields after flattening embedded records, in JSON order.
  const std::vector<FlatField>& Flat() const;
  // The flattened field stored under that key: exact first, then ASCII-case-insensitive.
  const FlatField* FindJsonKey(std::string_view key) const;

  mutable std::once_flag flat_once;
  mutable std::vector<FlatField> flat;
};

// A described value. Holds the value's address; the value must outlive it. A Ref
// made from a const value must only be read.
class Ref {
 public:
  Ref() = default;
  Ref(const Type* t, void* p) : type_(t), ptr_(p) {}
  template <typename T>
  static Ref Of(T& v);
  template <typename T>
  static Ref Of(const T& v);

  explicit operator bool() const { return ptr_ != nullptr; }
  const Type& type() const { return *type_; }
  Kind kind() const { return type_->kind; }
  void* ptr() const { return ptr_; }
  // The value as T; throws std::logic_error when it is not a T.
  template <typename T>
  T& As() const;

  // Records: a field by name, looked up through embedded records as well; an empty
  // Ref when there is none. Field(f) gives the value of one descriptor field.
  Ref Field(std::string_view name) const;
  Ref FieldAt(const record::Field& f) const { return Ref(&f.type(), f.ptr(ptr_)); }
  Ref FlatAt(const FlatField& f) const;

  // Scalars. Setters check the range of the field's width.
  bool GetBool() const;
  int64_t GetInt() const;
  uint64_t GetUint() const;
  double GetFloat() const;
  const std::string& GetString() const;
  Status SetBool(bool v) const;
  Status SetInt(int64_t v) const;
  Status SetUint(uint64_t v) const;
  Status SetFloat(double v) const;
  Status SetString(std::string v) const;

  // Lists, sets and maps.
  size_t Len() const;
  void Clear() const;
  Ref Index(size_t i) const;  // lists
  Ref Append() const;         // lists: a new default element at the end
  void ForEachElem(const std::function<void(Ref)>& f) const;           // sets and lists
  Status InsertText(std::string_view text) const;                      // sets: a key given as text
  void ForEachEntry(const std::function<void(Ref key, Ref value)>& f) const;  // maps
  Expected<Ref> MapEntry(std::string_view key_text) const;             // maps: made when missing

  // Optionals.
  bool HasValue() const;
  Ref Emplace() const;  // the held value, made when empty
  Ref Value() const;    // the held value, or an empty Ref
  void Reset() const;

  // record::Any: the held value (empty Ref when it holds nothing).
  Ref AnyValue() const;

 private:
  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
};

// A value of any described type, owned, copied deeply. Decoding into an empty Any
// keeps the raw JSON.
class Any {
 public:
  Any() = default;
  template <typename T>
  static Any Of(T v);
  Any(const Any& o);
  Any(Any&& o) noexcept : type_(o.type_), ptr_(o.ptr_) { o.type_ = nullptr; o.ptr_ = nullptr; }
  Any& operator=(const Any& o);
  Any& operator=(Any&& o) noexcept;
  ~Any() { Reset(); }

  bool HasValue() const { return ptr_ != nullptr; }
  const Type* type() const { return type_; }
  Ref ref() const { return Ref(type_, ptr_); }
  // The held value when it is a T, else nullptr.
  template <typename T>
  T* Get() const;
  void Reset();
  // Takes ownership of p, a value made by t's construct or copy.
  void Adopt(const Type* t, void* p) { Reset(); type_ = t; ptr_ = p; }

 private:
  const Type* type_ = nullptr;
  void* ptr_ = nullptr;
};

// ---- Descriptions ----

class FieldSpec {
 public:
  FieldSpec(Field f) : f_(std::move(f)) {}
  FieldSpec&& Json(std::string key) && { f_.json_key = std::move(key); return std::move(*this); }
  FieldSpec&& Tag(std::string text) && { f_.tag_text = std::move(text); return std::move(*this); }
  FieldSpec&& NotStored() && { f_.flags |= kNotStored; return std::move(*this); }
  FieldSpec&& Secret() && { f_.flags |= kSecret; return std::move(*this); }
  FieldSpec&& Embedded() && { f_.flags |= kEmbedded; return std::move(*this); }
  Field Take() && { return std::move(f_); }

 private:
  Field f_;
};

struct RecordSpec {
  std::string name;
  std::vector<Field> fields;
  RecordSpec(std::string n, std::initializer_list<FieldSpec> specs);
};

template <typename T>
const Type& TypeOf();

// Every described record type, in registration order.
std::vector<const Type*> Registered();
bool Register(const Type& (*type_of)());
// Problems of a described record type: duplicate names, tags that do not parse,
// JSON keys that collide after flattening. Empty when it is sound.
std::vector<std::string> Check(const Type& t);
// The JSON keys of every field marked secret in any registered record.
const std::set<std::string, std::less<>>& SecretKeys();

namespace detail {

template <typename T>
struct MemberOf;
template <typename C, typename M>
struct MemberOf<M C::*> {
  using type = M;
};

template <typename T>
void* Construct() { return new T(); }
template <typename T>
void Destroy(void* p) { delete static_cast<T*>(p); }
template <typename T>
void* Copy(const void* p) { return new T(*static_cast<const T*>(p)); }
template <typename T>
void Assign(void* d, const void* s) { *static_cast<T*>(d) = *static_cast<const T*>(s); }

template <typename S, auto M>
void* MemberPtr(void* o) { return &(static_cast<S*>(o)->*M); }
template <typename S, typename B>
void* BasePtr(void* o) { return static_cast<B*>(static_cast<S*>(o)); }

template <typename S, auto M>
FieldSpec FieldOf(const char* name) {
  using M_t = typename MemberOf<decltype(M)>::type;
  Field f;
  f.name = name;
  f.json_key = name;
  f.type_of = &TypeOf<M_t>;
  f.ptr = &MemberPtr<S, M>;
  return FieldSpec(std::move(f));
}
template <typename S, typename B>
FieldSpec BaseOf(const char* name) {
  Field f;
  f.name = name;
  f.json_key = name;
  f.flags = kEmbedded;
  f.type_of = &TypeOf<B>;
  f.ptr = &BasePtr<S, B>;
  return FieldSpec(std::move(f));
}

template <typename T> struct IsVector : std::false_type {};
template <typename T> struct IsVector<std::vector<T>> : std::true_type {};
template <typename T> struct IsSet : std::false_type {};
template <typename T> struct IsSet<std::set<T>> : std::true_type {};
template <typename T> struct IsMap : std::false_type {};
template <typename K, typename V> struct IsMap<std::map<K, V>> : std::true_type {};
template <typename T> struct IsOptional : std::false_type {};
template <typename T> struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasDescription = requires(const T* p) { OrvaloDescribe(p); };
template <typename T>
concept HasJsonHooks = requires(const T& c, T& m, JsonWriter& w, const Json& j) {
  { OrvaloToJson(c, w) } -> std::same_as<Status>;
  { OrvaloFromJson(m, j) } -> std::same_as<Status>;
};

void InitRecord(Type& t, RecordSpec spec);
std::string IntName(bool is_signed, int bits);

template <typename T>
void MakeType(Type& t) {
  t.cpp = &typeid(T);
  if constexpr (std::is_copy_constructible_v<T> && std::is_default_constructible_v<T>) {
    t.ops.construct = &Construct<T>;
    t.ops.destroy = &Destroy<T>;
    t.ops.copy = &Copy<T>;
    t.ops.assign = &Assign<T>;
  }
  if constexpr (HasJsonHooks<T>) {
    t.kind = Kind::kCustom;
    t.name = typeid(T).name();
    t.ops.to_json = [](const void* p, JsonWriter& w) { return OrvaloToJson(*static_cast<const T*>(p), w); };
    t.ops.from_json = [](void* p, const Json& j) { return OrvaloFromJson(*static_cast<T*>(p), j); };
  } else if constexpr (std::is_same_v<T, bool>) {
    t.kind = Kind::kBool;
    t.name = "bool";
  } else if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    using U = typename std::conditional_t<std::is_enum_v<T>, std::underlying_type<T>,
                                          std::type_identity<T>>::type;
    t.is_enum = std::is_enum_v<T>;
    t.bits = sizeof(U) * 8;
    if constexpr (std::is_signed_v<U>) {
      t.kind = Kind::kInt;
      t.ops.get_int = [](const void* p) { return static_cast<int64_t>(*static_cast<const T*>(p)); };
      t.ops.set_int = [](void* p, int64_t v) { *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v)); };
    } else {
      t.kind = Kind::kUint;
      t.ops.get_uint = [](const void* p) { return static_cast<uint64_t>(*static_cast<const T*>(p)); };
      t.ops.set_uint = [](void* p, uint64_t v) { *static_cast<T*>(p) = static_cast<T>(static_cast<U>(v)); };
    }
    t.name = t.is_enum ? std::string(typeid(T).name()) : IntName(std::is_signed_v<U>, t.bits);
  } else if constexpr (std::is_floating_point_v<T>) {
    t.kind = Kind::kFloat;
    t.bits = sizeof(T) * 8;
    t.name = t.bits == 32 ? "float32" : "float64";
    t.ops.get_float = [](const void* p) { return static_cast<double>(*static_cast<const T*>(p)); };
    t.ops.set_float = [](void* p, double v) { *static_cast<T*>(p) = static_cast<T>(v); };
  } else if constexpr (std::is_same_v<T, std::string>) {
    t.kind = Kind::kString;
    t.name = "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    t.kind = Kind::kBytes;
    t.name = "bytes";
  } else if constexpr (std::is_same_v<T, Time>) {
    t.kind = Kind::kTime;
    t.name = "time";
  } else if constexpr (std::is_same_v<T, Duration>) {
    t.kind = Kind::kDuration;
    t.name = "duration";
  } else if constexpr (std::is_same_v<T, Uuid>) {
    t.kind = Kind::kUuid;
    t.name = "uuid";
  } else if constexpr (std::is_same_v<T, GroupID>) {
    t.kind = Kind::kGroupID;
    t.name = "GroupID";
  } else if constexpr (std::is_same_v<T, Any>) {
    t.kind = Kind::kAny;
    t.name = "any";
  } else if constexpr (std::is_same_v<T, Json>) {
    t.kind = Kind::kJson;
    t.name = "json";
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::kList;
    t.elem_of = &TypeOf<E>;
    t.name = "list";
    t.ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.ops.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.ops.at = [](void* p, size_t i) -> void* { return &(*static_cast<T*>(p))[i]; };
    t.ops.resize = [](void* p, size_t n) { static_cast<T*>(p)->resize(n); };
    t.ops.for_each = [](const void* p, const std::function<void(const void*)>& f) {
      for (const auto& e : *static_cast<const T*>(p)) f(&e);
    };
  } else if constexpr (IsSet<T>::value) {
    using E = typename T::value_type;
    static_assert(std::is_same_v<E, std::string> || std::is_integral_v<E>, "sets hold texts or integers");
    t.kind = Kind::kSet;
    t.elem_of = &TypeOf<E>;
    t.name = "set";
    t.ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.ops.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.ops.for_each = [](const void* p, const std::function<void(const void*)>& f) {
      for (const auto& e : *static_cast<const T*>(p)) f(&e);
    };
    t.ops.insert = [](void* p, void* e) { static_cast<T*>(p)->insert(std::move(*static_cast<E*>(e))); };
    t.ops.erase = [](void* p, const void* e) { static_cast<T*>(p)->erase(*static_cast<const E*>(e)); };
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    static_assert(std::is_same_v<K, std::string> || std::is_integral_v<K>, "map keys are texts or integers");
    t.kind = Kind::kMap;
    t.key_of = &TypeOf<K>;
    t.elem_of = &TypeOf<V>;
    t.name = "map";
    t.ops.size = [](const void* p) { return static_cast<const T*>(p)->size(); };
    t.ops.clear = [](void* p) { static_cast<T*>(p)->clear(); };
    t.ops.for_each_entry = [](const void* p, const std::function<void(const void*, void*)>& f) {
      for (auto& [k, v] : *const_cast<T*>(static_cast<const T*>(p))) f(&k, &v);
    };
    t.ops.find_or_insert = [](void* p, const void* k) -> void* {
      return &(*static_cast<T*>(p))[*static_cast<const K*>(k)];
    };
    t.ops.find = [](void* p, const void* k) -> void* {
      auto& m = *static_cast<T*>(p);
      auto it = m.find(*static_cast<const K*>(k));
      return it == m.end() ? nullptr : &it->second;
    };
    if constexpr (std::is_same_v<K, std::string> && std::is_default_constructible_v<V> &&
                  std::is_move_assignable_v<V>) {
      t.ops.zeroed_entry = [](void* p, std::string_view k) -> void* {
        auto [it, made] = static_cast<T*>(p)->try_emplace(std::string(k));
        if (!made) it->second = V();
        return &it->second;
      };
    }
  } else if constexpr (IsOptional<T>::value) {
    using E = typename T::value_type;
    t.kind = Kind::kOptional;
    t.elem_of = &TypeOf<E>;
    t.name = "optional";
    t.ops.has_value = [](const void* p) { return static_cast<const T*>(p)->has_value(); };
    t.ops.emplace = [](void* p) -> void* {
      auto& o = *static_cast<T*>(p);
      if (!o) o.emplace();
      return &*o;
    };
    t.ops.reset = [](void* p) { static_cast<T*>(p)->reset(); };
  } else if constexpr (HasDescription<T>) {
    t.kind = Kind::kRecord;
    InitRecord(t, OrvaloDescribe(static_cast<const T*>(nullptr)));
  } else {
    static_assert(sizeof(T) == 0, "type is not described: add ORVALO_RECORD or JSON hooks");
  }
}

}  // namespace detail

namespace detail {
template <typename T>
const Type& MakeTypeOnce() {
  static const Type* t = [] {
    auto* n = new Type();
    detail::MakeType<T>(*n);
    return n;
  }();
  return *t;
}
template <typename T>
concept HasOutOfLineType = requires(const T* p) { OrvaloTypeOf(p); };
}  // namespace detail

template <typename T>
const Type& TypeOf() {
  if constexpr (detail::HasOutOfLineType<T>) {
    return OrvaloTypeOf(static_cast<const T*>(nullptr));
  } else {
    return detail::MakeTypeOnce<T>();
  }
}

// Raw JSON's descriptor is made where the document type is complete (json.cpp).
template <>
const Type& TypeOf<Json>();

template <typename T>
Ref Ref::Of(T& v) {
  return Ref(&TypeOf<std::remove_cv_t<T>>(), const_cast<std::remove_cv_t<T>*>(&v));
}
template <typename T>
Ref Ref::Of(const T& v) {
  return Ref(&TypeOf<T>(), const_cast<T*>(&v));
}
template <typename T>
T& Ref::As() const {
  if (!ptr_ || *type_->cpp != typeid(T)) throw std::logic_error("record: value is not a " + std::string(typeid(T).name()));
  return *static_cast<T*>(ptr_);
}

template <typename T>
Any Any::Of(T v) {
  Any a;
  a.type_ = &TypeOf<T>();
  a.ptr_ = new T(std::move(v));
  return a;
}
template <typename T>
T* Any::Get() const {
  if (!ptr_ || *type_->cpp != typeid(T)) return nullptr;
  return static_cast<T*>(ptr_);
}

}  // namespace record
}  // namespace orvalo

// Describes record T (unqualified, in T's own namespace). See the top of this file.
#define ORVALO_RECORD(T, ...)                                                      \
  inline ::orvalo::record::RecordSpec OrvaloDescribe(const T*) {                   \
    using Self [[maybe_unused]] = T;                                               \
    return ::orvalo::record::RecordSpec(#T, {__VA_ARGS__});                        \
  }                                                                                \
  inline const bool orvalo_record_registered_##T [[maybe_unused]] =               \
      ::orvalo::record::Register(&::orvalo::record::TypeOf<T>)

// ORVALO_RECORD for a record in a header: its descriptor and codec are built in
// one unit of its library, which says ORVALO_RECORD_DEFINE(T) in T's namespace,
// instead of in every unit that includes the header.
#define ORVALO_RECORD_EXTERN(T, ...)                                               \
  const ::orvalo::record::Type& OrvaloTypeOf(const T*);                            \
  ORVALO_RECORD(T, __VA_ARGS__)

#define ORVALO_RECORD_DEFINE(T)                                                    \
  const ::orvalo::record::Type& OrvaloTypeOf(const T*) {                           \
    return ::orvalo::record::detail::MakeTypeOnce<T>();                            \
  }                                                                                \
  static_assert(true)

#define ORVALO_FIELD(member) ::orvalo::record::detail::FieldOf<Self, &Self::member>(#member)
#define ORVALO_BASE(base) ::orvalo::record::detail::BaseOf<Self, base>(#base)
