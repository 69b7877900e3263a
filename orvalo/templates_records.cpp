/*
 * Makes methods of Account and Guide callable from templates by registering a wrapper for each
 * under a name. A wrapper receives the record, and where needed the template's arguments, and
 * returns the result as a view value. The wrappers that take arguments check their kinds first and
 * answer with an error on a mismatch, so a wrong call fails the render instead of counting as
 * "no".
 */
#include "orvalo/templates_records.h"

#include <mutex>

#include "libs/views/record_object.h"
#include "orvalo/accounts.h"
#include "orvalo/help.h"

namespace orvalo {

using views::Value;

namespace {

// Permission keys given as texts or lists of texts, as the layout passes them.
Expected<std::vector<permissions::Permission>> Keys(std::span<const Value> args) {
  // Flattens one level and keeps the order: "a" (list "b" "c") gives a, b, c. A list within a list
  // is refused, and no arguments give an empty result, not an error.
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

// The shape for methods that take template arguments or can fail.
template <typename T>
using Method = std::function<Expected<Value>(const T&, std::span<const Value>)>;

// For methods without arguments that cannot fail; the others use Method.
template <typename F>
void Plain(const char* name, F f) {
  views::RegisterMethod<Account>(name, std::function<Value(const Account&)>(f));
}

}  // namespace

void RegisterRecordMethods() {
  // Later calls return without registering again, and a thread that arrives during the first call
  // waits until it has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    // Serves both names below, so the singular one accepts several keys and lists too.
    auto has = [](const Account& a, std::span<const Value> args) -> Expected<Value> {
      auto keys = Keys(args);
      if (!keys) return Unexpected(keys.error());
      return Value(a.HasPermissions(*keys));
    };
    views::RegisterMethod<Account>("HasPermissions", Method<Account>(has));
    views::RegisterMethod<Account>("HasPermission", Method<Account>(has));
    Plain("GroupName", [](const Account& a) { return Value(a.GroupName()); });
    Plain("IsDefaultAdminAccount", [](const Account& a) { return Value(a.IsDefaultAdminAccount()); });
    Plain("HasSeenCurrentVersion", [](const Account& a) { return Value(a.HasSeenCurrentVersion()); });
    Plain("ShouldSeeUpgradePopup", [](const Account& a) { return Value(a.ShouldSeeUpgradePopup()); });
    Plain("ShouldSeeIntroWizard", [](const Account& a) { return Value(a.ShouldSeeIntroWizard()); });
    Plain("NeedsPasswordReset", [](const Account& a) { return Value(a.NeedsPasswordReset()); });
    Plain("HasSetPassword", [](const Account& a) { return Value(a.HasSetPassword()); });

    views::RegisterMethod<Guide>("HasSubGuides",
                                 std::function<Value(const Guide&)>([](const Guide& g) { return Value(g.HasSubGuides()); }));
    // The game as the pages hold it ({{.Game}}, an object with a Name) or its name.
    views::RegisterMethod<Guide>(
        "IsForGame", Method<Guide>([](const Guide& g, std::span<const Value> args) -> Expected<Value> {
          // The record itself is not counted among the arguments.
          if (args.size() != 1) return Unexpected(Error::Format("IsForGame wants 1 argument, got {}", args.size()));
          Value name = args[0];
          // An object is replaced by its Name field, so the text check after this covers both
          // accepted forms.
          if (name.kind() == views::Kind::kObject) {
            auto n = name.AsObject().Field("Name");
            if (!n) return Unexpected(n.error());
            name = *n;
          }
          if (!name.IsText()) return Unexpected(Error::Format("IsForGame wants a game, not {}", name.TypeName()));
          return Value(g.IsForGame(name.AsString()));
        }));
  });
}

}  // namespace orvalo
