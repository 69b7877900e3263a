// Manager options: new settings with their defaults, and the old ones moved.

#include <re2/re2.h>

#include "internal/migrations/manager_migrations.h"
#include "orvalo/manager_options_record.h"

namespace orvalo::migrations {
namespace {

// Loads the manager options, changes them and saves them.
Status ChangeOptions(const Context& ctx, ManagerStore& store, const std::function<void(ManagerOptions&)>& change) {
  auto o = store.LoadManagerOptions();
  if (!o) return Unexpected(o.error());
  change(*o);
  return store.UpsertManagerOptions(ctx, *o);
}

}  // namespace

bool CustomCSSHidesCopyright(std::string_view css) {
  // The dot of the domain is left unescaped on purpose: it matches any character.
  static const RE2 pattern(
      R"(footer|footer-copyright|footer-links|container(-fluid)?\s*:(last-child|nth-child)|Halvorn Servers|halvornservers.com)");
  return RE2::PartialMatch(re2::StringPiece(css.data(), css.size()), pattern);
}

Status AddCalendarDefaultViewOption(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return ChangeOptions(ctx, store, [](ManagerOptions& o) { o.CalendarDefaultView = 2; });
}

Status UpdateDarkModeThemePreference(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return ChangeOptions(ctx, store, [](ManagerOptions& o) { o.Theme = o.DarkMode ? "dark" : "auto"; });
}

Status ClearCopyrightHidingCSS(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return ChangeOptions(ctx, store, [](ManagerOptions& o) {
    if (CustomCSSHidesCopyright(o.CustomCSS)) o.CustomCSS.clear();
  });
}

Status AddShowWikiGuideLinksOption(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return ChangeOptions(ctx, store, [](ManagerOptions& o) { o.ShowWikiGuideLinks = true; });
}

Status AddPreventWebCrawlersOption(const Context& ctx, ManagerStore& store, GameDetails&, const Servers&) {
  return ChangeOptions(ctx, store, [](ManagerOptions& o) { o.PreventWebCrawlers = true; });
}

}  // namespace orvalo::migrations
