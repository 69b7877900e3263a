/*
 * Turns a failed start-up step into a plain-text page, prints it and serves it over HTTP.
 * ServeHTTPWithError drives the path: String builds the text for the console, and AsHandler yields
 * a handler whose ServeHTTP builds it again per request. The page needs just the cause, the error
 * and the help links, so no store or loaded configuration is involved.
 */
#include "orvalo/app/banner.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pkg/logging/logging.h"

namespace orvalo {
namespace {

// Where administrators find help; shown on the banner.
constexpr std::pair<std::string_view, std::string_view> kHelpLinks[] = {
    {"Wiki:", "https://orvalo.example.org/wiki"},
    {"Email:", "support@orvalo.example.org"},
    {"Discord:", "https://orvalo.example.org/chat"},
    {"Forum:", "https://orvalo.example.org/forum"},
};

}  // namespace

std::string FallbackBannerAddress() {
  const char* address = std::getenv("ORVALO_TEST_BANNER_ADDRESS");
  // An empty value counts as unset; the null test must come first because getenv gives null for a
  // missing variable.
  return address && *address ? address : kFallbackBannerAddress;
}

std::string HTTPErrorHandler::String() const {
  const std::string rule(25, '-');
  std::string out;
  auto line = [&](std::string_view s) {
    out += s;
    out += '\n';
  };
  line("!!! An Error Occurred !!!");
  line(rule);
  line("");
  line("Failed to initialise gridwarden. ");
  line("");
  line("Your configuration file is probably incorrect, or you haven't followed the instructions in the README "
       "properly. ");
  line("Please carefully check that your options are set correctly.");
  line("");
  line("      Error Details");
  line(rule);
  line("");
  line(fmt::format("Error Description: {}", Cause));
  line(fmt::format("Error Type: {}", Error ? Error.Message() : std::string("<nil>")));
  line("");
  line(rule);
  line("");
  line("You can find help and support using the links below. If you are using Email, Discord or the Forum, please "
       "copy the ");
  line("error message that you see above and describe your issue so we can assist.");
  line("");
  // Labels are padded to nine columns after a four-space indent, so links start at offset 13:
  // "Wiki:" gets four spaces, "Discord:" one.
  for (const auto& [label, link] : kHelpLinks) line(fmt::format("    {:<9}{}", label, link));
  line("");
  line("- The Halvorn Servers Team");
  return out;
}

void HTTPErrorHandler::ServeHTTP(httpd::ResponseWriter& w, httpd::Request&) const {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Write(String());
}

httpd::Handler HTTPErrorHandler::AsHandler() const {
  // The closure owns a copy, so the handler stays valid after this object is gone.
  HTTPErrorHandler copy = *this;
  return [copy](httpd::ResponseWriter& w, httpd::Request& r) { copy.ServeHTTP(w, r); };
}

void ServeHTTPWithError(const std::string& address, const std::string& cause, const Error& err,
                        const std::function<void(httpd::Server&)>& on_listening,
                        const std::function<void(httpd::Server&)>& on_done) {
  HTTPErrorHandler banner{cause, err};
  std::string text = banner.String();
  // Printed and flushed before listening, so the message is out even when the port is held.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);

  httpd::Server server(banner.AsHandler());
  if (!server.Listen(address)) return;
  if (on_listening) on_listening(server);
  auto served = server.Serve();
  // Runs whether or not serving failed, and before Fatalf ends the program. The server is a local,
  // so a callback that kept a reference must drop it here.
  if (on_done) on_done(server);
  if (!served) logging::WithError(served.error()).Fatalf("Could not serve the error page");
}

}  // namespace orvalo
