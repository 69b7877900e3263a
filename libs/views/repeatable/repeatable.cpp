/*
 * Renders lists of repeatable form rows, as cards or inline, and reads the posted rows back.
 * EncodeRow turns one record into HTML under a name prefix, and Render places the finished rows, a
 * template row, hidden counters and an add button into the form's node tree. On the way back
 * ConsumeCount takes the counters out of the form and bounds the number of rows, and DecodeRow
 * fills one record from the fields under its prefix. The two compiled layouts and the row limit
 * are shared by the whole process.
 */
#include "libs/views/repeatable/repeatable.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "libs/formulate/decoder.h"
#include "libs/formulate/store.h"
#include "libs/htmlutil/htmlutil.h"
#include "libs/views/template.h"
#include "libs/views/value.h"

namespace orvalo::views {

using formulate::Node;
using formulate::StructField;

const Error ErrTooManyRepeatableRows = Error::New("views: too many repeatable rows");

namespace {

// Read for every posted list and changeable at any time, so it is atomic and needs no lock.
std::atomic<int64_t> max_rows{kDefaultMaxRepeatableRows};

// Removes at most one attribute, and only one without a namespace. A node that lacks the key is
// left unchanged.
void RemoveFirstAttr(Node* n, std::string_view key) {
  auto it = std::find_if(n->Attr.begin(), n->Attr.end(),
                         [&](const htmlutil::Attribute& a) { return a.Namespace.empty() && a.Key == key; });
  if (it != n->Attr.end()) n->Attr.erase(it);
}

// The header of a card row; the collapse toggle's title differs between the
// template row and the listed rows.
#define ORVALO_REPEATABLE_CARD_HEADER(TITLE)                                                              \
  "<div class=\"card-header\">"                                                                          \
  "<strong class=\"repeatable-name\">{{$.Details.RepeatableName}}</strong> "                             \
  "<span class=\"repeatable-title\"></span>"                                                             \
  "<div class=\"float-right\">"                                                                          \
  "{{if $.IsCollapsible}}<a class=\"repeatable-collapse-toggle mr-3 text-{{$.Details.BootstrapClassName}}\"" \
  " data-toggle=\"tooltip\" title=\"" TITLE "\" role=\"button\">"                                        \
  "<i class=\"fas fa-up-right-and-down-left-from-center\"></i>"                                          \
  "<i class=\"fas fa-down-left-and-up-right-to-center\" style=\"display: none\"></i></a>{{end}}"         \
  "<a class=\"text-danger delete-repeatable\" href=\"#\"><i class=\"fas fa-trash\"></i></a>"             \
  "</div></div>\n"

// The count starts as the number of listed rows, and the template row is not part of it. For the
// key Items with two rows the field is named Items.repeatable-count and holds 2. Both suffixes
// must match the ones ConsumeCount looks for.
#define ORVALO_REPEATABLE_COUNTS                                                                      \
  "<input type=\"hidden\" name=\"{{.Key}}.repeatable-count\" class=\"repeatable-count\" "             \
  "value=\"{{len .Options}}\">\n"                                                                    \
  "<input type=\"hidden\" name=\"{{.Key}}.repeatable-offset\" class=\"repeatable-offset\">\n"

// The add button. It is a plain button, so that it never submits the form.
#define ORVALO_REPEATABLE_FOOTER                                                                            \
  "<div class=\"clearfix\"></div>\n"                                                                        \
  "<div class=\"row\"><div class=\"col-lg-5 offset-lg-7 col-md-8 offset-md-4 col-12\">"                     \
  "<span class=\"input-group mb-3\">"                                                                       \
  "<input type=\"number\" min=\"0\" value=\"1\" name=\"Num-{{.Key}}\" class=\"form-control num-repeatables\">" \
  "<span class=\"input-group-append\">"                                                                     \
  "<button type=\"button\" class=\"btn btn-{{.Details.BootstrapClassName}} add-repeatable"                  \
  "{{if .CopyDetailsFromLastRepeatable}} copy-details{{end}}\">"                                            \
  "{{if .IconName}}<i class=\"fa {{.IconName}} fa-fw\"></i>{{end}}Add {{.Details.RepeatableName}}</button>" \
  "</span></span></div></div>\n"                                                                            \
  "<div class=\"clearfix\"></div>\n"

// Opens the definition that Render executes by name, and the outer div; a layout that starts with
// this has to close both at its end. The limit attribute is written only for a Limit above 0, so 0
// leaves it out.
#define ORVALO_REPEATABLE_OPEN(CLASSES)                                                     \
  "{{define \"repeatable\"}}<div class=\"" CLASSES "\" data-repeatable-key=\"{{.Key}}\""   \
  "{{if gt .Limit 0}} data-repeatable-limit=\"{{.Limit}}\"{{end}}>\n" ORVALO_REPEATABLE_COUNTS

// The template row stands before the wrapper, so the wrapper holds listed rows only. Inside the
// range the dot is the HTML of one row, so page values must be reached through $ there. The header
// macro uses $ throughout, which lets the same text work in the template row and in the range.
constexpr const char* kCardTemplate =
    ORVALO_REPEATABLE_OPEN("repeatables col-12")
    "<div class=\"card border-{{.Details.BootstrapClassName}} mb-2 repeatable repeatable-template\">\n"
    ORVALO_REPEATABLE_CARD_HEADER("Collapse/Show this item")
    "<div class=\"card-body{{if .IsCollapsible}} repeatable-collapse collapse{{end}}\">{{.OptionsTemplate}}</div>\n"
    "</div>\n"
    "<div class=\"repeatable-wrapper{{if .IsSortable}} repeatable-sortable{{end}}\">\n"
    "{{range .Options}}<div class=\"card border-{{$.Details.BootstrapClassName}} mb-2 repeatable\">\n"
    ORVALO_REPEATABLE_CARD_HEADER("Collapse/Show this {{$.Details.RepeatableName}}")
    "<div class=\"card-body{{if $.IsCollapsible}} repeatable-collapse collapse{{end}}\">{{.}}</div>\n"
    "</div>\n{{end}}"
    "</div>\n"
    ORVALO_REPEATABLE_FOOTER
    "</div>\n{{end}}";

#define ORVALO_REPEATABLE_DELETE                                             \
  "<div class=\"repeatable-delete-wrapper\">"                               \
  "<a class=\"btn btn-danger delete-repeatable\" href=\"#\"><i class=\"fas fa-trash\"></i></a></div>"

// Has the same outer structure, counters and footer as the cards, but no header: each row carries
// its delete button after its fields. Nothing in this layout reads IsCollapsible, so that flag has
// no effect here.
constexpr const char* kInlineTemplate =
    ORVALO_REPEATABLE_OPEN("repeatables repeatables--inline")
    "<div class=\"repeatable repeatable-template\">{{.OptionsTemplate}}" ORVALO_REPEATABLE_DELETE "</div>\n"
    "<div class=\"repeatable-wrapper{{if .IsSortable}} repeatable-sortable{{end}}\">\n"
    "{{range .Options}}<div class=\"repeatable\">{{.}}" ORVALO_REPEATABLE_DELETE "</div>\n{{end}}"
    "</div>\n"
    ORVALO_REPEATABLE_FOOTER
    "</div>\n{{end}}";

// Keeps the set together with the outcome of building it. The set may be executed only when status
// is good.
struct Layout {
  Set set = Set::HTML();
  Status status;
};

// Parsed and compiled once; compiled sets are executed without locks.
const Layout& LayoutOf(bool inline_layout) {
  auto make = [](const char* name, const char* text) {
    // Never deleted, so references handed out by LayoutOf stay valid until the process ends, even
    // while other statics are being destroyed.
    auto* l = new Layout();
    l->status = l->set.Parse(name, text);
    // Skipped after a failed parse, so that status keeps the first error.
    if (l->status) l->status = l->set.Compile();
    return l;
  };
  // Static locals are initialised exactly once, even if several threads arrive together. The first
  // call builds both layouts, whichever one it asks for.
  static const Layout* card = make("repeatable-card", kCardTemplate);
  static const Layout* inl = make("repeatable-inline", kInlineTemplate);
  return inline_layout ? *inl : *card;
}

// The names used here must match the fields the layouts read. Options and OptionsTemplate are
// passed as finished HTML and inserted without escaping, so they must hold encoded markup such as
// EncodeRow returns. The key, names and icon are plain values and are left to the escaping of the
// HTML set.
Value ToValue(const RepeatableTemplateVars& v) {
  List options;
  options.reserve(v.Options.size());
  for (const auto& o : v.Options) options.push_back(Value::Trusted(Trust::kHTML, o));
  return Dict({
      {"Options", Value(std::move(options))},
      {"OptionsTemplate", Value::Trusted(Trust::kHTML, v.OptionsTemplate)},
      {"Details", Dict({{"BootstrapClassName", v.Details.BootstrapClassName},
                        {"RepeatableName", v.Details.RepeatableName}})},
      {"Key", v.Key},
      {"CopyDetailsFromLastRepeatable", v.CopyDetailsFromLastRepeatable},
      {"IsSortable", v.IsSortable},
      {"IsCollapsible", v.IsCollapsible},
      {"IconName", v.IconName},
      {"Limit", Value(static_cast<long long>(v.Limit))},
  });
}

}  // namespace

// Zero or a negative number restores the default; it does not turn the limit off.
void SetMaxRepeatableRows(int64_t n) { max_rows.store(n > 0 ? n : kDefaultMaxRepeatableRows); }
int64_t MaxRepeatableRows() { return max_rows.load(); }

// Rows are built from the same fields, so an id would occur once per row although it must be
// unique in a page. Every field override here removes it first and then lets the wrapped decorator
// do its usual work, which keeps the page's styling. A new kind of field that carries an id needs
// the same treatment.
void repeatableElementDecorator::CheckboxField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.CheckboxField(n, f);
}
// The fields of a row have lost their ids, so a label's for attribute would point to nothing and
// is removed as well.
void repeatableElementDecorator::Label(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "for");
  decorator_.Label(n, f);
}
void repeatableElementDecorator::NumberField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.NumberField(n, f);
}
void repeatableElementDecorator::RadioButton(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.RadioButton(n, f);
}
void repeatableElementDecorator::SelectField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.SelectField(n, f);
}
void repeatableElementDecorator::TextField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.TextField(n, f);
}
void repeatableElementDecorator::TextareaField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.TextareaField(n, f);
}
void repeatableElementDecorator::TimeField(Node* n, const StructField& f) {
  RemoveFirstAttr(n, "id");
  decorator_.TimeField(n, f);
}

namespace repeatable_detail {

// Reports the stored outcome without rendering anything, and builds the layouts if this is the
// first use. A broken template can thus be noticed before a form needs it.
Status CheckTemplate(bool inline_layout) { return LayoutOf(inline_layout).status; }

// The shared pointer made here has a deleter that does nothing, because page belongs to the caller
// and must survive the encoder.
Expected<std::string> EncodeRow(record::Ref row, const std::string& prefix, formulate::Decorator& page) {
  std::string out;
  // The encoder shares the caller's decorator for the length of this call.
  std::shared_ptr<formulate::Decorator> d(&page, [](formulate::Decorator*) {});
  formulate::HTMLEncoder enc(out, nullptr, d);
  enc.SetElementNamePrefix(prefix);
  // On an error the HTML written so far is dropped with out, so a caller gets a whole row or none.
  ORVALO_TRY(enc.Encode(row));
  return out;
}

// Picks the node that receives the list. A field of input type hidden gets a new div inside
// parent, in both layouts. Otherwise cards move up to the parent's own parent if there is one, and
// inline lists, or cards without such a node, go into parent itself.
Status Render(bool inline_layout, const RepeatableTemplateVars& vars, Node* parent, const StructField& field) {
  const Layout& layout = LayoutOf(inline_layout);
  // A layout that failed to build ends the call here, before the node tree is changed.
  ORVALO_TRY(layout.status);
  Node* target = parent;
  if (field.InputType("") == "hidden") {
    // No row of its own: the list joins the parent's other rows.
    target = parent->NewElement("div");
    parent->AppendChild(target);
  } else if (!inline_layout && parent->Parent) {
    // The cards span the form row, in place of its label and wrapper.
    target = parent->Parent;
  }
  return htmlutil::RenderTemplateToNode(layout.set, "repeatable", ToValue(vars), target);
}

// Takes both counters out of the form whatever the outcome, so a second call for the same key
// finds no count from the first posting and normally returns 0.
Expected<int64_t> ConsumeCount(formulate::FormValues& form, std::string_view key) {
  const std::string k(key);
  int64_t count = 0;
  // Without a posted count the value stays 0, which reads as an empty list and not as an error.
  if (auto text = formulate::ConsumeFirst(form, k + ".repeatable-count")) count = FormValueAsInt(*text);
  // The offset only matters to the page script.
  (void)formulate::ConsumeFirst(form, k + ".repeatable-offset");
  // A negative count is treated like a missing one, so callers never see a number below 0.
  if (count <= 0) return int64_t{0};
  // The limit is read once, so the comparison and the message agree even if it changes meanwhile.
  // The limit itself is still allowed: with a cap of 50, 50 rows pass and 51 are refused. Too many
  // rows are an error and not cut down, so no posted row is lost silently.
  if (int64_t cap = MaxRepeatableRows(); count > cap) {
    return Unexpected(ErrTooManyRepeatableRows.Wrapf("{}: {} rows posted, at most {}", key, count, cap));
  }
  return count;
}

// The prefix has to be the one under which the row's fields were named, or the decoder looks for
// other names than those posted.
Status DecodeRow(formulate::FormValues& form, const std::string& prefix, record::Ref row) {
  formulate::HTTPDecoder dec(form);
  dec.SetElementNamePrefix(prefix);
  return dec.Decode(row);
}

}  // namespace repeatable_detail
}  // namespace orvalo::views
