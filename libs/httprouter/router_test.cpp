/*
 * Checks the router by sending requests through ServeHTTP and comparing what the handlers write.
 * Says makes handlers whose body shows the route, its parameters and the rest of the path, and Tag
 * makes middleware that logs its name, so matching and order can both be read from plain strings.
 * The tests cover precedence and backtracking, refused parameter values, middleware nesting,
 * routers built per request, the state-change guard and rejected patterns.
 */
#include "libs/httprouter/router.h"

#include <gtest/gtest.h>

#include "libs/httprouter/testing.h"

namespace orvalo::httprouter {
namespace {

// Parameters come out in key order because they are held in a sorted map, and the rest appears
// only when route_path is set, so one string comparison covers all of it.
Handler Says(std::string what) {
  return [what](ResponseWriter& w, Request& r) {
    std::string out = what;
    for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
    if (!r.route_path.empty()) out += " rest=" + r.route_path;
    w.Write(out);
  };
}

Recorder Serve(Router& rt, const std::string& method, const std::string& target) {
  Recorder w;
  auto r = NewRequest(method, target);
  rt.ServeHTTP(w, r);
  return w;
}

TEST(Router, PrecedenceParametersAndMounts) {
  Router rt;
  rt.Get("/", Says("home"));
  rt.Get("/presets", Says("list"));
  rt.Get("/presets/new", Says("new"));
  rt.Get("/presets/{id}/export", Says("export"));
  rt.Handle("", "/presets/edit/{id}", Says("edit"));
  rt.Get("/server/{serverID}/logs", Says("server-logs"));
  rt.Mount("/server/", Says("mount"));
  rt.Get("/static/*", Says("static"));
  rt.Get("/calendar/events.json", Says("events"));
  rt.Get("/calendar/{file}", Says("calendar-param"));
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // "/presets/new/export" enters the static "new", finds no "export" below it and goes back to
  // {id}. "/server/3/other" tries {serverID}, drops its value and lands on the mount, so the body
  // shows no serverID. "/presets/" ends in an empty segment, which a parameter does not take.
  const std::vector<Case> cases = {
      {"GET", "/", 200, "home"},
      {"GET", "/presets", 200, "list"},
      {"GET", "/presets/", 404, "404 page not found\n"},
      {"GET", "/presets/new", 200, "new"},
      {"GET", "/presets/new/export", 200, "export id=new"},
      {"POST", "/presets/edit/7", 200, "edit id=7"},
      {"GET", "/presets/edit/a%20b", 200, "edit id=a b"},
      {"GET", "/presets/edit/%2525", 200, "edit id=%25"},  // decoded once only
      {"GET", "/presets/edit/a%2Fb", 404, "404 page not found\n"},
      {"GET", "/presets/edit/a%5Cb", 404, "404 page not found\n"},
      {"GET", "/presets/edit/a%00b", 404, "404 page not found\n"},
      {"GET", "/presets/edit/%2E%2E", 404, "404 page not found\n"},
      {"GET", "/presets/edit/.", 404, "404 page not found\n"},
      {"GET", "/server/3/logs", 200, "server-logs serverID=3"},
      {"GET", "/server/3/other", 200, "mount rest=/3/other"},
      {"GET", "/server/", 200, "mount rest=/"},
      {"GET", "/server", 200, "mount rest=/"},
      {"GET", "/static/css/a.css", 200, "static *=css/a.css"},
      {"GET", "/static/", 200, "static *="},
      {"GET", "/static", 404, "404 page not found\n"},
      {"GET", "/calendar/events.json", 200, "events"},
      {"GET", "/calendar/x.ics", 200, "calendar-param file=x.ics"},
      {"GET", "/nowhere", 404, "404 page not found\n"},
      {"POST", "/presets", 405, ""},
      {"HEAD", "/presets", 200, "list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = Serve(rt, c.method, c.target);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
  }
  // GET is the one method registered for this path, so it makes up the whole list.
  EXPECT_EQ(Serve(rt, "DELETE", "/presets").headers.Get("Allow"), "GET");
}

TEST(Router, ParameterWithLiteralText) {
  Router rt;
  rt.Get("/result/download/{resultID}.json", Says("json"));
  rt.Get("/result/download/{resultID}", Says("plain"));
  rt.Get("/result/download/all.json", Says("static"));
  // "a.json.json" loses only its last ".json". "%2E%2E.json" decodes to "...json"; the suffix
  // route would get "..", which is refused, so the plain parameter takes the whole segment.
  const std::pair<const char*, const char*> cases[] = {
      {"/result/download/2025-01-31_RACE.json", "json resultID=2025-01-31_RACE"},
      {"/result/download/a.json.json", "json resultID=a.json"},
      {"/result/download/.json", "plain resultID=.json"},  // nothing before the text
      {"/result/download/%2E%2E.json", "plain resultID=...json"},  // ".." is no name
      {"/result/download/x.jso", "plain resultID=x.jso"},
      {"/result/download/all.json", "static"},
  };
  for (const auto& [target, body] : cases) EXPECT_EQ(Serve(rt, "GET", target).body, body) << target;
  // With no plain route to fall back on, a refused value shows as a 404: "..json" without ".json"
  // leaves ".", and "a%2Fb" decodes to "a/b".
  Router only;
  only.Get("/d/{id}.json", Says("json"));
  EXPECT_EQ(Serve(only, "GET", "/d/..json").status, 404);  // ".." is no name
  EXPECT_EQ(Serve(only, "GET", "/d/a%2Fb.json").status, 404);
  EXPECT_EQ(Serve(only, "GET", "/d/x").status, 404);
}

TEST(Router, BacktracksFromAParameterToAStaticSibling) {
  Router rt;
  rt.Get("/a/{x}/c", Says("param"));
  rt.Get("/a/b/d", Says("static"));
  // The static "b" is entered first but has no "c" below it, so the search returns to {x}.
  EXPECT_EQ(Serve(rt, "GET", "/a/b/c").body, "param x=b");
  EXPECT_EQ(Serve(rt, "GET", "/a/b/d").body, "static");
  EXPECT_EQ(Serve(rt, "GET", "/a/z/d").status, 404);
}

Middleware Tag(std::string name, std::vector<std::string>* log) {
  return [name, log](Handler next) -> Handler {
    return [name, log, next](ResponseWriter& w, Request& r) {
      // Logged before next is called, so the log lists middleware from the outside in.
      log->push_back(name);
      next(w, r);
    };
  };
}

TEST(Router, GroupsSubRoutersAndMiddlewareOrder) {
  std::vector<std::string> log;
  Router rt;
  rt.Use(Tag("outer", &log));
  rt.Use(Tag("inner", &log));
  rt.Get("/open", Says("open"));
  rt.Group([&](Router& g) {
    g.Get("/gated", Says("gated"));
    g.With({Tag("nested", &log)}).Get("/deeper", Says("deeper"));
  }, {Tag("group", &log)});
  // The sub-router matches only what follows the prefix, yet serverID stays visible because both
  // routers fill the params of the same request. "/server/4" reaches its "/" route.
  rt.Route("/server/{serverID}", [&](Router& s) {
    s.Use(Tag("server", &log));
    s.Get("/", Says("server-home"));
    s.Get("/logs", Says("server-logs"));
  });

  struct Case {
    std::string target, body;
    std::vector<std::string> log;
  };
  for (const Case& c : std::vector<Case>{
           {"/open", "open", {"outer", "inner"}},
           {"/gated", "gated", {"outer", "inner", "group"}},
           {"/deeper", "deeper", {"outer", "inner", "group", "nested"}},
           {"/server/4/logs", "server-logs serverID=4 rest=/logs", {"outer", "inner", "server"}},
           {"/server/4", "server-home serverID=4 rest=/", {"outer", "inner", "server"}},
           {"/missing", "404 page not found\n", {"outer", "inner"}},
       }) {
    SCOPED_TRACE(c.target);
    log.clear();
    EXPECT_EQ(Serve(rt, "GET", c.target).body, c.body);
    EXPECT_EQ(log, c.log);
  }
  // The requests above have already fixed the middleware chain.
  EXPECT_THROW(rt.Use(Tag("late", &log)), std::logic_error);
}

TEST(Router, PerRequestSubRouterReachesNewEntriesAtOnce) {
  std::vector<int> servers = {0};
  Router rt;
  // Building the router inside the handler reads servers afresh for each request. It only has to
  // live until ServeHTTP returns.
  rt.Mount("/server/", [&](ResponseWriter& w, Request& r) {
    Router per;
    for (int id : servers) {
      per.Route("/" + std::to_string(id), [&, id](Router& s) { s.Get("/", Says("server " + std::to_string(id))); });
    }
    per.ServeHTTP(w, r);
  });
  EXPECT_EQ(Serve(rt, "GET", "/server/1/").status, 404);
  servers.push_back(1);
  EXPECT_EQ(Serve(rt, "GET", "/server/1/").body, "server 1 rest=/");
}

TEST(Router, StateChangingRoutesRunTheGuardFromTheContext) {
  Router rt;
  rt.Get("/presets/delete/{id}", Says("deleted"), {.state_changing = true});
  rt.Get("/presets/{id}", Says("shown"));
  int calls = 0;
  StateChangeGuard refuse = [&](ResponseWriter& w, Request&) {
    ++calls;
    w.WriteHeader(403);
    return false;
  };
  // Without a guard in the context the marked route simply runs; with one, refuse answers 403 and
  // the handler is not reached.
  for (bool with_guard : {false, true}) {
    SCOPED_TRACE(with_guard);
    Recorder w;
    auto r = NewRequest("GET", "/presets/delete/1");
    if (with_guard) r.ctx = r.ctx.With(kStateChangeGuardKey, refuse);
    rt.ServeHTTP(w, r);
    EXPECT_EQ(w.status, with_guard ? 403 : 200);
    Recorder w2;
    auto r2 = NewRequest("GET", "/presets/1");
    if (with_guard) r2.ctx = r2.ctx.With(kStateChangeGuardKey, refuse);
    rt.ServeHTTP(w2, r2);
    EXPECT_EQ(w2.body, "shown id=1");
  }
  // Of the four requests, only the one for the marked route with a guard present calls it.
  EXPECT_EQ(calls, 1);
}

TEST(Router, BadPatternsAreProgrammingErrors) {
  Router rt;
  // Both throw at registration, before any request is served.
  EXPECT_THROW(rt.Get("nope", Says("x")), std::invalid_argument);
  EXPECT_THROW(rt.Get("/a/*/b", Says("x")), std::invalid_argument);
}

}  // namespace
}  // namespace orvalo::httprouter
