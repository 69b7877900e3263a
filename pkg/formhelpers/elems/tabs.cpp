/*
 * Draws several records as one tabbed block and reads them back from one form. Building encodes
 * each record to markup first, then puts the pieces into the template; decoding walks the tabs in
 * order. Both directions use TabKey() as the name prefix, so a tab's key must stay the same
 * between them and differ from the other tabs' keys, or equal field names would collide.
 */
#include "pkg/formhelpers/elems/tabs.h"

#include <memory>

#include "libs/formulate/store.h"
#include "libs/htmlutil/htmlutil.h"
#include "pkg/formhelpers/elems/render.h"

namespace orvalo::formhelpers::elems {

namespace {

// The tab at index 0 starts as the open one, in the header list and in the panes; both loops run
// over the same list, so they agree.
constexpr std::string_view kTabsTemplate = R"(<div class="tabs tabs-dynamic">
  <ul class="nav nav-tabs" role="tablist">
    {{- range $i, $tab := .Tabs }}
    <li class="nav-item">
      <a class="nav-link{{ if eq $i 0 }} active{{ end }} {{ $tab.Key }}-tab" href="#" role="tab" aria-controls="{{ $tab.Key }}-tab"{{ if eq $i 0 }} aria-selected="true"{{ end }}>{{ $tab.Label }}</a>
    </li>
    {{- end }}
  </ul>
  <div class="tab-content">
    {{- range $i, $tab := .Tabs }}
    <div class="tab-pane fade{{ if eq $i 0 }} show active{{ end }} pt-5" role="tabpanel" aria-labelledby="{{ $tab.Key }}-tab">{{ $tab.HTML }}</div>
    {{- end }}
  </div>
</div>
)";

// Only HTML is marked to go in unescaped, as it is already markup and escaping would show its tags
// as text.
views::Value ToValue(const TabTemplateVars& vars) {
  views::List tabs;
  for (const auto* t : vars.Tabs) {
    tabs.push_back(views::Dict(
        {{"Key", t->Key}, {"Label", t->Label}, {"HTML", views::Value::Trusted(views::Trust::kHTML, t->HTML)}}));
  }
  return views::Dict({{"Tabs", views::Value(std::move(tabs))}});
}

}  // namespace

Status BuildTabFormElement(formulate::Node* parent, formulate::Decorator& decorator, const std::vector<Tab*>& tabs) {
  static const auto set = detail::ParseTemplate("tabs", kTabsTemplate);
  if (!set) return Unexpected(set.error());
  // The caller owns the decorator; the encoders only borrow it.
  std::shared_ptr<formulate::Decorator> borrowed(std::shared_ptr<formulate::Decorator>(), &decorator);
  std::vector<TabTemplateVarsTabDetails> details;
  details.reserve(tabs.size());
  for (Tab* tab : tabs) {
    std::string html;
    formulate::HTMLEncoder enc(html, nullptr, borrowed);
    enc.SetElementNamePrefix(tab->TabKey());
    ORVALO_TRY(enc.Encode(tab->TabValue()));
    details.push_back({tab->TabKey(), tab->TabLabel(), std::move(html)});
  }
  TabTemplateVars vars;
  // vars holds pointers into details, so they are taken once that vector is full, and details must
  // outlive the rendering.
  for (const auto& d : details) vars.Tabs.push_back(&d);
  formulate::Node* div = parent->NewElement("div");
  ORVALO_TRY(htmlutil::RenderTemplateToNode(*set, "tabs", ToValue(vars), div));
  parent->AppendChild(div);
  return Ok();
}

Status DecodeTabFormValues(formulate::FormValues& form, const std::vector<Tab*>& tabs) {
  formulate::HTTPDecoder dec(form);
  dec.SetValidationStore(std::make_shared<formulate::MemoryValidationStore>());
  dec.SetValueOnValidationError(false);
  for (Tab* tab : tabs) {
    dec.SetElementNamePrefix(tab->TabKey());
    // Records are filled in place, so an error in the second tab leaves the first one already
    // decoded.
    ORVALO_TRY(dec.Decode(tab->TabValue()));
  }
  return Ok();
}

}  // namespace orvalo::formhelpers::elems
