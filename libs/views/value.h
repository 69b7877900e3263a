#pragma once
// The data model templates see: scalars, lists, maps iterated in key order,
// trusted-content strings and objects reached through a small interface.
// Values are cheap to copy: everything larger than a word is shared.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/core/duration.h"
#include "libs/core/expected.h"
#include "libs/core/strings.h"
#include "libs/core/time.h"

namespace orvalo::views {

class Value;
class Object;

// Content that a template author or the program vouches for. Each kind passes
// unescaped only in the context it is made for; anywhere else it is plain text.
enum class Trust { kHTML, kHTMLAttr, kCSS, kJS, kJSStr, kURL };

// A map key: integers order before strings, each in its natural order.
using MapKey = std::variant<int64_t, std::string>;
struct MapKeyLess {
  using is_transparent = void;
  // The order of std::string_view, deciding most pairs on the first byte
  // (field lookups compare short names over and over).
  static bool Less(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }
  bool operator()(const MapKey& a, const MapKey& b) const {
    if (a.index() != b.index()) return a.index() < b.index();
    if (a.index() == 0) return *std::get_if<0>(&a) < *std::get_if<0>(&b);
    return Less(*std::get_if<1>(&a), *std::get_if<1>(&b));
  }
  bool operator()(const MapKey& a, std::string_view b) const { return a.index() == 0 || Less(*std::get_if<1>(&a), b); }
  bool operator()(std::string_view a, const MapKey& b) const { return b.index() == 1 && Less(a, *std::get_if<1>(&b)); }
};
using Map = std::map<MapKey, Value, MapKeyLess>;
using List = std::vector<Value>;

enum class Kind { kNil, kBool, kInt, kUint, kDouble, kString, kTrusted, kTime, kDuration, kList, kMap, kObject };

// Raised by field lookups on objects that do not have the field.
extern const Error ErrNoField;

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(int64_t{i}) {}
  Value(long i) : v_(int64_t{i}) {}
  Value(long long i) : v_(int64_t{i}) {}
  Value(unsigned u) : v_(uint64_t{u}) {}
  Value(unsigned long u) : v_(uint64_t{u}) {}
  Value(unsigned long long u) : v_(uint64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::make_shared<const std::string>(s)) {}
  Value(std::string_view s) : v_(std::make_shared<const std::string>(s)) {}
  Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  Value(const Time& t) : v_(std::make_shared<const Time>(t)) {}
  Value(Duration d) : v_(d) {}
  Value(List l) : v_(std::make_shared<const List>(std::move(l))) {}
  Value(Map m) : v_(std::make_shared<const Map>(std::move(m))) {}
  Value(std::shared_ptr<const Object> o) : v_(std::move(o)) {}
  // Text kept elsewhere, shared rather than copied. The pointer may be a
  // non-owning alias (std::shared_ptr's aliasing constructor over an empty
  // owner) when the text outlives every use of the value, as a record does
  // while a page renders.
  explicit Value(std::shared_ptr<const std::string> s) : v_(std::move(s)) {}

  // Trusted content of the given kind (see Trust).
  static Value Trusted(Trust kind, std::string text);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNil() const { return kind() == Kind::kNil; }

  // Go's truth: false, zero numbers, nil and empty strings, lists and maps are false.
  bool Truth() const;

  // Accessors; call only for the matching kind.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsDouble() const { return std::get<double>(v_); }
  Duration AsDuration() const { return std::get<Duration>(v_); }
  const Time& AsTime() const { return *std::get<TimePtr>(v_); }
  const List& AsList() const { return *std::get<ListPtr>(v_); }
  const Map& AsMap() const { return *std::get<MapPtr>(v_); }
  const Object& AsObject() const { return *std::get<ObjectPtr>(v_); }
  // The text of a string or of trusted content.
  const std::string& AsString() const;
  Trust TrustKind() const { return std::get<TrustedText>(v_).kind; }
  bool IsTrusted(Trust k) const { return kind() == Kind::kTrusted && TrustKind() == k; }
  bool IsText() const { return kind() == Kind::kString || kind() == Kind::kTrusted; }

  // The text {{.}} prints: nil is empty, numbers in Go's %v form, lists as [a b].
  std::string String() const;
  void AppendTo(std::string& out) const;
  // JSON text; strings with <, > and & escaped so that it is safe inside <script>.
  std::string JSON() const;
  void AppendJSON(std::string& out) const;
  // A short type name for error messages ("int", "string", "map", an object's name).
  std::string TypeName() const;

 private:
  struct TrustedText {
    Trust kind;
    std::shared_ptr<const std::string> text;
  };
  using StringPtr = std::shared_ptr<const std::string>;
  using TimePtr = std::shared_ptr<const Time>;
  using ListPtr = std::shared_ptr<const List>;
  using MapPtr = std::shared_ptr<const Map>;
  using ObjectPtr = std::shared_ptr<const Object>;
  // Order matches Kind.
  std::variant<std::monostate, bool, int64_t, uint64_t, double, StringPtr, TrustedText, TimePtr, Duration, ListPtr,
               MapPtr, ObjectPtr>
      v_;
};

// Builds a map value from {key, value} pairs: Dict({{"Name", "x"}, {"Port", 9600}}).
Value Dict(std::initializer_list<std::pair<std::string, Value>> entries);

// What one place in a template remembers of the last object whose field it
// read, so that the next object of the same table skips the name search. One
// word: renders sharing a template read and write it at once. Copies start empty.
class FieldCache {
 public:
  FieldCache() = default;
  FieldCache(const FieldCache&) {}
  FieldCache& operator=(const FieldCache&) { return *this; }
  const void* Load() const { return p_.load(std::memory_order_relaxed); }
  void Store(const void* p) const { p_.store(p, std::memory_order_relaxed); }

 private:
  mutable std::atomic<const void*> p_{nullptr};
};

// A program object seen by templates: {{.Name}} asks Field, {{.HasPermissions "x"}}
// calls the method. Unknown names are errors (ErrNoField), unlike missing map keys.
class Object {
 public:
  virtual ~Object() = default;
  virtual std::string TypeName() const { return "object"; }
  // A field or a method without arguments.
  virtual Expected<Value> Field(std::string_view name) const = 0;
  // Field through the cache of the template place that reads it, into out
  // (false, with err, when it fails); objects that can remember where a name
  // lies override it. out never holds the object itself.
  virtual bool CachedField(std::string_view name, const FieldCache&, Value& out, Error& err) const {
    return Take(Field(name), out, err);
  }
  virtual bool HasMethod(std::string_view) const { return false; }
  virtual Expected<Value> Call(std::string_view name, std::span<const Value> args) const;
  // Optional iteration for {{range}}: fn(key, element) for each element in order.
  virtual bool Iterable() const { return false; }
  virtual Status Range(const std::function<Status(const Value& key, const Value& elem)>& fn) const;
  // Optional: truth (objects are true by default), text and JSON forms.
  virtual bool Truth() const { return true; }
  virtual std::string String() const;
  virtual std::string JSON() const { return "null"; }

 protected:
  static bool Take(Expected<Value> r, Value& out, Error& err) {
    if (!r) {
      err = std::move(r).error();
      return false;
    }
    out = std::move(*r);
    return true;
  }
};

// A table of fields and methods for a C++ type T, made once and shared by every
// wrapped T:
//   static const auto* kUser = &(new views::TypeTable<User>("User"))
//       ->Field("Name", [](const User& u) { return Value(u.name); })
//       .Method("HasPermissions", [](const User& u, std::span<const Value> a) -> Expected<Value> {...});
//   Value v = kUser->Wrap(std::make_shared<User>(...));
template <typename T>
class TypeTable {
 public:
  using Getter = std::function<Value(const T&)>;
  using MethodFn = std::function<Expected<Value>(const T&, std::span<const Value>)>;

  explicit TypeTable(std::string name) : name_(std::move(name)) {}

  TypeTable& Field(std::string name, Getter g) {
    fields_.Set(std::move(name), std::move(g));
    return *this;
  }
  TypeTable& Method(std::string name, MethodFn m) {
    methods_.Set(std::move(name), std::move(m));
    return *this;
  }
  // The table must outlive every value it wraps (tables are static in practice).
  Value Wrap(std::shared_ptr<const T> obj) const {
    return Value(std::shared_ptr<const Object>(std::make_shared<Bound<std::shared_ptr<const T>>>(this, std::move(obj))));
  }
  // The object is kept inside the wrapper: one allocation for both, as pages
  // wrap thousands of rows.
  Value Wrap(T obj) const { return Value(std::shared_ptr<const Object>(std::make_shared<Bound<T>>(this, std::move(obj)))); }
  // A list of objects kept in one block: one allocation for the whole list,
  // each value sharing the block.
  List WrapAll(std::vector<T> objs) const {
    auto block = std::make_shared<std::vector<Bound<T>>>();
    block->reserve(objs.size());
    for (T& o : objs) block->emplace_back(this, std::move(o));
    List out;
    out.reserve(block->size());
    for (const Bound<T>& b : *block) out.push_back(Value(std::shared_ptr<const Object>(block, &b)));
    return out;
  }

 private:
  template <typename Held>
  class Bound final : public Object {
   public:
    Bound(const TypeTable* t, Held o) : table_(t), obj_(std::move(o)) {}
    std::string TypeName() const override { return table_->name_; }
    Expected<Value> Field(std::string_view name) const override {
      if (const Getter* g = table_->fields_.Find(name)) return (*g)(Obj());
      if (const MethodFn* m = table_->methods_.Find(name)) return (*m)(Obj(), {});
      return Unexpected(ErrNoField.Wrapf("can't evaluate field {} in type {}", name, table_->name_));
    }
    bool CachedField(std::string_view name, const FieldCache& cache, Value& out, Error& err) const override {
      const void* p = cache.Load();
      if (const auto* e = table_->fields_.Owned(p, name)) {
        out = e->second(Obj());
        return true;
      }
      if (const auto* e = table_->methods_.Owned(p, name)) return Take(e->second(Obj(), {}), out, err);
      if (const auto* e = table_->fields_.FindEntry(name)) {
        cache.Store(e);
        out = e->second(Obj());
        return true;
      }
      if (const auto* e = table_->methods_.FindEntry(name)) {
        cache.Store(e);
        return Take(e->second(Obj(), {}), out, err);
      }
      return Take(Field(name), out, err);
    }
    bool HasMethod(std::string_view name) const override { return table_->methods_.Find(name) != nullptr; }
    Expected<Value> Call(std::string_view name, std::span<const Value> args) const override {
      if (const MethodFn* m = table_->methods_.Find(name)) return (*m)(Obj(), args);
      return Object::Call(name, args);
    }

   private:
    const T& Obj() const {
      if constexpr (std::is_same_v<Held, T>) {
        return obj_;
      } else {
        return *obj_;
      }
    }
    const TypeTable* table_;
    Held obj_;
  };

  // Entries sorted by name in one block: looked up on every field a page reads.
  template <typename F>
  struct Named {
    std::vector<std::pair<std::string, F>> entries;
    auto Bound(std::string_view name) const {
      return std::lower_bound(entries.begin(), entries.end(), name,
                              [](const auto& e, std::string_view n) { return MapKeyLess::Less(e.first, n); });
    }
    void Set(std::string name, F f) {
      auto it = entries.begin() + (Bound(name) - entries.cbegin());
      if (it != entries.end() && it->first == name) {
        it->second = std::move(f);
      } else {
        entries.emplace(it, std::move(name), std::move(f));
      }
    }
    const std::pair<std::string, F>* FindEntry(std::string_view name) const {
      auto it = Bound(name);
      return it != entries.end() && it->first == name ? &*it : nullptr;
    }
    const F* Find(std::string_view name) const {
      const auto* e = FindEntry(name);
      return e ? &e->second : nullptr;
    }
    // The entry p points at when it is one of this table's and holds name (a
    // cache may hold another table's entry, or one of a table since changed).
    const std::pair<std::string, F>* Owned(const void* p, std::string_view name) const {
      using E = std::pair<std::string, F>;
      const E* b = entries.data();
      const E* e = b + entries.size();
      if (!std::less_equal<const void*>()(b, p) || !std::less<const void*>()(p, e)) return nullptr;
      auto off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(b);
      if (off % sizeof(E) != 0) return nullptr;
      const E* hit = b + off / sizeof(E);
      return EqualShort(hit->first, name) ? hit : nullptr;
    }
  };
  std::string name_;
  Named<Getter> fields_;
  Named<MethodFn> methods_;
};

namespace detail {
// Go's %v text of a double (shortest form, exponent for large and small magnitudes).
void AppendDouble(std::string& out, double d);
}  // namespace detail

}  // namespace orvalo::views
