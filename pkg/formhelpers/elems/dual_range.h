#pragma once
// A range with two handles (a lower and an upper selected value). Only drawn:
// the page script drives the handles, and the posted ".Min"/".Max" values are
// not read back.

#include "libs/formulate/encoder.h"

namespace orvalo::formhelpers::elems {

struct DualRangeInput : formulate::CustomEncoder {
  double MinRange = 0;
  double MaxRange = 0;
  double Step = 0;
  double MinSelectedValue = 0;
  double MaxSelectedValue = 0;

  bool operator==(const DualRangeInput& o) const {
    return MinRange == o.MinRange && MaxRange == o.MaxRange && Step == o.Step &&
           MinSelectedValue == o.MinSelectedValue && MaxSelectedValue == o.MaxSelectedValue;
  }
  // The "dual-range" block; the decorator is not called.
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
};
ORVALO_RECORD_EXTERN(DualRangeInput, ORVALO_FIELD(MinRange), ORVALO_FIELD(MaxRange), ORVALO_FIELD(Step),
              ORVALO_FIELD(MinSelectedValue), ORVALO_FIELD(MaxSelectedValue));
ORVALO_FORM_ELEMENT(DualRangeInput);

}  // namespace orvalo::formhelpers::elems
