#include "libs/crashreport/crashreport.h"

#include <curl/curl.h>

#include <boost/url/parse.hpp>
#include <mutex>
#include <nlohmann/json.hpp>

#include "libs/core/time.h"
#include "libs/core/uuid.h"

namespace orvalo::crashreport {

const Error ErrInvalidAddress = Error::New("crashreport: invalid address");

namespace {

std::string NewEventID() {
  std::string id = Uuid::NewV4().String();
  std::erase(id, '-');
  return id;
}

class Silent : public Client {
 public:
  std::string Capture(const Event&) override { return NewEventID(); }
};

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

class HTTPClient : public Client {
 public:
  HTTPClient(std::string address, std::string release, Duration timeout)
      : address_(std::move(address)), release_(std::move(release)), timeout_(timeout) {}

  std::string Capture(const Event& e) override {
    std::string id = NewEventID();
    nlohmann::json doc = {
        {"event_id", id},
        {"timestamp", Time::Now().UTC().RFC3339Nano()},
        {"release", release_},
        {"platform", "native"},
        {"level", "error"},
        {"message", e.message},
        {"task", e.task},
        {"stacktrace", e.stack},
    };
    std::string body = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return id;
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, address_.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.WholeMilliseconds()));
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_perform(curl);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return id;
  }

 private:
  std::string address_;
  std::string release_;
  Duration timeout_;
};

std::mutex g_mu;
std::shared_ptr<Client>& Global() {
  static std::shared_ptr<Client> c;
  return c;
}

}  // namespace

Expected<std::shared_ptr<Client>> NewClient(const std::string& address, const std::string& release,
                                            Duration timeout) {
  if (address.empty()) return std::shared_ptr<Client>(std::make_shared<Silent>());
  auto u = boost::urls::parse_absolute_uri(address);
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) {
    // The address may hold keys: it is never put into the error text.
    return Unexpected(ErrInvalidAddress);
  }
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return std::shared_ptr<Client>(std::make_shared<HTTPClient>(address, release, timeout));
}

void SetDefault(std::shared_ptr<Client> c) {
  std::lock_guard lock(g_mu);
  Global() = std::move(c);
}

std::shared_ptr<Client> Default() {
  std::lock_guard lock(g_mu);
  return Global();
}

}  // namespace orvalo::crashreport
