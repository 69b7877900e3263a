#include "orvalo/templates_records.h"

#include <mutex>

#include "libs/views/record_object.h"
#include "orvalo/accounts.h"

namespace orvalo {

using views::Value;

namespace {

// Permission keys given as texts or lists of texts, as the layout passes them.
Expected<std::vector<permissions::Permission>> Keys(std::span<const Value> args) {
  std::vector<permissions::Permission> keys;
  for (const auto& a : args) {
    if (a.IsText()) {
      keys.emplace_back(a.AsString());
    } else if (a.kind() == views::Kind::kList) {
      for (const auto& k : a.AsList()) {
        if (!k.IsText()) return Unexpected(Error::Format("permission keys are texts, not {}", k.TypeName()));
        keys.emplace_back(k.AsString());
      }
    } else {
      return Unexpected(Error::Format("permission keys are texts, not {}", a.TypeName()));
    }
  }
  return keys;
}

template <typename F>
void Plain(const char* name, F f) {
  views::RegisterMethod<Account>(name, std::function<Value(const Account&)>(f));
}

}  // namespace

void RegisterRecordMethods() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto has = [](const Account& a, std::span<const Value> args) -> Expected<Value> {
      auto keys = Keys(args);
      if (!keys) return Unexpected(keys.error());
      return Value(a.HasPermissions(*keys));
    };
    using Method = std::function<Expected<Value>(const Account&, std::span<const Value>)>;
    views::RegisterMethod<Account>("HasPermissions", Method(has));
    views::RegisterMethod<Account>("HasPermission", Method(has));
    Plain("GroupName", [](const Account& a) { return Value(a.GroupName()); });
    Plain("IsDefaultAdminAccount", [](const Account& a) { return Value(a.IsDefaultAdminAccount()); });
    Plain("HasSeenCurrentVersion", [](const Account& a) { return Value(a.HasSeenCurrentVersion()); });
    Plain("ShouldSeeUpgradePopup", [](const Account& a) { return Value(a.ShouldSeeUpgradePopup()); });
    Plain("ShouldSeeIntroWizard", [](const Account& a) { return Value(a.ShouldSeeIntroWizard()); });
    Plain("NeedsPasswordReset", [](const Account& a) { return Value(a.NeedsPasswordReset()); });
    Plain("HasSetPassword", [](const Account& a) { return Value(a.HasSetPassword()); });
  });
}

}  // namespace orvalo
