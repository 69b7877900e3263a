/*
 * Answers OpenID check requests on loopback from a record of what was handed out. Assert builds a
 * reply and stores a copy under its nonce; Serve finds that copy when the check comes in and
 * compares the two field by field. A body set by AnswerWith takes the place of that comparison.
 * The mutex guards this shared record, while the request counter is atomic and read without it.
 */
#include "libs/steam/fake_provider.h"

namespace orvalo::steam::testing {

using httpclient::Form;

// The handler uses this object's members, so they must exist before a request can arrive; server_
// is declared last and is therefore built last.
FakeProvider::FakeProvider() : server_([this](httpd::ResponseWriter& w, httpd::Request& r) { Serve(w, r); }) {}

Provider FakeProvider::Config() const {
  Provider p;
  p.login_endpoint = Endpoint();
  p.client = httpclient::NewClient();
  p.timeout = Duration::Seconds(5);
  return p;
}

Form FakeProvider::Assert(const std::string& return_to, const std::string& steam_id,
                          const std::string& signed_fields) {
  std::lock_guard lock(mu_);
  std::string nonce = "2024-05-01T20:00:00Z" + std::to_string(++issued_);
  std::string claimed = "https://steamcommunity.com/openid/id/" + steam_id;
  Form f{
      {"openid.ns", "http://specs.openid.net/auth/2.0"},
      {"openid.mode", "id_res"},
      {"openid.op_endpoint", Endpoint()},
      {"openid.claimed_id", claimed},
      {"openid.identity", claimed},
      {"openid.return_to", return_to},
      {"openid.response_nonce", nonce},
      {"openid.assoc_handle", "1234567890"},
      {"openid.signed", signed_fields},
      {"openid.sig", "sig-" + nonce},
  };
  // Kept as issued: changes a test makes to the returned form do not reach this copy.
  issued_forms_[nonce] = f;
  return f;
}

void FakeProvider::AnswerWith(std::string body) {
  std::lock_guard lock(mu_);
  canned_ = std::move(body);
}

Form FakeProvider::LastCheck() {
  std::lock_guard lock(mu_);
  return last_check_;
}

void FakeProvider::Serve(httpd::ResponseWriter& w, httpd::Request& r) {
  // Counted before the request is judged, so malformed ones count too.
  ++checks_;
  Form check = httpclient::ParseForm(r.body);
  std::lock_guard lock(mu_);
  last_check_ = check;
  if (canned_) {
    w.Write(*canned_);
    return;
  }
  if (r.method != "POST" || check.Get("openid.mode") != "check_authentication") {
    w.WriteHeader(400);
    w.Write("ns:http://specs.openid.net/auth/2.0\nerror:bad request\n");
    return;
  }
  bool valid = false;
  auto it = issued_forms_.find(check.Get("openid.response_nonce"));
  if (it != issued_forms_.end() && check.Get("openid.sig") == it->second.Get("openid.sig")) {
    valid = check.Get("openid.signed") == it->second.Get("openid.signed");
    std::string list = it->second.Get("openid.signed");
    // For "signed,op_endpoint" the first name ends at the comma at 6 and the next starts at 7.
    // With no further comma, substr takes the rest and the loop breaks.
    for (size_t start = 0; valid && start <= list.size();) {
      size_t comma = list.find(',', start);
      std::string name = "openid." + list.substr(start, comma - start);
      valid = check.Get(name) == it->second.Get(name);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    if (valid) issued_forms_.erase(it);  // one use: a replay is refused
  }
  w.Write(std::string("ns:http://specs.openid.net/auth/2.0\nis_valid:") + (valid ? "true" : "false") + "\n");
}

}  // namespace orvalo::steam::testing
