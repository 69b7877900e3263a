#pragma once
// Configuration data that is one described record. Forms are built from the
// record itself, and a preset carries the record as its event data: the
// quick-event options reach the form engine and the process runner this way.

#include <nlohmann/json.hpp>

#include "libs/record/json.h"
#include "libs/record/record.h"
#include "orvalo/game.h"

namespace orvalo {

class RecordConfigData : public ConfigData {
 public:
  // The record, for the form engine to read and fill.
  virtual record::Ref Record() = 0;
  // A copy of the record, as a preset's event data.
  virtual record::Any ToAny() const = 0;
};

namespace detail {
inline Status DecodeConfigJSON(const record::Json& j, record::Ref v) { return record::DecodeValue(j, v); }
inline record::Json ConfigJSON(record::Ref v) {
  auto text = record::Encode(v);
  if (!text) return record::Json();
  auto j = record::Parse(*text);
  return j ? std::move(*j) : record::Json();
}
}  // namespace detail

// A described record T held as configuration data.
template <typename T>
class DescribedConfigData : public RecordConfigData {
 public:
  DescribedConfigData() = default;
  explicit DescribedConfigData(T v) : value(std::move(v)) {}

  Status FromJSON(const record::Json& j) override { return detail::DecodeConfigJSON(j, record::Ref::Of(value)); }
  record::Json ToJSON() const override { return detail::ConfigJSON(record::Ref::Of(value)); }
  record::Ref Record() override { return record::Ref::Of(value); }
  record::Any ToAny() const override { return record::Any::Of(value); }

  T value;
};

// A described record that is its own configuration data: struct Self :
// SelfDescribedConfigData<Self>, described with ORVALO_RECORD as usual.
template <typename Self>
class SelfDescribedConfigData : public RecordConfigData {
 public:
  Status FromJSON(const record::Json& j) override { return detail::DecodeConfigJSON(j, record::Ref::Of(self())); }
  record::Json ToJSON() const override { return detail::ConfigJSON(record::Ref::Of(self())); }
  record::Ref Record() override { return record::Ref::Of(self()); }
  record::Any ToAny() const override { return record::Any::Of(self()); }

 private:
  Self& self() { return static_cast<Self&>(*this); }
  const Self& self() const { return static_cast<const Self&>(*this); }
};

// The typed copy of configuration data that is a record, as a preset's event
// data; empty for other data.
inline record::Any RecordOf(const ConfigData* data) {
  const auto* r = dynamic_cast<const RecordConfigData*>(data);
  return r ? r->ToAny() : record::Any();
}

}  // namespace orvalo
