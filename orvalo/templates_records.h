#pragma once
// The methods templates call on the program's records ({{.User.HasPermissions "x"}}).
// The page renderer registers them when it is made; registering twice is harmless.

namespace orvalo {

void RegisterRecordMethods();

}  // namespace orvalo
