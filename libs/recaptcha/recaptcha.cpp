/*
 * Posts the secret and the token as a URL-encoded form and turns the JSON reply into a Status.
 * Each check must pass before the next one runs, so Ok needs status 200 and a JSON object whose
 * success is the boolean true.
 */
#include "libs/recaptcha/recaptcha.h"

#include <nlohmann/json.hpp>

namespace orvalo::recaptcha {

const Error ErrNotConfirmed = Error::New("recaptcha: the service did not confirm the answer");
const Error ErrBadReply = Error::New("recaptcha: unreadable reply from the service");

Verifier::Verifier(std::string secret_key, std::shared_ptr<httpclient::HttpClient> client, Options options)
    : secret_(std::move(secret_key)),
      client_(client ? std::move(client) : httpclient::NewClient()),
      options_(std::move(options)) {}

Status Verifier::Verify(const Context& ctx, std::string_view token) const {
  httpclient::Form form{{"secret", secret_}, {"response", std::string(token)}};
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.verify_url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form.Encode();
  req.timeout = options_.timeout;
  req.max_response_bytes = 64 * 1024;
  auto res = client_->Do(ctx, req);
  if (!res) return Unexpected(res.error());
  if (res->status != 200) return Unexpected(ErrBadReply.Wrapf("status {}", res->status));
  // With exceptions off, malformed text comes back as a discarded value, which the next test turns
  // into ErrBadReply.
  auto doc = nlohmann::json::parse(res->body, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return Unexpected(ErrBadReply);
  auto it = doc.find("success");
  // The string "true" or the number 1 is no boolean, so it ends here and not as a confirmation.
  if (it == doc.end() || !it->is_boolean()) return Unexpected(ErrBadReply.Wrap("no success field"));
  if (!it->get<bool>()) return Unexpected(ErrNotConfirmed);
  return Ok();
}

}  // namespace orvalo::recaptcha
