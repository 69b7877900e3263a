#pragma once
// The pages' common answers: redirects and plain-text errors.

#include <string_view>

#include "libs/httpd/http.h"

namespace orvalo {

// "Bad Request", "Forbidden", "Not Found", "Internal Server Error", ...; empty when unknown.
std::string_view StatusText(int status);

// A text/plain answer with the status and its reason phrase as the body.
void PlainStatus(httpd::ResponseWriter& w, int status);

// A text/plain answer with the status and text as the body, as it is.
void PlainText(httpd::ResponseWriter& w, int status, std::string_view text);

// A plain error: text/plain, not sniffed, the text and a line end.
void PlainError(httpd::ResponseWriter& w, int status, std::string_view text);

// A redirect to `to` with no body; 302 unless told otherwise.
void Redirect(httpd::ResponseWriter& w, std::string_view to, int status = 302);

}  // namespace orvalo
