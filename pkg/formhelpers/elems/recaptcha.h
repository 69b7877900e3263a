#pragma once
// The reCAPTCHA box of a form. The holder makes it with the site key before the
// form is built or decoded; the key comes from the configuration, which this
// package does not read (it would depend on the manager).

#include <string>

#include "libs/formulate/encoder.h"

namespace orvalo::formhelpers::elems {

// The fixed name under which the service's script posts the response token.
inline constexpr std::string_view kRecaptchaResponseName = "g-recaptcha-response";

struct Recaptcha : formulate::CustomEncoder, formulate::CustomDecoder {
  std::string SiteKey;  // the public key the box is drawn with
  std::string Token;    // the browser's response, verified by the "recaptcha" validator

  Recaptcha() = default;
  explicit Recaptcha(std::string site_key) : SiteKey(std::move(site_key)) {}
  bool operator==(const Recaptcha& o) const { return SiteKey == o.SiteKey && Token == o.Token; }

  // A "g-recaptcha" div with data-sitekey, given to the CheckboxField hook.
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  // Token = the first "g-recaptcha-response" value (left in the form), or empty.
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
// Neither the key nor a token is ever stored.
ORVALO_RECORD_EXTERN(Recaptcha, ORVALO_FIELD(SiteKey).NotStored(), ORVALO_FIELD(Token).NotStored());
ORVALO_FORM_ELEMENT(Recaptcha);

}  // namespace orvalo::formhelpers::elems
