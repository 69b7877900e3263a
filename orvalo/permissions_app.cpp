#include "orvalo/permissions_app.h"

namespace orvalo {

permissions::App& PermissionsApp() {
  static permissions::App* app = permissions::NewApp().release();  // never destroyed: used until exit
  return *app;
}

}  // namespace orvalo
