/*
 * Builds the car list page from the loaded cars: each request formats the list into rows of text
 * and hands them to the template as the record "Cars". The route and the menu entry name the same
 * path and the same view key, so a change to one has to be made to the other as well.
 */
#include "games/assettocorsaevo/handlers/cars.h"

#include <fmt/format.h>

#include "games/assettocorsaevo/content/content.h"
#include "games/assettocorsaevo/handlers/menu.h"
#include "games/assettocorsaevo/handlers/permission_keys.h"
#include "orvalo/registrar.h"

namespace orvalo::assettocorsaevo {

std::vector<CarRow> CarRows() {
  content::CarList cars = content::Cars();
  std::vector<CarRow> rows;
  rows.reserve(cars->size());
  for (const content::Car& c : *cars) {
    // Values fill CarRow by position, and all six are strings, so a swapped pair would still
    // compile. An indicator of 212.5 is shown as 212.50.
    rows.push_back({c.Name, c.DisplayName, fmt::format("{:.2f}", c.PerformanceIndicator), content::String(c.PropertyOne),
                    content::String(c.PropertyTwo), content::String(c.PropertyThree)});
  }
  return rows;
}

void CarsHandler::List(httpd::ResponseWriter& w, httpd::Request& r) {
  BaseTemplateVars vars;
  vars.SetRecord("Cars", CarRows());
  deps_.base->MustLoadTemplate(w, r, "assetto-corsa-evo/cars/list.html", &vars);
}

void CarsRoutes(httprouter::Router& router, permissions::PermissionAccessHandler& access,
                const std::shared_ptr<CarsHandler>& h) {
  router.Group([&](httprouter::Router& g) { g.Get("/cars", Endpoint(h, &CarsHandler::List)); },
               {access.MustHaveGroup(PermissionCarListView)});
}

std::shared_ptr<MenuItem> CarsNavigation() {
  return ServerMenuEntry("/cars", "Car List", "fa-car", PermissionCarListView, 2);
}

ORVALO_RECORD_DEFINE(CarRow);

}  // namespace orvalo::assettocorsaevo
