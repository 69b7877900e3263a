#pragma once
// A point in time entered in the browser's own zone: a time input, a date input
// and a hidden zone name that the page script fills in. Stored like any time
// (RFC 3339 text in its own zone).

#include "libs/core/time.h"
#include "libs/formulate/encoder.h"

namespace orvalo::formhelpers::elems {

struct LocalTime : Time, formulate::CustomEncoder, formulate::CustomDecoder {
  LocalTime() = default;
  LocalTime(const Time& t) : Time(t) {}
  bool operator==(const LocalTime& o) const { return static_cast<const Time&>(*this) == static_cast<const Time&>(o); }

  // The "datetime-combo" block, read in the time's own zone.
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  // Consumes key+"Time", key+"Date" and key+"Timezone". An empty date or time
  // gives the zero time; the zone is looked up in the zone database only: empty
  // is UTC, a name it lacks is the server's zone.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const LocalTime& v, record::JsonWriter& w);
Status OrvaloFromJson(LocalTime& v, const record::Json& j);
ORVALO_FORM_ELEMENT(LocalTime);

// The "time-local" span the page script rewrites in the browser's zone: the
// time's long form, its UTC instant in data-time.
std::string LocalFormat(const Time& t);
// "Tuesday, March 3, 2026 9:05 PM (CET)", in t's own zone.
std::string LongForm(const Time& t);

}  // namespace orvalo::formhelpers::elems
