/*
 * Keeps routes in a tree keyed by path segment and serves a request with the entry the tree search
 * picks. Handle and Mount follow a pattern down the tree, creating nodes as needed, and leave an
 * entry at its last node; Walk later takes a request's segments through the same tree and backs
 * out of branches that fail. A router and its groups share one Shared, so their routes live in one
 * tree, while Route builds a router with its own. The first ServeHTTP fixes the middleware chain,
 * so Use has to come before it.
 */
#include "libs/httprouter/router.h"

#include <map>
#include <mutex>
#include <stdexcept>

#include "libs/core/strings.h"

namespace orvalo::httprouter {

const ContextKey<StateChangeGuard> kStateChangeGuardKey{"httprouter.state-change-guard"};

namespace {

// Percent-decodes once; a malformed escape is kept as it stands.
std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// A parameter that could step out of a folder or end a name early.
bool UnsafeParam(std::string_view v) {
  // The explicit length keeps the NUL in the set; a view of the bare literal would end before it.
  // Walk passes decoded text, so "a%2Fb" arrives as "a/b".
  return v == "." || v == ".." || v.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Only the leading slash is dropped, so a trailing one leaves an empty last segment: "/presets/"
// gives "presets" and "", which the pattern "/presets" does not match.
std::vector<std::string_view> Segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return Split(path, '/');
}

bool IsParam(std::string_view seg) { return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}'; }

// "{name}.json": a parameter followed by literal text; the text, or empty.
std::string_view ParamSuffix(std::string_view seg) {
  if (seg.size() < 3 || seg.front() != '{' || seg.back() == '}') return {};
  auto close = seg.find('}');
  if (close == std::string_view::npos || close < 2) return {};
  std::string_view suffix = seg.substr(close + 1);
  if (suffix.find_first_of("{}") != std::string_view::npos) return {};
  return suffix;
}

}  // namespace

struct Router::Entry {
  std::string pattern;
  Handler handler;
  // In path order. The names belong to the route because "/a/{x}/c" and "/a/{y}/d" share one
  // parameter node; Find pairs names and values by position.
  std::vector<std::string> param_names;
  bool state_changing = false;
  bool mount = false;
};

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> suffixed;  // by the text after the parameter
  std::map<std::string, std::unique_ptr<Entry>> endpoints;  // by method, "" for any
  // A mount is stored under "", the same slot as an any-method "*" route at this node, so the
  // later registration replaces the earlier one.
  std::map<std::string, std::unique_ptr<Entry>> catchall;   // "*" or a mount
};

struct Router::Shared {
  Node root;
  std::vector<Middleware> mws;
  Handler not_found = NotFoundHandler;
  Handler method_not_allowed;
  std::once_flag composed_once;
  Handler composed;
  bool serving = false;
};

Router::Router() : shared_(std::make_shared<Shared>()) {}

Router::Router(std::shared_ptr<Shared> shared, std::vector<Middleware> inline_mws)
    : shared_(std::move(shared)), inline_(std::move(inline_mws)) {}

void Router::Use(Middleware m) {
  if (shared_->serving) throw std::logic_error("httprouter: Use after the router began serving");
  // The list in Shared wraps the whole tree, so middleware added through a group would also run
  // for routes outside it.
  if (!inline_.empty()) throw std::logic_error("httprouter: Use on a group; pass the middleware to With");
  shared_->mws.push_back(std::move(m));
}

Router& Router::With(std::vector<Middleware> mws) {
  auto all = inline_;
  for (auto& m : mws) all.push_back(std::move(m));
  groups_.push_back(std::unique_ptr<Router>(new Router(shared_, std::move(all))));
  return *groups_.back();
}

Router& Router::Group(const std::function<void(Router&)>& fn, std::vector<Middleware> mws) {
  Router& g = With(std::move(mws));
  fn(g);
  return g;
}

Handler Router::Wrap(Handler h) const {
  // Wrapping from last to first makes the first in the list the outermost: {a, b} gives a(b(h)).
  for (auto it = inline_.rbegin(); it != inline_.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void Router::Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts) {
  if (pattern.empty() || pattern.front() != '/') throw std::invalid_argument("httprouter: pattern must begin with '/'");
  auto route = std::make_unique<Entry>();
  route->pattern = std::string(pattern);
  route->handler = Wrap(std::move(h));
  route->state_changing = opts.state_changing;
  Node* node = &shared_->root;
  auto segs = Segments(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    auto seg = segs[i];
    if (seg == "*") {
      if (i + 1 != segs.size()) throw std::invalid_argument("httprouter: '*' must be the last segment");
      node->catchall[std::string(method)] = std::move(route);
      return;
    }
    if (IsParam(seg)) {
      if (!node->param) node->param = std::make_unique<Node>();
      route->param_names.emplace_back(seg.substr(1, seg.size() - 2));
      node = node->param.get();
    } else if (auto suffix = ParamSuffix(seg); !suffix.empty()) {
      auto& child = node->suffixed[std::string(suffix)];
      if (!child) child = std::make_unique<Node>();
      // For "{id}.json" the length is 9 - 5 - 2 = 2, which leaves "id".
      route->param_names.emplace_back(seg.substr(1, seg.size() - suffix.size() - 2));
      node = child.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  node->endpoints[std::string(method)] = std::move(route);
}

void Router::Mount(std::string_view prefix, Handler h) {
  std::string p(prefix);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto route = std::make_unique<Entry>();
  route->pattern = p == "/" ? "/*" : p + "/*";
  route->handler = Wrap(std::move(h));
  route->mount = true;
  Node* node = &shared_->root;
  if (p != "/") {
    for (auto seg : Segments(p)) {
      if (IsParam(seg)) {
        if (!node->param) node->param = std::make_unique<Node>();
        route->param_names.emplace_back(seg.substr(1, seg.size() - 2));
        node = node->param.get();
      } else {
        auto it = node->statics.find(seg);
        if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
        node = it->second.get();
      }
    }
  }
  node->catchall[""] = std::move(route);
}

Router& Router::Route(std::string_view prefix, const std::function<void(Router&)>& fn) {
  // The sub-router is kept in groups_ because the handler from AsHandler holds only a bare pointer
  // to it.
  groups_.push_back(std::make_unique<Router>());
  Router& sub = *groups_.back();
  fn(sub);
  Mount(prefix, sub.AsHandler());
  return sub;
}

void Router::NotFound(Handler h) { shared_->not_found = std::move(h); }
void Router::MethodNotAllowed(Handler h) { shared_->method_not_allowed = std::move(h); }

namespace {

struct Search {
  std::string_view method;
  const std::vector<std::string_view>* segs;
  std::vector<std::string> values;
  bool found_path = false;
  std::string allow;
  std::string rest;

  template <class RouteT>
  const RouteT* Pick(const std::map<std::string, std::unique_ptr<RouteT>>& routes) {
    // A node that is just a step towards longer routes has no entries; returning before found_path
    // is set keeps it a 404, not a 405.
    if (routes.empty()) return nullptr;
    auto it = routes.find(std::string(method));
    // The any-method entry comes before the fallback, so HEAD uses the GET entry only where
    // neither HEAD nor "" is registered.
    if (it == routes.end()) it = routes.find("");
    if (it == routes.end() && method == "HEAD") it = routes.find("GET");
    if (it != routes.end()) return it->second.get();
    if (!found_path) {
      found_path = true;
      for (const auto& [m, r] : routes) allow += (allow.empty() ? "" : ", ") + m;
    }
    return nullptr;
  }
};

}  // namespace

template <class NodeT, class RouteT>
static const RouteT* Walk(const NodeT* node, size_t i, Search& s) {
  const auto& segs = *s.segs;
  if (i == segs.size()) {
    if (auto* r = s.Pick(node->endpoints)) return r;
    auto it = node->catchall.find("");
    if (it != node->catchall.end() && it->second->mount) {
      s.rest = "/";
      return it->second.get();
    }
    return nullptr;
  }
  // Decoding after the split means "%2F" never creates a segment, and static segments are compared
  // with the decoded text.
  std::string seg = Decode(segs[i]);
  if (auto it = node->statics.find(seg); it != node->statics.end()) {
    if (auto* r = Walk<NodeT, RouteT>(it->second.get(), i + 1, s)) return r;
  }
  // Suffixes go in sorted order, not by length: with ".json" and ".x.json" both registered,
  // "a.x.json" tries ".json" first, with the value "a.x".
  for (const auto& [suffix, child] : node->suffixed) {
    if (seg.size() <= suffix.size() || seg.compare(seg.size() - suffix.size(), suffix.size(), suffix) != 0) continue;
    std::string value = seg.substr(0, seg.size() - suffix.size());
    if (UnsafeParam(value)) continue;
    s.values.push_back(std::move(value));
    if (auto* r = Walk<NodeT, RouteT>(child.get(), i + 1, s)) return r;
    // Without this, a later match would pair its names with values from the failed branch.
    s.values.pop_back();
  }
  if (node->param && !seg.empty() && !UnsafeParam(seg)) {
    s.values.push_back(seg);
    if (auto* r = Walk<NodeT, RouteT>(node->param.get(), i + 1, s)) return r;
    s.values.pop_back();
  }
  if (!node->catchall.empty()) {
    const RouteT* r = s.Pick(node->catchall);
    if (r) {
      std::string rest;
      // Joined from the undecoded segments because a mounted router splits and decodes the rest
      // itself; decoded here, "a%2Fb" would become two segments there.
      for (size_t j = i; j < segs.size(); ++j) rest += (j == i ? "" : "/") + std::string(segs[j]);
      s.rest = r->mount ? "/" + rest : rest;
      return r;
    }
  }
  return nullptr;
}

const Router::Entry* Router::Find(std::string_view method, std::string_view path,
                                  std::map<std::string, std::string>& params, bool& found_path, std::string& rest,
                                  std::string& allow) const {
  auto segs = Segments(path);
  Search s{method, &segs, {}, false, {}, {}};
  const Entry* r = path.empty() || path.front() != '/' ? nullptr : Walk<Node, Entry>(&shared_->root, 0, s);
  found_path = s.found_path;
  allow = s.allow;
  if (!r) return nullptr;
  for (size_t i = 0; i < r->param_names.size() && i < s.values.size(); ++i) params[r->param_names[i]] = s.values[i];
  rest = s.rest;
  // A mount's rest stays encoded for route_path; a "*" route gets it decoded once, under the name
  // "*".
  if (!r->mount && r->pattern.size() >= 1 && r->pattern.back() == '*') params["*"] = Decode(rest);
  return r;
}

Router::Match Router::Lookup(std::string_view method, std::string_view path) const {
  Match m;
  bool found_path = false;
  std::string rest, allow;
  if (auto* r = Find(method, path, m.params, found_path, rest, allow)) {
    m.pattern = r->pattern;
    m.method_allowed = true;
  } else if (found_path) {
    m.pattern = "(405)";
  }
  return m;
}

void Router::Dispatch(ResponseWriter& w, Request& r) {
  bool found_path = false;
  std::string rest, allow;
  // Below a mount, route_path holds the rest of the path, so a sub-router matches that. Its
  // parameters join those of the outer router in r.params, and an equal name is overwritten.
  std::string_view path = r.route_path.empty() ? std::string_view(r.path) : std::string_view(r.route_path);
  const Entry* route = Find(r.method, path, r.params, found_path, rest, allow);
  if (!route) {
    if (found_path) {
      if (shared_->method_not_allowed) return shared_->method_not_allowed(w, r);
      if (allow.find_first_not_of(", ") != std::string::npos) w.Header().Set("Allow", allow);
      w.WriteHeader(405);
      return;
    }
    return shared_->not_found(w, r);
  }
  // The guard runs inside the middleware from Use but before a group's, which is already part of
  // route->handler. Middleware that supplies the guard must therefore be added with Use or sit
  // further out.
  if (route->state_changing) {
    if (const auto* guard = r.ctx.Value(kStateChangeGuardKey); guard && *guard && !(*guard)(w, r)) return;
  }
  if (route->mount) {
    // Put back afterwards so that code around this call finds its own route_path again once the
    // handler returns.
    std::string saved = std::move(r.route_path);
    r.route_path = rest;
    route->handler(w, r);
    r.route_path = std::move(saved);
    return;
  }
  route->handler(w, r);
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  // Concurrent first requests wait here until the chain is composed; later ones go straight on.
  std::call_once(shared_->composed_once, [this] {
    shared_->serving = true;
    Handler h = [this](ResponseWriter& w2, Request& r2) { Dispatch(w2, r2); };
    for (auto it = shared_->mws.rbegin(); it != shared_->mws.rend(); ++it) h = (*it)(std::move(h));
    shared_->composed = std::move(h);
  });
  shared_->composed(w, r);
}

Handler Router::AsHandler() {
  // Goes through ServeHTTP, not Dispatch, so that a mounted sub-router runs its own middleware.
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

void NotFoundHandler(ResponseWriter& w, Request&) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace orvalo::httprouter
