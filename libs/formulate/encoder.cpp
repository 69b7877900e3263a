/*
 * Turns a record into an HTML form and reads posted form values back. Formulate joins the two: a
 * POST is parsed and decoded, then the record is encoded with the same validation store, which
 * carries the decoder's messages to the page. In the encoder, Build walks the record, BuildField
 * sets a row around a value and BuildElement makes the element itself. The tree under n_ is
 * written out only once complete, so a failed build adds nothing to the output.
 */
#include "libs/formulate/encoder.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <stdexcept>

#include "libs/core/strings.h"
#include "libs/formulate/decoder.h"

namespace orvalo::formulate {

namespace {

using htmlutil::Attribute;

void Attr(Node* n, std::string key, std::string value) { n->Attr.push_back({"", std::move(key), std::move(value)}); }

// The stored JSON form, indented by two spaces, with a final line feed.
Expected<std::string> IndentedJson(record::Ref v) {
  auto compact = record::Encode(v);
  if (!compact) return Unexpected(compact.error());
  // With exceptions off, unparsable text gives a discarded value instead of a throw; the replace
  // handler below likewise turns invalid UTF-8 into U+FFFD where dump would throw.
  auto j = record::Json::parse(*compact, nullptr, false);
  std::string dumped = j.dump(2, ' ', false, record::Json::error_handler_t::replace);
  std::string out;
  out.reserve(dumped.size() + 1);
  for (char c : dumped) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

constexpr size_t kMaxFormBody = 10 << 20;

}  // namespace

// The out string is held by reference and must outlive the encoder. A null decorator is replaced
// by the base class, so later calls need no check.
HTMLEncoder::HTMLEncoder(std::string& out, httpd::Request* r, std::shared_ptr<Decorator> decorator)
    : w_(out), r_(r), decorator_(decorator ? std::move(decorator) : std::make_shared<Decorator>()),
      store_(std::make_shared<MemoryValidationStore>()) {
  n_ = arena_.Element("div");
  decorator_->RootNode(n_);
}

Status HTMLEncoder::Encode(record::Ref v) {
  // The lambda brings its returns, also those from ORVALO_TRY, to one place, so the store is
  // cleared after a failed build too.
  Status result = [&]() -> Status {
    const record::Type& t = v.type();
    bool ok = t.kind == record::Kind::kRecord ||
              (t.kind == record::Kind::kOptional && t.elem().kind == record::Kind::kRecord && v.HasValue());
    if (!v || !ok) {
      std::string name = t.kind == record::Kind::kOptional ? "*" + t.elem().name : t.name;
      return Unexpected(Error::Format("formulate: encode expects a struct value, got: {}", name));
    }
    record::Ref rec = t.kind == record::Kind::kOptional ? v.Value() : v;
    (void)store_->GetFormValue(rec);
    // For a record One this is "form.One"; Build appends ".Name" for a field, and FormElementName
    // derives the element name from that path, "Name" with no prefix set.
    std::string path = std::string("form.") + (t.kind == record::Kind::kOptional ? "*" : "") + rec.type().name;
    ORVALO_TRY(Build(rec, path, n_, StructField{}));
    if (format_) {
      w_ += htmlutil::RenderPretty(n_, 2);
    } else {
      htmlutil::Render(w_, n_);
    }
    return Ok();
  }();
  Status cleared = store_->ClearValidationErrors();
  if (result && !cleared) return cleared;
  return result;
}

// Hooks are tested before kinds, so a record type with a select, for example, becomes one element
// instead of being walked. Optional and any values recurse with the same path, which keeps the
// element name unchanged.
Status HTMLEncoder::Build(record::Ref v, const std::string& path, Node* parent, const StructField& field) {
  if (!field.IsExported()) return Ok();
  const record::Type& t = v.type();
  const ElementHooks* hooks = HooksFor(t);
  if (t.kind == record::Kind::kTime || (hooks && (hooks->select || hooks->radio || hooks->encoder))) {
    return BuildField(v, FormElementName(prefix_, path), parent, field);
  }
  if (hooks && hooks->text) return BuildField(v, FormElementName(prefix_, path), parent, field);
  if (IsJsonKind(t.kind)) {
    auto text = IndentedJson(v);
    if (!text) return Unexpected(text.error());
    Raw raw(*text);
    return BuildField(record::Ref::Of(raw), FormElementName(prefix_, path), parent, field);
  }
  switch (t.kind) {
    case record::Kind::kAny: {
      record::Ref held = v.AnyValue();
      if (!held) return Ok();
      return Build(held, path, parent, field);
    }
    case record::Kind::kOptional:
      return Build(v.Emplace(), path, parent, field);
    case record::Kind::kRecord: {
      if (field.Hidden(*this)) return Ok();
      // Collects the rows outside the tree: if no field yields a node, the parent stays untouched,
      // with no empty fieldset or legend.
      Node* rows = arena_.Element("div");
      for (const auto& f : t.fields) {
        std::string fpath = path + "." + f.name;
        StructField sf;
        sf.field = &f;
        auto errs = store_->GetValidationErrors(FormElementName(prefix_, fpath));
        if (!errs) return Unexpected(errs.error());
        sf.ValidationErrors = std::move(*errs);
        ORVALO_TRY(Build(v.FieldAt(f), fpath, rows, sf));
      }
      if (!rows->FirstChild) return Ok();
      if (field.BuildFieldset()) {
        Node* fs = arena_.Element("fieldset");
        parent->AppendChild(fs);
        // The legend goes in before the rows are moved, so it comes first; the Fieldset hook runs
        // before the rows arrive.
        if (std::string legend = field.GetName(); !legend.empty()) {
          Node* l = arena_.Element("legend");
          l->AppendChild(arena_.Text(legend));
          fs->AppendChild(l);
        }
        decorator_->Fieldset(fs, field);
        htmlutil::MoveNodeChildren(rows, fs);
      } else {
        htmlutil::MoveNodeChildren(rows, parent);
      }
      return Ok();
    }
    default:
      return BuildField(v, FormElementName(prefix_, path), parent, field);
  }
}

// A hidden input goes straight into the parent without label, messages or help. A null value or a
// field for which Hidden holds adds nothing and counts as success.
Status HTMLEncoder::BuildField(record::Ref v, const std::string& name, Node* parent, const StructField& field) {
  if (!v || field.Hidden(*this)) return Ok();
  Node* row = nullptr;
  Node* wrapper = parent;
  if (field.InputType("") != "hidden") {
    row = arena_.Element("div");
    Node* label = arena_.Element("label", {{"", "for", name}});
    label->AppendChild(arena_.Text(field.GetName()));
    row->AppendChild(label);
    decorator_->Label(label, field);
    wrapper = arena_.Element("div");
    row->AppendChild(wrapper);
    decorator_->FieldWrapper(wrapper, field);
    parent->AppendChild(row);
  }
  Status built = BuildElement(v, name, wrapper, field);
  if (row) {
    if (!field.ValidationErrors.empty()) {
      std::string text;
      for (const auto& e : field.ValidationErrors) {
        if (!text.empty()) text += ", ";
        text += e.Error;
      }
      Node* msg = arena_.Element("div");
      msg->AppendChild(arena_.Text(text));
      wrapper->AppendChild(msg);
      decorator_->ValidationText(msg, field);
    }
    Node* help = arena_.Element("div");
    help->AppendChild(arena_.Text(field.GetHelpText()));
    wrapper->AppendChild(help);
    decorator_->HelpText(help, field);
    decorator_->Row(row, field);
  }
  return built;
}

// Uses name as the id too, so that the row label's for attribute finds the element. The first
// matching branch wins: time, then the encoder, select and radio hooks, then the plain kinds.
Status HTMLEncoder::BuildElement(record::Ref v, const std::string& name, Node* parent, const StructField& field) {
  const record::Type& t = v.type();
  const ElementHooks* hooks = HooksFor(t);
  Decorator& d = *decorator_;
  if (t.kind == record::Kind::kTime) {
    // Seconds are dropped: 5 March 2024, 07:09:30 becomes "2024-03-05T07:09", zero-padded as a
    // datetime-local input needs it.
    auto c = v.As<Time>().Fields();
    Node* n = arena_.Element("input", {{"", "type", "datetime-local"}, {"", "name", name}, {"", "id", name}});
    Attr(n, "value", fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute));
    if (field.HasMin()) Attr(n, "min", field.Min());
    if (field.HasMax()) Attr(n, "max", field.Max());
    AddNodeAttributes(n, field);
    parent->AppendChild(n);
    d.TimeField(n, field);
    return Ok();
  }
  // The hook takes over completely: none of the steps below run, so adding its node to the parent
  // and calling the decorator is up to it.
  if (hooks && hooks->encoder) return hooks->encoder(v.ptr())->BuildFormElement(name, parent, field, d);
  if (hooks && hooks->select) {
    const Select* sel = hooks->select(v.ptr());
    Node* s = arena_.Element("select", {{"", "name", name}, {"", "id", name}});
    if (sel->SelectMultiple()) Attr(s, "multiple", "");
    auto options = sel->SelectOptions();
    auto current = sel->SelectedValues();
    std::vector<std::pair<std::string, Node*>> groups;
    auto group_of = [&](const std::string& g) -> Node* {
      for (auto& [gn, node] : groups) {
        if (gn == g) return node;
      }
      return nullptr;
    };
    // Creating the groups first keeps them in order of first appearance and ensures that group_of
    // finds a node in the next loop.
    for (const auto& o : options) {
      if (o.Group && !group_of(*o.Group)) groups.emplace_back(*o.Group, arena_.Element("optgroup", {{"", "label", *o.Group}}));
    }
    for (const auto& o : options) {
      std::string value = ToString(o.Value.ref());
      Node* opt = arena_.Element("option", {{"", "value", value}});
      if (o.Disabled) Attr(opt, "disabled", "");
      // An explicit Checked, true or false, overrides the current values; otherwise text forms are
      // compared, so an option "2" is selected when current holds "2".
      bool selected = o.Checked ? *o.Checked : std::find(current.begin(), current.end(), value) != current.end();
      if (selected) Attr(opt, "selected", "");
      for (const auto& a : o.Attr) opt->Attr.push_back(a);
      opt->AppendChild(arena_.Text(o.Label));
      (o.Group ? group_of(*o.Group) : s)->AppendChild(opt);
    }
    // Groups follow the ungrouped options: A, B in group G, C comes out as A, C, then G with B.
    for (auto& g : groups) s->AppendChild(g.second);
    AddNodeAttributes(s, field);
    parent->AppendChild(s);
    d.SelectField(s, field);
    return Ok();
  }
  if (hooks && hooks->radio) {
    RadioList* radio = hooks->radio(v.ptr());
    Node* div = arena_.Element("div", {{"", "id", name}});
    parent->AppendChild(div);
    std::string current = radio->RadioValue();
    auto options = radio->RadioOptions();
    for (size_t i = 0; i < options.size(); ++i) {
      const auto& o = options[i];
      // The options share one name, so the browser lets one be chosen, but their labels need
      // separate ids: "Color" gives "Color0" and "Color1".
      std::string id = name + std::to_string(i);
      std::string value = ToString(o.Value.ref());
      Node* in = arena_.Element("input", {{"", "type", "radio"}, {"", "value", value}, {"", "id", id}, {"", "name", name}});
      if (o.Disabled) Attr(in, "disabled", "");
      for (const auto& a : o.Attr) in->Attr.push_back(a);
      if (o.Checked ? *o.Checked : value == current) Attr(in, "checked", "");
      Node* label = arena_.Element("label", {{"", "for", id}});
      label->AppendChild(arena_.Text(o.Label));
      div->AppendChild(label);
      div->AppendChild(in);
      d.Label(label, field);
      d.RadioButton(in, field);
    }
    return Ok();
  }
  if (t.kind == record::Kind::kBool) {
    Node* n = BuildCheckbox(parent, name, v.GetBool(), field);
    d.CheckboxField(n, field);
    return Ok();
  }
  if (t.kind == record::Kind::kInt || t.kind == record::Kind::kUint || t.kind == record::Kind::kFloat ||
      t.kind == record::Kind::kDuration) {
    Node* n = arena_.Element("input", {{"", "type", "number"}, {"", "name", name}, {"", "id", name}, {"", "value", ToString(v)}});
    if (field.HasMin()) Attr(n, "min", field.Min());
    if (field.HasMax()) Attr(n, "max", field.Max());
    // Browsers assume a step of 1 when none is given and would refuse 1.5 in a float field, hence
    // "any" unless the field sets its own step.
    if (field.HasStep()) {
      Attr(n, "step", field.Step());
    } else if (t.kind == record::Kind::kFloat) {
      Attr(n, "step", "any");
    }
    AddNodeAttributes(n, field);
    parent->AppendChild(n);
    d.NumberField(n, field);
    return Ok();
  }
  if (t.kind == record::Kind::kString || (hooks && hooks->text)) {
    const std::string& text = hooks && hooks->text ? *hooks->text(v.ptr()) : v.GetString();
    Node* n;
    // A textarea holds its text as a child node and takes no pattern. For both forms Min and Max
    // limit the length.
    bool area = field.Elem() == "textarea";
    if (area) {
      n = arena_.Element("textarea", {{"", "name", name}, {"", "id", name}});
    } else {
      const char* def = hooks && hooks->input_type ? hooks->input_type : "text";
      n = arena_.Element("input", {{"", "type", field.InputType(def)}, {"", "name", name}, {"", "id", name}, {"", "value", text}});
      if (!field.Pattern().empty()) Attr(n, "pattern", field.Pattern());
    }
    if (!field.Placeholder().empty()) Attr(n, "placeholder", field.Placeholder());
    if (!field.Title().empty()) Attr(n, "title", field.Title());
    if (field.Required()) Attr(n, "required", "required");
    if (field.HasMin()) Attr(n, "minlength", field.Min());
    if (field.HasMax()) Attr(n, "maxlength", field.Max());
    if (area) n->AppendChild(arena_.Text(text));
    AddNodeAttributes(n, field);
    parent->AppendChild(n);
    if (area) {
      d.TextareaField(n, field);
    } else {
      d.TextField(n, field);
    }
    return Ok();
  }
  throw std::logic_error("formulate: unknown element kind: " + std::string(record::KindName(t.kind)));
}

// Repeated keys add up: "a=1&a=2" gives a the values 1 and 2. Of several malformed pairs only the
// first error is returned.
Status ParseQueryInto(std::string_view text, FormValues& form) {
  Status first;
  size_t start = 0;
  // For "a=1&b=x+y", nine characters long, start goes 0, 4, 10 and the loop ends. Empty text takes
  // one pass and is skipped.
  while (start <= text.size()) {
    size_t amp = text.find('&', start);
    std::string_view pair = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    start = amp == std::string_view::npos ? text.size() + 1 : amp + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    auto value = eq == std::string_view::npos ? Expected<std::string>(std::string()) : QueryUnescape(pair.substr(eq + 1));
    if (!key || !value) {
      if (first) first = Unexpected((!key ? key.error() : value.error()).Wrap("formulate"));
      continue;
    }
    form[*key].push_back(std::move(*value));
  }
  return first;
}

const Error ErrFormTooLarge = Error::New("formulate: posted form too large");

Status ParseBodyInto(const httpd::Request& r, FormValues& form) {
  std::string ct = r.headers.Get("Content-Type");
  // Drops parameters, so "application/x-www-form-urlencoded; charset=UTF-8" passes the test below.
  // Other methods and media types return success with form unchanged.
  std::string media = ct.substr(0, ct.find(';'));
  media.erase(std::remove(media.begin(), media.end(), ' '), media.end());
  media = ToLower(media);
  if ((r.method != "POST" && r.method != "PUT" && r.method != "PATCH") ||
      (media != "application/x-www-form-urlencoded" && !media.empty())) {
    return Ok();
  }
  std::string body;
  if (!r.body_file.empty()) {
    std::ifstream in(r.body_file, std::ios::binary);
    if (!in) return Unexpected(Error::Format("formulate: cannot read the request body"));
    // One byte beyond the limit lets the size check below notice a larger file without reading it
    // whole. A body of exactly 10,485,760 bytes is accepted.
    body.resize(kMaxFormBody + 1);
    in.read(body.data(), static_cast<std::streamsize>(body.size()));
    body.resize(static_cast<size_t>(in.gcount()));
  } else {
    body = r.body;
  }
  if (body.size() > kMaxFormBody) return Unexpected(ErrFormTooLarge);
  return ParseQueryInto(body, form);
}

// With a=1 in the body and a=2 in the query, a holds 1, then 2. A malformed pair in either fails
// the whole call.
Expected<FormValues> ParseRequestForm(const httpd::Request& r) {
  FormValues form;
  ORVALO_TRY(ParseBodyInto(r, form));
  ORVALO_TRY(ParseQueryInto(r.raw_query, form));
  return form;
}

// Only a POST is decoded, though ParseBodyInto also accepts PUT and PATCH; other methods just
// render value, with passed left false.
FormulateResult Formulate(httpd::Request& r, record::Ref value, const EncoderBuilder& enc, const DecoderBuilder& dec) {
  auto store = std::make_shared<MemoryValidationStore>();
  FormulateResult res;
  if (r.method == "POST") {
    auto form = ParseRequestForm(r);
    if (!form) {
      res.status = Unexpected(form.error());
      return res;
    }
    auto d = dec(r, *form);
    d->SetValidationStore(store);
    Status s = d->Decode(value);
    res.passed = s.has_value();
    // A validation failure goes on to the encoder, which reads the messages from the shared store;
    // other decode errors end here without html.
    if (!s && !s.error().Is(ErrFormFailedValidation)) {
      res.status = s;
      return res;
    }
  }
  std::string buf;
  auto e = enc(r, buf);
  e->SetValidationStore(store);
  Status s = e->Encode(value);
  // After a successful decode passed is already true here, so callers must check status as well.
  if (!s) {
    res.status = s;
    return res;
  }
  res.html = std::move(buf);
  return res;
}

}  // namespace orvalo::formulate
