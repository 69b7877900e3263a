#pragma once
// Plain error answers of the pages: the status and its standard reason phrase.

#include <string_view>

#include "libs/httpd/http.h"

namespace orvalo {

// "Bad Request", "Forbidden", "Not Found", "Internal Server Error", ...; empty when unknown.
std::string_view StatusText(int status);

// A text/plain answer with the status and its reason phrase as the body.
void PlainStatus(httpd::ResponseWriter& w, int status);

}  // namespace orvalo
