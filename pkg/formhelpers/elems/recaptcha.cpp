/*
 * Draws the box the service's script fills in and copies the posted response into Token, without
 * checking it here.
 */
#include "pkg/formhelpers/elems/recaptcha.h"

namespace orvalo::formhelpers::elems {

Status Recaptcha::BuildFormElement(std::string_view, formulate::Node* parent, const formulate::StructField& field,
                                   formulate::Decorator& decorator) {
  formulate::Node* n = parent->NewElement("div", {{"", "class", "g-recaptcha"}, {"", "data-sitekey", SiteKey}});
  decorator.CheckboxField(n, field);
  parent->AppendChild(n);
  return Ok();
}

Expected<bool> Recaptcha::DecodeFormValue(formulate::FormValues& form, std::string_view,
                                          const std::vector<std::string>&) {
  auto it = form.find(std::string(kRecaptchaResponseName));
  // A name that is missing or has no values gives an empty Token and still returns true, so the
  // lack of a response is not a decoding error.
  Token = it == form.end() || it->second.empty() ? std::string() : it->second.front();
  return true;
}

ORVALO_RECORD_DEFINE(Recaptcha);

}  // namespace orvalo::formhelpers::elems
