// Path matching on arbitrary paths and methods: never crashes, and every
// parameter it hands out is safe to use as a file name.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/httprouter/router.h"

using orvalo::httprouter::Router;

static Router& Routes() {
  static Router* r = [] {
    auto* rt = new Router();
    auto h = [](orvalo::httpd::ResponseWriter&, orvalo::httpd::Request&) {};
    rt->Get("/", h);
    rt->Get("/presets/{id}/export", h);
    rt->Any("/presets/edit/{id}", h);
    rt->Get("/server/{serverID}/logs", h);
    rt->Mount("/server/", h);
    rt->Get("/static/*", h);
    rt->Get("/a/{x}/{y}/c", h);
    rt->Get("/a/b/{z}", h);
    rt->Get("/server/{serverID}/result/download/{resultID}.json", h);
    return rt;
  }();
  return *r;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto nl = in.find('\n');
  std::string method = nl == std::string::npos ? "GET" : in.substr(0, nl);
  std::string path = nl == std::string::npos ? in : in.substr(nl + 1);
  auto m = Routes().Lookup(method, path);
  for (const auto& [k, v] : m.params) {
    if (k == "*") continue;
    if (v.empty() || v == "." || v == ".." || v.find_first_of(std::string("/\\\0", 3)) != std::string::npos) __builtin_trap();
  }
  return 0;
}
