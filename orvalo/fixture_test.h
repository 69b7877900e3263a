#pragma once
// Set-up the manager's handler tests share: a data directory, the session
// store, pages over the embedded views, stored accounts and a browser.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "embedded/orvalo_views_embedded.h"
#include "libs/audit/audit.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/httprouter/router.h"
#include "libs/httprouter/testing.h"
#include "orvalo/accounts.h"
#include "orvalo/autofill_record.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/permissions_app.h"
#include "orvalo/presets_record.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates.h"

namespace orvalo::fixture {

inline bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Polls pred every few milliseconds; false when it still fails after limit.
template <typename F>
bool WaitUntil(F pred, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A new empty directory under /tmp; the test removes it.
inline std::string NewTempDir(const std::string& name) {
  std::string tmpl = "/tmp/orvalo-" + name + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp " + tmpl);
  return tmpl;
}

// A server's install folder holding the executable the game starts.
inline void FakeInstall(const std::string& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/AssettoCorsaEVOServer.exe") << "exe";
}

// Sessions are signed with key from here on.
inline void UseSessionStore(std::string key, std::string cookie_prefix = "") {
  cookiesession::StoreOptions options;
  options.session_key = std::move(key);
  options.cookie_prefix = std::move(cookie_prefix);
  cookiesession::SetDefaultStore(std::make_shared<cookiesession::Store>(options));
}

// The manager's store on dir, with the options a new install of game starts from.
inline std::shared_ptr<ManagerStore> StoreFor(const std::string& dir, std::string game) {
  StoreGame sg;
  sg.NewManagerOptions = [game] { return NewManagerOptions(game); };
  return NewManagerStore(dir, sg, 0);
}

// Pages over the embedded views; null, with a failure, when they do not load.
inline std::shared_ptr<ViewRenderer> NewRenderer(ManagerStore* store, std::shared_ptr<const GameDetails> game,
                                                 PageSources sources = {}) {
  auto r = ViewRenderer::New(views::EmbeddedFiles(embed::ViewsFS()), false, store, std::move(game), std::move(sources));
  if (!r) {
    ADD_FAILURE() << "views: " << r.error().Message();
    return nullptr;
  }
  return std::move(*r);
}

// The built-in admin group, known to the permission checks without a store.
inline void RegisterAdminGroup() {
  for (const auto& b : permissions::BuiltInGroups()) {
    if (b.id != permissions::AdminGroupID) continue;
    permissions::Group g = PermissionsApp().NewGroup();
    g.Permissions.ID = b.id;
    g.Name = b.name;
    PermissionsApp().RegisterGroup(g);
  }
}

// A new account of group; admins who completed the intro are not sent into it.
inline Account AccountIn(std::string name, GroupID group, bool completed_intro = false) {
  Account a = NewAccount();
  a.Name = std::move(name);
  a.PermissionGroup = group;
  a.HasCompletedIntroWizard = completed_intro;
  return a;
}

inline Account Stored(ManagerStore& store, Account a, const Context& ctx = Context::Background()) {
  EXPECT_TRUE(store.UpsertAccount(ctx, a)) << a.Name;
  return a;
}

// The data-session value that logs a browser in as a, without the password check.
inline std::string SessionFor(const Account& a) {
  auto v = cookiesession::DefaultStore()->Encode(
      cookiesession::kDataSession,
      {{kSessionAccountID, a.ID.String()}, {kSessionID, Uuid::NewV4().String()}, {kSessionStamp, a.SessionStamp}});
  EXPECT_TRUE(v);
  return v ? *v : "";
}

// The flashes of kind waiting in a data-session cookie value.
inline std::vector<std::string> FlashesIn(const std::string& session, const std::string& kind) {
  auto values = cookiesession::DefaultStore()->Decode(cookiesession::kDataSession, session);
  if (!values) return {};
  cookiesession::Session s;
  s.values = *values;
  return s.Flashes(kind);
}

// The flashes of kind the answer saved in the data session.
inline std::vector<std::string> Flashes(const httprouter::Recorder& w, const std::string& kind) {
  const std::string prefix = std::string(cookiesession::kDataSession) + "=";
  for (const std::string& c : w.headers.Values("Set-Cookie")) {
    if (c.rfind(prefix, 0) != 0) continue;
    return FlashesIn(c.substr(prefix.size(), c.find(';') - prefix.size()), kind);
  }
  return {};
}

// Each audit entry as "Action -> Target", newest first.
inline std::vector<std::string> AuditActions(ManagerStore& store) {
  std::vector<std::string> out;
  auto page = store.ListAuditEntries(-1);
  EXPECT_TRUE(page);
  if (page) {
    for (const auto& e : page->entries) out.push_back(e.Action + " -> " + e.Target);
  }
  return out;
}

// One request through router as the account; site is the browser's
// Sec-Fetch-Site, referer is sent when set.
inline httprouter::Recorder ServeAs(httprouter::Router& router, const Account& as, std::string method,
                                    std::string target, std::string body = "", std::string site = "same-origin",
                                    std::string referer = "") {
  httpd::Request r = httprouter::NewRequest(std::move(method), std::move(target));
  r.headers.Set("Host", "example.test");
  if (!site.empty()) r.headers.Set("Sec-Fetch-Site", site);
  if (!referer.empty()) r.headers.Set("Referer", referer);
  if (!body.empty()) {
    r.body = std::move(body);
    r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  }
  Context ctx = audit::WithActor(Context::Background(), as.ID.String(), as.Name, false);
  r.ctx = WithAccount(ctx, std::make_shared<const Account>(as));
  httprouter::Recorder w;
  router.ServeHTTP(w, r);
  return w;
}

// A browser's cookie jar across requests.
struct Browser {
  std::map<std::string, std::string> cookies;
  std::string user_agent = "TestBrowser/1.0";
  std::string referer;  // sent when set

  // A request carrying the jar; a body is sent as a posted form.
  httpd::Request Request(std::string method, std::string target, std::string body = "") const {
    httpd::Request r = httprouter::NewRequest(std::move(method), std::move(target));
    std::string header;
    for (const auto& [k, v] : cookies) header += (header.empty() ? "" : "; ") + k + "=" + v;
    if (!header.empty()) r.headers.Set("Cookie", header);
    if (!user_agent.empty()) r.headers.Set("User-Agent", user_agent);
    if (!referer.empty()) r.headers.Set("Referer", referer);
    if (!body.empty()) {
      r.body = std::move(body);
      r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    }
    return r;
  }

  // Keeps the cookies the answer set; a deleted cookie leaves the jar.
  void Take(const httprouter::Recorder& w) {
    for (const auto& c : w.headers.Values("Set-Cookie")) {
      auto eq = c.find('=');
      std::string name = c.substr(0, eq);
      std::string value = c.substr(eq + 1, c.find(';') - eq - 1);
      if (value.empty() || c.find("Max-Age=0") != std::string::npos || c.find("Max-Age=-") != std::string::npos) {
        cookies.erase(name);
      } else {
        cookies[name] = value;
      }
    }
  }

  // The flashes of kind waiting in the data session (left in place).
  std::vector<std::string> Flashes(const std::string& kind) const {
    auto it = cookies.find(cookiesession::kDataSession);
    return it == cookies.end() ? std::vector<std::string>{} : FlashesIn(it->second, kind);
  }
};

}  // namespace orvalo::fixture
