/*
 * Writes short answers in one fixed order: headers, then the status, then the body if there is
 * one, because headers set after WriteHeader no longer reach the client.
 */
#include "orvalo/responses.h"

namespace orvalo {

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
  // An unlisted status, such as 418, gets no text, so PlainStatus sends it with an empty body.
  return "";
}

void PlainStatus(httpd::ResponseWriter& w, int status) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(StatusText(status));
}

void PlainText(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(text);
}

void PlainError(httpd::ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  // The copy is needed to append the line end, as a string_view cannot grow.
  w.Write(std::string(text) + "\n");
}

void Redirect(httpd::ResponseWriter& w, std::string_view to, int status) {
  w.Header().Set("Location", std::string(to));
  w.WriteHeader(status);
}

}  // namespace orvalo
