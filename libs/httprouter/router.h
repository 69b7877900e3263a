#pragma once
// The program's router: path parameters ("{name}" as a whole segment, or
// "{name}.json" followed by literal text), catch-alls ("*" as the last segment),
// groups with their own middleware, sub-routers and mounted handlers. Per
// segment, a static segment wins over a parameter with literal text, that over a
// plain parameter, and a parameter over a catch-all or mount. Matching backtracks, so "/server/{id}/x"
// still wins over a "/server/" mount for that path.

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/httpd/http.h"

namespace orvalo::httprouter {

using httpd::Handler;
using httpd::Middleware;
using httpd::Request;
using httpd::ResponseWriter;

struct RouteOptions {
  // A GET (or any-method) route that changes state: guarded against cross-site
  // requests by the check that the cross-origin middleware puts in the context.
  bool state_changing = false;
};

// Called for a marked route before its handler; false when it wrote a refusal.
using StateChangeGuard = std::function<bool(ResponseWriter&, Request&)>;
extern const ContextKey<StateChangeGuard> kStateChangeGuardKey;

class Router {
 public:
  Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around everything this router serves, 404 and 405 included.
  // Call before the router first serves.
  void Use(Middleware m);

  // A group of routes that share this router's tree, with extra middleware.
  Router& With(std::vector<Middleware> mws);
  Router& Group(const std::function<void(Router&)>& fn, std::vector<Middleware> mws = {});

  // method "" (or Any) matches every method.
  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void Get(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("GET", pattern, std::move(h), opts); }
  void Post(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("POST", pattern, std::move(h), opts); }
  void Any(std::string_view pattern, Handler h, RouteOptions opts = {}) { Handle("", pattern, std::move(h), opts); }

  // Serves prefix and everything below it with h, which sees Request::route_path
  // as the rest ("/" and below). A trailing "/" on prefix is ignored.
  void Mount(std::string_view prefix, Handler h);
  // A sub-router mounted at prefix.
  Router& Route(std::string_view prefix, const std::function<void(Router&)>& fn);

  void NotFound(Handler h);
  void MethodNotAllowed(Handler h);

  void ServeHTTP(ResponseWriter& w, Request& r);
  // This router as a handler; the router must outlive it.
  Handler AsHandler();

  // The match of path against the routes, for tests and fuzzing: the pattern and
  // parameters, or an empty pattern. method_allowed is false for a 405.
  struct Match {
    std::string pattern;
    std::map<std::string, std::string> params;
    bool method_allowed = false;
  };
  Match Lookup(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  struct Entry;
  struct Shared;
  Router(std::shared_ptr<Shared> shared, std::vector<Middleware> inline_mws);
  void Dispatch(ResponseWriter& w, Request& r);
  const Entry* Find(std::string_view method, std::string_view path, std::map<std::string, std::string>& params,
                    bool& found_path, std::string& rest, std::string& allow) const;
  Handler Wrap(Handler h) const;

  std::shared_ptr<Shared> shared_;
  std::vector<Middleware> inline_;  // of this group
  std::deque<std::unique_ptr<Router>> groups_;
};

// 404 "404 page not found" as plain text.
void NotFoundHandler(ResponseWriter& w, Request& r);

}  // namespace orvalo::httprouter
