/*
 * Answers requests in plain text, redirects with a flash message and reads form values. Answer,
 * Fail and both ServerError overloads end in Write, which sets the headers, sends the status and
 * then the text picked by Body::Text. The flash helpers store their message before Redirect writes
 * the status, because the flash travels in a cookie header. PostedForm and QueryValue parse into a
 * FormValues, and FormValue takes the first value out of it.
 */
#include "orvalo/pages/pages.h"

#include "libs/cookiesession/cookiesession.h"
#include "libs/formulate/encoder.h"
#include "pkg/logging/logging.h"

namespace orvalo::pages {

std::string_view StatusText(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
  }
  // A status outside the table gives no phrase, so Body::Reason() with 302 writes an empty body.
  return "";
}

Body Body::Line(std::optional<std::string_view> text) {
  Body b;
  if (text) b.text_ = std::string(*text);
  b.line_ = true;
  return b;
}

Body Body::Reason() {
  Body b;
  b.reason_ = true;
  return b;
}

std::string Body::Text(int status, std::string_view message) const {
  // The reason phrase wins over a text, and a text wins over the message. For 500 and "Could not
  // save", Reason() gives "Internal Server Error", Body("short") gives "short" and Body() gives
  // the message. An empty text still counts as a text and keeps the message out.
  std::string out = reason_ ? std::string(StatusText(status)) : text_ ? *text_ : std::string(message);
  if (line_) out += '\n';
  return out;
}

namespace {

void Write(httpd::ResponseWriter& w, int status, const Body& body, std::string_view message) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  if (body.line()) w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(body.Text(status, message));
}

}  // namespace

// The message is empty here, so a default Body() answers with nothing at all.
void Answer(httpd::ResponseWriter& w, int status, const Body& body) { Write(w, status, body, ""); }

void ServerError(httpd::ResponseWriter& w, httpd::Request&, const Error& err, std::string_view message,
                 const Body& body) {
  logging::WithError(err).Errorf("{}", message);
  Write(w, 500, body, message);
}

void ServerError(httpd::ResponseWriter& w, httpd::Request&, std::string_view message, const Body& body) {
  logging::Errorf("{}", message);
  Write(w, 500, body, message);
}

// With the default body the message stays in the log; a caller passing Body() sends it to the
// client as well.
void Fail(httpd::ResponseWriter& w, httpd::Request&, int status, const Error& err, std::string_view message,
          const Body& body) {
  logging::WithError(err).Errorf("{}", message);
  Write(w, status, body, message);
}

void BadRequest(httpd::ResponseWriter& w, httpd::Request&) { Answer(w, 400); }

void Forbidden(httpd::ResponseWriter& w, httpd::Request&) { Answer(w, 403); }

void NotFound(httpd::ResponseWriter& w, httpd::Request&) { Answer(w, 404, "404 page not found"); }

void Redirect(httpd::ResponseWriter& w, std::string_view to, int status) {
  w.Header().Set("Location", std::string(to));
  w.WriteHeader(status);
}

void RedirectWithFlash(httpd::ResponseWriter& w, httpd::Request& r, std::string_view to, std::string_view flash,
                       int status) {
  cookiesession::AddFlash(w, r, std::string(flash));
  Redirect(w, to, status);
}

void RedirectWithError(httpd::ResponseWriter& w, httpd::Request& r, std::string_view to, std::string_view flash,
                       int status) {
  cookiesession::AddErrorFlash(w, r, std::string(flash));
  Redirect(w, to, status);
}

void ErrorFlash(httpd::ResponseWriter& w, httpd::Request& r, const Error& err, std::string_view message,
                std::string_view flash) {
  logging::WithError(err).Errorf("{}", message);
  cookiesession::AddErrorFlash(w, r, std::string(flash));
}

formulate::FormValues PostedForm(const httpd::Request& r) {
  formulate::FormValues form;
  // The parse result is dropped on purpose: pairs that could be read stay in the form beside a
  // malformed one.
  if (r.method == "POST") (void)formulate::ParseBodyInto(r, form);
  return form;
}

std::string FormValue(const formulate::FormValues& form, std::string_view name) {
  auto it = form.find(std::string(name));
  // A name without values is treated as absent, since front() on an empty list is undefined.
  // Callers cannot tell an absent field from an empty one.
  return it == form.end() || it->second.empty() ? std::string() : it->second.front();
}

std::string QueryValue(const httpd::Request& r, std::string_view name) {
  formulate::FormValues query;
  (void)formulate::ParseQueryInto(r.raw_query, query);
  return FormValue(query, name);
}

}  // namespace orvalo::pages
