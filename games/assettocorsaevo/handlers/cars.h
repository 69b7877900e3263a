#pragma once
// The car list page: every car of the dedicated server's current list.

#include <memory>
#include <string>
#include <vector>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"
#include "libs/permissions/access.h"
#include "libs/record/record.h"
#include "orvalo/base_handler.h"
#include "orvalo/navigation.h"

namespace orvalo::assettocorsaevo {

// One row of the page, its values as shown.
struct CarRow {
  std::string Name;  // the car's id
  std::string DisplayName;
  std::string PerformanceIndicator;  // two decimals
  std::string PerformanceGroup;
  std::string PeriodGroup;
  std::string PowertrainGroup;
};
ORVALO_RECORD_EXTERN(CarRow, ORVALO_FIELD(Name), ORVALO_FIELD(DisplayName), ORVALO_FIELD(PerformanceIndicator),
              ORVALO_FIELD(PerformanceGroup), ORVALO_FIELD(PeriodGroup), ORVALO_FIELD(PowertrainGroup));

class CarsHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
  };
  explicit CarsHandler(Deps deps) : deps_(std::move(deps)) {}

  // GET "/cars"
  void List(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  Deps deps_;
};

// The current car list's rows, in the list's order.
std::vector<CarRow> CarRows();

// GET "/cars" behind "assetto-corsa-evo.car-list.view".
void CarsRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                const std::shared_ptr<CarsHandler>& h);
// "Car List" in the "Server" dropdown.
std::shared_ptr<MenuItem> CarsNavigation();

}  // namespace orvalo::assettocorsaevo
