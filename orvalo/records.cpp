// The descriptors and codecs of the core's records, built once here.
#include "orvalo/autofill_record.h"
#include "orvalo/config_description.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/per_server_options_record.h"

namespace orvalo {
// Instantiates the record definitions for configuration, manager options, per-server options and
// autofill entrants, one type to a line. The records test walks the registered types and requires
// that a freshly constructed value encodes, decodes and encodes again to the same text.
ORVALO_RECORD_DEFINE(AutoFillEntrant);
ORVALO_RECORD_DEFINE(TLSConfig);
ORVALO_RECORD_DEFINE(HTTPConfig);
ORVALO_RECORD_DEFINE(GameConfig);
ORVALO_RECORD_DEFINE(SteamConfig);
ORVALO_RECORD_DEFINE(StoreConfig);
ORVALO_RECORD_DEFINE(AccountsConfig);
ORVALO_RECORD_DEFINE(RecaptchaConfig);
ORVALO_RECORD_DEFINE(ServerConfig);
ORVALO_RECORD_DEFINE(MonitoringConfig);
ORVALO_RECORD_DEFINE(ManagerConfig);
ORVALO_RECORD_DEFINE(ManagerOptionsDetails);
ORVALO_RECORD_DEFINE(ManagerOptionsDisplay);
ORVALO_RECORD_DEFINE(ManagerOptionsWeb);
ORVALO_RECORD_DEFINE(ManagerOptions);
ORVALO_RECORD_DEFINE(PerServerNameOptions);
ORVALO_RECORD_DEFINE(PerServerProcessOptions);
ORVALO_RECORD_DEFINE(PerServerOptions);
}  // namespace orvalo
