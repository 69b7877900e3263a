#pragma once
// The balance-of-performance preset pages: the list, the editor (new and
// existing presets) and the delete.

#include <memory>
#include <string>

#include "games/assettocorsaevo/store/store.h"
#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "libs/record/record.h"
#include "orvalo/base_handler.h"
#include "orvalo/navigation.h"

namespace orvalo::assettocorsaevo {

// One row of the list page.
struct BalanceOfPerformanceRow {
  std::string ID;
  std::string Name;
  int64_t NumCars = 0;
};
ORVALO_RECORD_EXTERN(BalanceOfPerformanceRow, ORVALO_FIELD(ID), ORVALO_FIELD(Name), ORVALO_FIELD(NumCars));

class BalanceOfPerformanceHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<Store> store;
  };
  explicit BalanceOfPerformanceHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/bop"
  void List(httpd::ResponseWriter& w, httpd::Request& r);
  // "/bop/new" and "/bop/{presetID}/edit"
  void Edit(httpd::ResponseWriter& w, httpd::Request& r);
  // GET "/bop/{presetID}/delete"
  void Delete(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// The list and the editor behind "assetto-corsa-evo.balance-of-performance.edit",
// the delete behind "assetto-corsa-evo.balance-of-performance.delete", marked as
// changing state so that another site cannot link to it.
void BalanceOfPerformanceRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                                const std::shared_ptr<BalanceOfPerformanceHandler>& h);
// "Balance of Performance" in the "Server" dropdown.
std::shared_ptr<MenuItem> BalanceOfPerformanceNavigation();

}  // namespace orvalo::assettocorsaevo
