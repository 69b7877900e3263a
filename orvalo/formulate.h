#pragma once
// Every page form of the manager is built and read here: the program's decorator,
// its show conditions and, on decoders, all of its validators. Formulate serves
// forms that post back to their own page; EncodeFormData and DecodeFormData serve
// forms whose post is handled elsewhere and that are shown again after a redirect.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "libs/formulate/decoder.h"
#include "libs/formulate/encoder.h"
#include "libs/formulate/store.h"
#include "libs/httpd/http.h"
#include "libs/record/record.h"
#include "pkg/formhelpers/decorator.h"

namespace orvalo {

// Set (to true) by the first-run intro on its form's request: only fields
// tagged intro:"true" (and the sections holding them) are shown.
extern const ContextKey<bool> formulateIntroContextKey;

// Session holding a rejected post's messages: this plus the form name, without
// the cookie name prefix.
inline constexpr std::string_view kFormErrorsSessionPrefix = "orvalo-form-errors-";

// The caller's own show conditions, added after the program's.
using ExtraShowConditions = std::map<std::string, formulate::ShowConditionFunc>;

struct FormulateOutput {
  std::string html;
  bool passed = false;  // a POST that decoded and validated
  std::shared_ptr<formhelpers::CustomDecorator> decorator;  // ScrollspyLinks for the side-bar
};

struct EncodeFormDataOutput {
  std::string html;
  std::shared_ptr<formhelpers::CustomDecorator> decorator;
};

// On a POST decodes and validates into value (a failed validation only clears
// passed), then encodes value with the messages. Errors: an unparsable form, a
// decoding error other than a failed validation, an encoding error.
Expected<FormulateOutput> Formulate(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value,
                                    const ExtraShowConditions& extra = {});

// Encodes value, or, once after a failed DecodeFormData of the same form name,
// the values and messages that were posted.
Expected<EncodeFormDataOutput> EncodeFormData(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value,
                                              std::string_view form_name, std::string_view prefix = "",
                                              const ExtraShowConditions& extra = {});

// Decodes the posted form into value. A failed validation returns
// formulate::ErrFormFailedValidation after keeping the post in the form's session
// for the next EncodeFormData; the caller then redirects back to the editor.
Status DecodeFormData(httpd::Request& r, httpd::ResponseWriter& w, record::Ref value, std::string_view form_name,
                      std::string_view prefix = "", const ExtraShowConditions& extra = {});

// The session validation store of a form name.
std::shared_ptr<formulate::ValidationStore> buildSessionValidationStore(std::string_view form_name,
                                                                        httpd::Request& r,
                                                                        httpd::ResponseWriter& w);

// Adds the program's show conditions to an encoder or a decoder.
void addShowConditions(formulate::ShowConditions& target, const httpd::Request& r);

formulate::EncoderBuilder buildFormulateEncoderWithDecorator(std::shared_ptr<formhelpers::CustomDecorator> decorator,
                                                             ExtraShowConditions extra = {});
formulate::DecoderBuilder buildFormulateDecoder(ExtraShowConditions extra = {});

}  // namespace orvalo
