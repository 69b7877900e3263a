#pragma once
// The pages' kit: every answer of a handler besides a rendered page. A failure
// is logged and answered in one call; a redirect carries its flash; a posted form
// is read one way.
//
//   auto opts = deps_.store->LoadManagerOptions();
//   if (!opts) return pages::ServerError(w, r, opts.error(), "Could not load manager options");
//   ...
//   pages::RedirectWithFlash(w, r, "/manager-options", "Manager options successfully saved!");

#include <optional>
#include <string>
#include <string_view>

#include "libs/core/error.h"
#include "libs/formulate/field.h"
#include "libs/httpd/http.h"

namespace orvalo::pages {

// "Bad Request", "Forbidden", "Not Found", "Internal Server Error", ...; empty when unknown.
std::string_view StatusText(int status);

// The body of a plain-text error answer: a short text as it is, or the same with
// a line end and not to be sniffed (the router's own error form). Without a text
// of its own it answers the logged message (ServerError) or the reason phrase.
class Body {
 public:
  Body() = default;
  // The text as it is.
  Body(std::string_view text) : text_(std::string(text)) {}
  Body(const char* text) : text_(std::string(text)) {}
  Body(const std::string& text) : text_(text) {}

  // With a line end, not sniffed.
  static Body Line(std::optional<std::string_view> text = std::nullopt);
  // The status's reason phrase, as it is.
  static Body Reason();

  // What is written for status after logging message.
  std::string Text(int status, std::string_view message) const;
  bool line() const { return line_; }

 private:
  std::optional<std::string> text_;
  bool line_ = false;
  bool reason_ = false;
};

// text/plain; charset=utf-8 with the status and body.
void Answer(httpd::ResponseWriter& w, int status, const Body& body = Body::Reason());

// Logs message at error level with err as the field "error", then answers 500:
// the message itself unless body says otherwise.
void ServerError(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message,
                 const Body& body = Body());
// The same for a failure without an error value: only the message is logged.
void ServerError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view message, const Body& body = Body());
// Logs message at error level with err as the field "error", then answers
// status, with its reason phrase unless body says otherwise.
void Fail(httpd::ResponseWriter& w, httpd::Request& r, int status, const Error& err, std::string_view message,
          const Body& body = Body::Reason());

// 400 "Bad Request", 403 "Forbidden" as plain text, nothing logged.
void BadRequest(httpd::ResponseWriter& w, httpd::Request& r);
void Forbidden(httpd::ResponseWriter& w, httpd::Request& r);
// 404 "404 page not found".
void NotFound(httpd::ResponseWriter& w, httpd::Request& r);

// A redirect to `to` with no body; 302 unless told otherwise.
void Redirect(httpd::ResponseWriter& w, std::string_view to, int status = 302);
// The same after an "info" or an "error" flash for the next page.
void RedirectWithFlash(httpd::ResponseWriter& w, httpd::Request& r, std::string_view to, std::string_view flash,
                       int status = 302);
void RedirectWithError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view to, std::string_view flash,
                       int status = 302);
// Logs message at error level with err as the field "error" and adds an "error"
// flash; the caller then redirects or shows its page again.
void ErrorFlash(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message,
                std::string_view flash);

// The posted form of a POST (the urlencoded body, never the query); empty for
// other methods. A malformed pair is left out.
formulate::FormValues PostedForm(const httpd::Request& r);
// The first value of name; empty when absent.
std::string FormValue(const formulate::FormValues& form, std::string_view name);
// The first value of name in the URL query; empty when absent.
std::string QueryValue(const httpd::Request& r, std::string_view name);

}  // namespace orvalo::pages
