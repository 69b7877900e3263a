#pragma once
// The configuration's record description, for its JSON form in the debug bundle.
// Secret marks keep its keys and passwords out of every diagnostic output.

#include "libs/record/record.h"
#include "orvalo/config.h"

namespace orvalo {

ORVALO_RECORD_EXTERN(TLSConfig, ORVALO_FIELD(Enabled), ORVALO_FIELD(CertPath), ORVALO_FIELD(KeyPath));
ORVALO_RECORD_EXTERN(HTTPConfig, ORVALO_FIELD(Hostname), ORVALO_FIELD(SessionKey).Secret(), ORVALO_FIELD(SessionStorePath),
              ORVALO_FIELD(SessionMaxAge), ORVALO_FIELD(SessionNamePrefix), ORVALO_FIELD(BaseURL), ORVALO_FIELD(TLS),
              ORVALO_FIELD(DisableCSRFProtection), ORVALO_FIELD(TrustedProxies), ORVALO_FIELD(MaxBodySize));
ORVALO_RECORD_EXTERN(GameConfig, ORVALO_FIELD(Name), ORVALO_FIELD(InstallPath), ORVALO_FIELD(ExecutableName),
              ORVALO_FIELD(MaxClientsOverride));
ORVALO_RECORD_EXTERN(SteamConfig, ORVALO_FIELD(UserName), ORVALO_FIELD(Password).Secret(), ORVALO_FIELD(ForceUpdate));
ORVALO_RECORD_EXTERN(StoreConfig, ORVALO_FIELD(Path), ORVALO_FIELD(ScheduledEventCheckLoop), ORVALO_FIELD(DisableCaching));
ORVALO_RECORD_EXTERN(AccountsConfig, ORVALO_FIELD(AdminPasswordOverride).Secret(), ORVALO_FIELD(InitialAdminPassword).Secret());
ORVALO_RECORD_EXTERN(RecaptchaConfig, ORVALO_FIELD(SiteKey), ORVALO_FIELD(SecretKey).Secret());
ORVALO_RECORD_EXTERN(ServerConfig, ORVALO_FIELD(DisableWindowsBrowserOpen));
ORVALO_RECORD_EXTERN(MonitoringConfig, ORVALO_FIELD(Disabled), ORVALO_FIELD(CrashReportAddress));
ORVALO_RECORD_EXTERN(ManagerConfig, ORVALO_FIELD(HTTP), ORVALO_FIELD(Game), ORVALO_FIELD(Steam), ORVALO_FIELD(Store),
              ORVALO_FIELD(Accounts), ORVALO_FIELD(Recaptcha), ORVALO_FIELD(Server), ORVALO_FIELD(Monitoring));

}  // namespace orvalo
