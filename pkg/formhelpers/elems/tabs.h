#pragma once
// Sub-forms shown as tabs: each tab is a record whose fields are posted under the
// tab's key as a prefix (the field Enabled of the tab Practice is PracticeEnabled).

#include <string>
#include <vector>

#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"

namespace orvalo::formhelpers::elems {

class Tab {
 public:
  virtual ~Tab() = default;
  // The tab's key, also the element-name prefix of its record's fields.
  virtual std::string TabKey() const = 0;
  virtual std::string TabLabel() const = 0;
  // The record shown in the tab; records that are tabs themselves derive from
  // TabRecord<Self>, which answers with the record.
  virtual record::Ref TabValue() = 0;
};

template <typename Self>
class TabRecord : public Tab {
 public:
  record::Ref TabValue() override { return record::Ref::Of(static_cast<Self&>(*this)); }
};

struct TabTemplateVarsTabDetails {
  std::string Key;
  std::string Label;
  std::string HTML;  // inserted without escaping: the form encoder's markup
};

struct TabTemplateVars {
  std::vector<const TabTemplateVarsTabDetails*> Tabs;
};

// Encodes each tab's record (no request, the given decorator, a fresh store,
// no show conditions) and appends a div holding the "tabs" block to parent.
Status BuildTabFormElement(formulate::Node* parent, formulate::Decorator& decorator, const std::vector<Tab*>& tabs);

// Decodes each tab's record from form in order (no validators, no show
// conditions); the first error stops it.
Status DecodeTabFormValues(formulate::FormValues& form, const std::vector<Tab*>& tabs);

}  // namespace orvalo::formhelpers::elems
