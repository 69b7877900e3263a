#pragma once
// The first-run intro wizard: a page of configuration checks, one form with the
// most important manager, server and account settings, and a page of hints.
// Until the form is saved, the built-in "admin" account is sent back into it from
// every page of the main route groups (ShouldCompleteIntro).

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "libs/httpd/http.h"
#include "libs/views/value.h"
#include "orvalo/base_handler.h"
#include "orvalo/config.h"
#include "orvalo/game.h"
#include "orvalo/registrar.h"

namespace orvalo {

class ManagerStore;
class MultiGridwarden;

// One line of the checks page.
struct IntroCheck {
  std::string Name;
  std::string Description;  // trusted HTML
  // Absent, a text or a boolean; the page shows "None" when it is not set.
  std::variant<std::monostate, std::string, bool> Value;
  bool IsOkay = false;
  bool Block = false;

  // A non-empty text or any boolean.
  bool ValueSet() const;
  views::Value ToValue() const;
};

// The checks, in page order. The session key is never part of the result.
std::vector<IntroCheck> BuildIntroChecks(const HTTPConfig& http, bool running_as_admin);

// Whether the process runs with administrator rights (the effective user is root).
bool RunningAsAdministrator();

// The redirecting middleware: "admin" before completing the wizard goes to
// "/intro/checks" from every path but the wizard's own and the password page.
httpd::Handler ShouldCompleteIntro(httpd::Handler next);

class IntroHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<ManagerStore> store;
    std::shared_ptr<MultiGridwarden> servers;
    const ManagerConfig* config = nullptr;        // null: the process-wide Config()
    std::function<bool()> running_as_admin;        // empty: RunningAsAdministrator
  };
  explicit IntroHandler(Deps deps);

  void Checks(httpd::ResponseWriter& w, httpd::Request& r);         // GET "/intro/checks"
  void ServerOptions(httpd::ResponseWriter& w, httpd::Request& r);  // any "/intro/server-options"
  void Complete(httpd::ResponseWriter& w, httpd::Request& r);       // GET "/intro/complete"

 private:
  const ManagerConfig& config() const;

  Deps deps_;
};

std::shared_ptr<IntroHandler> NewIntroHandler(IntroHandler::Deps deps);

// The wizard's three pages, behind the intro check (which lets them through).
void IntroRoutes(Registrar& reg, const std::shared_ptr<IntroHandler>& h);

}  // namespace orvalo
