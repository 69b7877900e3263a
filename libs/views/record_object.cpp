/*
 * Turns records into the values that templates read. RecordValue converts by kind and wraps a
 * record in a RecordObject, whose Field looks a name up and passes what it finds back to
 * RecordValue, so the fields of a record are converted only when asked for. An owner pointer
 * travels along with each reference to keep the underlying data alive. Methods come from shared
 * tables filled by RegisterRecordMethod. An object picks its type's table when it is built, so
 * registration has to come first.
 */
#include "libs/views/record_object.h"

#include <map>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "libs/record/json.h"

namespace orvalo::views {

namespace {

using MethodTable = std::map<std::string, RecordMethod, std::less<>>;
using MethodTables = std::unordered_map<const record::Type*, MethodTable>;

// Methods are registered at start-up and read on every field of every page, so
// readers take no lock: each registration publishes a new copy of the tables.
// Earlier copies stay (and stay reachable) for readers that still hold them.
struct Registry {
  std::mutex mu;  // serialises registrations
  // Owns each published copy and is not trimmed, so the table pointers held by objects stay good.
  // Guarded by mu.
  std::vector<std::unique_ptr<const MethodTables>> versions;
  // Null until the first registration.
  std::atomic<const MethodTables*> current{nullptr};
};

// Created on first use, so registering from a static initialiser works, and not destroyed at exit,
// so late readers still find it.
Registry& Methods() {
  static Registry* r = new Registry();
  return *r;
}

// The methods registered for a type (null when none).
const MethodTable* TableOf(const record::Type& t) {
  // Pairs with the release store in RegisterRecordMethod: a reader that sees the new pointer also
  // sees the filled tables behind it.
  const MethodTables* tables = Methods().current.load(std::memory_order_acquire);
  if (!tables) return nullptr;
  auto it = tables->find(&t);
  return it == tables->end() ? nullptr : &it->second;
}

const RecordMethod* FindIn(const MethodTable* table, std::string_view name) {
  if (!table) return nullptr;
  auto m = table->find(name);
  return m == table->end() ? nullptr : &m->second;
}

// An empty ref means nothing was found. A ref without a method is a field, and with one it is the
// record to call the method on.
struct Found {
  record::Ref ref;                    // the field, or the receiver of method
  const RecordMethod* method = nullptr;
};

// Go's promotion, depth first: the record's own methods (own, its type's
// table) and fields, then those of the records it embeds, in declaration order.
Found Lookup(record::Ref r, std::string_view name, bool fields, const MethodTable* own) {
  // Methods come before fields, so a method hides a field of the same name.
  if (const RecordMethod* m = FindIn(own, name)) return {r, m};
  if (fields) {
    if (const record::Field* f = r.type().FindField(name)) return {r.FieldAt(*f), nullptr};
  }
  for (const record::Field& f : r.type().fields) {
    if (!f.Embedded() || f.type().kind != record::Kind::kRecord) continue;
    record::Ref e = r.FieldAt(f);
    // Each embedded record brings the table of its own type and becomes the receiver of its
    // methods. The search goes to the bottom of one before trying the next, so a match deep in the
    // first wins over a direct field of the second.
    Found found = Lookup(e, name, fields, TableOf(e.type()));
    if (found.ref) return found;
  }
  return {};
}

class RecordObject final : public Object {
 public:
  // Methods are registered before pages render: the type's table is taken once.
  RecordObject(record::Ref r, std::shared_ptr<const void> owner)
      : ref_(r), owner_(std::move(owner)), methods_(TableOf(r.type())) {}

  std::string TypeName() const override { return ref_.type().name; }

  Expected<Value> Field(std::string_view name) const override {
    Found f = Lookup(ref_, name, true, methods_);
    // A template can write a method like a field: it is called without arguments.
    if (f.method) return (*f.method)(f.ref, {});
    if (f.ref) return RecordValue(f.ref, owner_);
    return Unexpected(ErrNoField.Wrapf("can't evaluate field {} in type {}", name, TypeName()));
  }

  bool HasMethod(std::string_view name) const override {
    // Fields are left out of the search, so a name that is just a field gives false.
    return Lookup(ref_, name, false, methods_).method != nullptr;
  }

  Expected<Value> Call(std::string_view name, std::span<const Value> args) const override {
    Found f = Lookup(ref_, name, false, methods_);
    if (!f.method) return Object::Call(name, args);
    return (*f.method)(f.ref, args);
  }

  std::string JSON() const override {
    auto text = record::Encode(ref_);
    if (!text) return "null";
    // Drops the newline at the end of the encoded text, so the result can stand inside other text.
    if (!text->empty() && text->back() == '\n') text->pop_back();
    return *text;
  }

 private:
  // Refers to the record without copying it. The data must live as long as this object, which
  // owner_ sees to when it is set and the caller otherwise.
  record::Ref ref_;
  std::shared_ptr<const void> owner_;
  // Null when the type had no methods at construction. Later registrations go into a new copy that
  // this object doesn't see.
  const MethodTable* methods_;
};

// Signed and unsigned keys both become int64 keys, so a template finds either with a plain number.
MapKey KeyOf(record::Ref k) {
  switch (k.kind()) {
    case record::Kind::kString: return MapKey(k.GetString());
    case record::Kind::kUint: return MapKey(static_cast<int64_t>(k.GetUint()));
    default: return MapKey(k.GetInt());
  }
}

}  // namespace

void RegisterRecordMethod(const record::Type& type, std::string name, RecordMethod method) {
  Registry& reg = Methods();
  std::lock_guard lock(reg.mu);
  // Relaxed is enough here, because writers hold the lock.
  const MethodTables* cur = reg.current.load(std::memory_order_relaxed);
  // Works on a full copy, as readers may be using the current tables. Registering a name again
  // replaces the method in the copy.
  auto next = cur ? std::make_unique<MethodTables>(*cur) : std::make_unique<MethodTables>();
  (*next)[&type].insert_or_assign(std::move(name), std::move(method));
  reg.current.store(next.get(), std::memory_order_release);
  reg.versions.push_back(std::move(next));
}

Value JsonValue(const record::Json& j) {
  switch (j.type()) {
    case record::Json::value_t::null:
    case record::Json::value_t::discarded: return Value();
    case record::Json::value_t::boolean: return Value(j.get<bool>());
    case record::Json::value_t::number_integer: return Value(j.get<int64_t>());
    // Kept apart from signed numbers so that values above the int64 range survive.
    case record::Json::value_t::number_unsigned: return Value(j.get<uint64_t>());
    case record::Json::value_t::number_float: return Value(j.get<double>());
    case record::Json::value_t::string: return Value(j.get_ref<const std::string&>());
    case record::Json::value_t::binary: return Value();
    case record::Json::value_t::array: {
      List l;
      l.reserve(j.size());
      for (const auto& e : j) l.push_back(JsonValue(e));
      return Value(std::move(l));
    }
    case record::Json::value_t::object: {
      Map m;
      for (const auto& [k, e] : j.items()) m.insert_or_assign(MapKey(k), JsonValue(e));
      return Value(std::move(m));
    }
  }
  return Value();
}

// Text and records in the result refer to the original data. With a null owner, the caller must
// keep that data alive as long as the value.
Value RecordValue(record::Ref v, std::shared_ptr<const void> owner) {
  if (!v) return Value();
  using record::Kind;
  switch (v.kind()) {
    case Kind::kBool: return Value(v.GetBool());
    case Kind::kInt: return Value(static_cast<long long>(v.GetInt()));
    case Kind::kUint: return Value(static_cast<unsigned long long>(v.GetUint()));
    case Kind::kFloat: return Value(v.GetFloat());
    case Kind::kString:
      // Shares the record's text: an alias over the owner (or over nothing).
      return Value(std::shared_ptr<const std::string>(owner, &v.GetString()));
    case Kind::kBytes: {
      List l;
      // Bytes become a list of numbers, not text: the bytes of "hi" give 104 and 105.
      for (uint8_t b : v.As<record::Bytes>()) l.emplace_back(static_cast<unsigned>(b));
      return Value(std::move(l));
    }
    case Kind::kTime: return Value(v.As<Time>());
    case Kind::kDuration: return Value(v.As<Duration>());
    case Kind::kUuid: return Value(v.As<Uuid>().String());
    case Kind::kGroupID: return Value(v.As<GroupID>().String());
    case Kind::kList: {
      List l;
      size_t n = v.Len();
      l.reserve(n);
      // The first element's kind decides for the whole list.
      if (n > 0 && v.Index(0).kind() == Kind::kRecord) {
        // A list of records: their objects in one block, each value sharing it.
        auto block = std::make_shared<std::vector<RecordObject>>();
        block->reserve(n);
        for (size_t i = 0; i < n; ++i) block->emplace_back(v.Index(i), owner);
        // Pointers are taken only once the block is full, as growing it would move the objects.
        // Each shares ownership of the block, so holding one element keeps all of them.
        for (const RecordObject& o : *block) l.emplace_back(std::shared_ptr<const Object>(block, &o));
        return Value(std::move(l));
      }
      for (size_t i = 0; i < n; ++i) l.push_back(RecordValue(v.Index(i), owner));
      return Value(std::move(l));
    }
    case Kind::kSet: {
      Map m;
      // A set becomes a map from element to true, so membership can be tested by key.
      v.ForEachElem([&](record::Ref e) { m.insert_or_assign(KeyOf(e), Value(true)); });
      return Value(std::move(m));
    }
    case Kind::kMap: {
      Map m;
      v.ForEachEntry([&](record::Ref k, record::Ref e) { m.insert_or_assign(KeyOf(k), RecordValue(e, owner)); });
      return Value(std::move(m));
    }
    case Kind::kOptional: return v.HasValue() ? RecordValue(v.Value(), std::move(owner)) : Value();
    case Kind::kRecord:
      return Value(std::shared_ptr<const Object>(std::make_shared<RecordObject>(v, std::move(owner))));
    case Kind::kAny: return RecordValue(v.AnyValue(), std::move(owner));
    case Kind::kJson: return JsonValue(v.As<record::Json>());
    // Custom kinds go through their JSON text. If encoding or parsing fails, the result is an
    // empty value and no error.
    case Kind::kCustom: {
      auto text = record::Encode(v);
      if (!text) return Value();
      auto j = record::Parse(*text);
      return j ? JsonValue(*j) : Value();
    }
  }
  return Value();
}

}  // namespace orvalo::views
