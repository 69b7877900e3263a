/*
 * Bounds player counts and grid sizes in forms by one process-wide limit, and draws paragraph
 * rows. The two number elements differ only in the limit they pass to the shared detail functions,
 * which lower a value to it both when drawing and when decoding. The limit is read afresh on each
 * call, so it has to be set before forms are handled. The JSON functions store and load numbers
 * without applying it.
 */
#include "pkg/formhelpers/formhelpers.h"

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "libs/htmlutil/htmlutil.h"

namespace orvalo::formhelpers {

const Error ErrInvalidElementSize = Error::New("formhelpers: invalid element size");

namespace {
constexpr int64_t kDefaultMaxClients = 512;
constexpr int64_t kMaxGridSize = 32;
// Atomic so that several threads can read it; relaxed order is enough because no other data is
// published along with the number.
std::atomic<int64_t> maxClientsLimit{kDefaultMaxClients};
}  // namespace

void SetMaxClientsLimit(int64_t configured) {
  // 0 or -5 gives 512, while 64 stays 64, so the limit is at least 1.
  maxClientsLimit.store(configured < 1 ? kDefaultMaxClients : configured, std::memory_order_relaxed);
}

int64_t MaxClientsLimit() { return maxClientsLimit.load(std::memory_order_relaxed); }

// A limit of 10 gives 20; from 16 up the result is 32. Comparing with half the maximum first means
// only numbers below 16 are doubled.
int64_t GridSizeLimit() {
  int64_t limit = MaxClientsLimit();
  // Twice the limit, without overflowing for absurd configured values.
  return limit >= kMaxGridSize / 2 ? kMaxGridSize : limit * 2;
}

namespace detail {

Status BuildBoundedNumber(int64_t value, int64_t limit, std::string_view key, formulate::Node* parent,
                          const formulate::StructField& field, formulate::Decorator& decorator) {
  // A stored 600 under a limit of 512 is shown as 512, but the element keeps 600 until a form is
  // decoded. There is no min attribute, and negative numbers are shown as they are.
  std::string limit_text = std::to_string(limit);
  formulate::Node* input = parent->NewElement("input", {
                                                           {"", "type", "number"},
                                                           {"", "name", std::string(key)},
                                                           {"", "id", std::string(key)},
                                                           {"", "value", std::to_string(std::min(value, limit))},
                                                           {"", "max", limit_text},
                                                           {"", "data-max-clients", limit_text},
                                                       });
  parent->AppendChild(input);
  decorator.NumberField(input, field);
  return Ok();
}

Expected<int64_t> DecodeBoundedNumber(formulate::FormValues& form, std::string_view key,
                                      const std::vector<std::string>& values, int64_t limit) {
  // No value or two values is an error, returned before anything is consumed.
  if (values.size() != 1) return Unexpected(ErrInvalidElementSize);
  // Consumed like every other field, so a later field of the same name gets the next value.
  formulate::ConsumeFirst(form, key);
  // Under a limit of 512, "600" gives 512, "-3" stays -3 and "abc" gives 0.
  return std::min(FormValueAsInt(values.front()), limit);
}

}  // namespace detail

namespace {
Status IntToJson(int64_t v, record::JsonWriter& w) {
  w.Int(v);
  return Ok();
}
Status IntFromJson(int64_t& v, const record::Json& j) {
  // A fraction, text or null is refused, even 3.0, and v then keeps its old value.
  if (!j.is_number_integer()) return Unexpected(record::ErrDecode);
  v = j.get<int64_t>();
  return Ok();
}
}  // namespace

Status MaxClientsOverrideNumberInput::BuildFormElement(std::string_view key, formulate::Node* parent,
                                                       const formulate::StructField& field,
                                                       formulate::Decorator& decorator) {
  return detail::BuildBoundedNumber(value, MaxClientsLimit(), key, parent, field, decorator);
}

Expected<bool> MaxClientsOverrideNumberInput::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                              const std::vector<std::string>& values) {
  auto v = detail::DecodeBoundedNumber(form, key, values, MaxClientsLimit());
  if (!v) return Unexpected(v.error());
  // Reached only on success, so a failed decode leaves the earlier value.
  value = *v;
  return true;
}

Status OrvaloToJson(const MaxClientsOverrideNumberInput& v, record::JsonWriter& w) { return IntToJson(v.value, w); }
Status OrvaloFromJson(MaxClientsOverrideNumberInput& v, const record::Json& j) { return IntFromJson(v.value, j); }

Status GridSizeOverrideNumberInput::BuildFormElement(std::string_view key, formulate::Node* parent,
                                                     const formulate::StructField& field,
                                                     formulate::Decorator& decorator) {
  return detail::BuildBoundedNumber(value, GridSizeLimit(), key, parent, field, decorator);
}

Expected<bool> GridSizeOverrideNumberInput::DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                                            const std::vector<std::string>& values) {
  auto v = detail::DecodeBoundedNumber(form, key, values, GridSizeLimit());
  if (!v) return Unexpected(v.error());
  value = *v;
  return true;
}

Status OrvaloToJson(const GridSizeOverrideNumberInput& v, record::JsonWriter& w) { return IntToJson(v.value, w); }
Status OrvaloFromJson(GridSizeOverrideNumberInput& v, const record::Json& j) { return IntFromJson(v.value, j); }

Status FormParagraph::BuildFormElement(std::string_view, formulate::Node* parent, const formulate::StructField& field,
                                       formulate::Decorator&) {
  // The paragraph goes into the row, not into parent, so parent must already be attached to its
  // row when this runs.
  formulate::Node* row = parent->Parent;
  if (!row) return Unexpected(Error::New("formhelpers: paragraph element has no row"));
  // The first child is taken to be the label. If parent itself comes first there is no label
  // before it, and the check keeps parent in the row.
  if (row->FirstChild && row->FirstChild != parent) row->RemoveChild(row->FirstChild);
  formulate::Node* col = parent->NewElement("div", {{"", "class", "col-12"}});
  formulate::Node* p = parent->NewElement("p");
  ORVALO_TRY(htmlutil::RenderHTMLToNode(field.Tag("text"), p));
  col->AppendChild(p);
  col->AppendChild(parent->NewElement("hr", {{"", "class", "mt-4"}}));
  row->AppendChild(col);
  return Ok();
}

Status OrvaloToJson(const FormParagraph& v, record::JsonWriter& w) {
  w.String(v);
  return Ok();
}
Status OrvaloFromJson(FormParagraph& v, const record::Json& j) {
  // Checked first because get<std::string> throws on other JSON types, while callers expect a
  // Status.
  if (!j.is_string()) return Unexpected(record::ErrDecode);
  v = FormParagraph(j.get<std::string>());
  return Ok();
}

}  // namespace orvalo::formhelpers
