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

template <typename T>
class DescribedConfigData : public RecordConfigData {
 public:
  DescribedConfigData() = default;
  explicit DescribedConfigData(T v) : value(std::move(v)) {}

  Status FromJSON(const record::Json& j) override { return record::DecodeValue(j, record::Ref::Of(value)); }
  record::Json ToJSON() const override {
    auto text = record::Encode(value);
    if (!text) return record::Json();
    auto j = record::Parse(*text);
    return j ? std::move(*j) : record::Json();
  }
  record::Ref Record() override { return record::Ref::Of(value); }
  record::Any ToAny() const override { return record::Any::Of(value); }

  T value;
};

}  // namespace orvalo
