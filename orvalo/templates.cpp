/*
 * Renders pages by filling a BaseTemplateVars record for the request and exposing it to the
 * templates as named values. ViewRenderer::New sets up the template engine and its functions once.
 * For each page, LoadTemplate lends the record the game, store, sources and menu, then gives the
 * engine both the record, for SetVars to fill, and a data object that calls Fields when a template
 * first asks for a name. Small adapter objects show the game, account and menu entries to
 * templates by field name. Most of these links are plain pointers, so the renderer and the record
 * must outlive the rendering.
 */
#include "orvalo/templates.h"

#include <atomic>
#include <charconv>

#include "internal/changelog/changelog.h"
#include "libs/cookiesession/cookiesession.h"
#include "libs/crashreport/crashreport.h"
#include "libs/views/record_object.h"
#include "orvalo/config.h"
#include "orvalo/help.h"
#include "orvalo/manager_options_record.h"
#include "orvalo/store_manager.h"
#include "orvalo/templates_funcs.h"
#include "orvalo/templates_records.h"
#include "orvalo/version.h"
#include "pkg/logging/logging.h"

namespace orvalo {

using views::Value;

namespace {

// Atomic, so the switch can be set on one thread while requests read it on others.
std::atomic<bool> g_debug{false};

Value StringList(const std::vector<std::string>& v) {
  views::List l;
  l.reserve(v.size());
  for (const auto& s : v) l.emplace_back(s);
  return Value(std::move(l));
}

// Shows the game to templates by name only. The pointer is borrowed and may be null; the name is
// then empty, so a layout that prints it still works without a game.
class GameObject final : public views::Object {
 public:
  explicit GameObject(const GameDetails* g) : g_(g) {}
  std::string TypeName() const override { return "Game"; }
  Expected<Value> Field(std::string_view name) const override {
    if (name == "Name") return Value(g_ ? g_->Name() : std::string());
    return Unexpected(views::ErrNoField.Wrapf("can't evaluate field {} in type Game", name));
  }
  std::string String() const override { return g_ ? g_->Name() : ""; }

 private:
  const GameDetails* g_;
};

// Shows the account to templates. It points at the User member of the page variables, so values
// made from it must not outlive that record. Names outside the list give ErrNoField, so a new
// PageUser member stays invisible to templates until it is added here.
class UserObject final : public views::Object {
 public:
  explicit UserObject(const PageUser* u) : u_(u) {}
  std::string TypeName() const override { return "Account"; }
  Expected<Value> Field(std::string_view name) const override {
    if (name == "Name") return Value(u_->Name);
    if (name == "GroupName") return Value(u_->GroupName);
    if (name == "LoggedIn") return Value(u_->LoggedIn());
    if (name == "ShouldSeeIntroWizard") return Value(u_->ShouldSeeIntroWizard);
    if (name == "NeedsPasswordReset") return Value(u_->NeedsPasswordReset);
    if (name == "ShouldSeeUpgradePopup") return Value(u_->ShouldSeeUpgradePopup);
    return Unexpected(views::ErrNoField.Wrapf("can't evaluate field {} in type Account", name));
  }
  // Both names run the same check in Call: one held key is enough, even for the plural form.
  bool HasMethod(std::string_view name) const override { return name == "HasPermission" || name == "HasPermissions"; }
  Expected<Value> Call(std::string_view name, std::span<const Value> args) const override {
    if (!HasMethod(name)) return Object::Call(name, args);
    std::vector<std::string> keys;
    // Arguments may be single keys or lists, and one level of lists is flattened: "a" with the
    // list ("b", "c") checks a, b and c. With no arguments there are no keys and the answer is
    // false.
    for (const auto& a : args) {
      if (a.kind() == views::Kind::kList) {
        for (const auto& k : a.AsList()) keys.push_back(k.IsText() ? k.AsString() : k.String());
      } else {
        keys.push_back(a.IsText() ? a.AsString() : a.String());
      }
    }
    return Value(u_->HasAnyPermission(keys));
  }

 private:
  const PageUser* u_;
};

// Wraps one menu entry and shares its ownership, so the entry lives as long as a template value
// refers to it. Several fields answer to two names, such as Href and GetHref, and templates may
// use either.
class MenuObject final : public views::Object {
 public:
  explicit MenuObject(std::shared_ptr<MenuItem> m) : m_(std::move(m)) {}
  std::string TypeName() const override { return "MenuItem"; }
  Expected<Value> Field(std::string_view name) const override {
    if (name == "Name" || name == "GetName") return Value(m_->GetName());
    if (name == "Href" || name == "GetHref") return Value(m_->GetHref());
    if (name == "Icon" || name == "GetIcon") return Value(m_->GetIcon());
    if (name == "Permissions" || name == "PermissionsOr") return StringList(m_->PermissionsOr());
    if (name == "Sort" || name == "GetSort") return Value(m_->GetSort());
    if (name == "IsDropdown") return Value(m_->IsDropdown());
    if (name == "DropdownID") return Value(m_->DropdownID());
    // Child entries are wrapped when a template asks for them, so submenus of any depth work
    // without building the whole tree first.
    if (name == "DropdownItems" || name == "Items") return Menu(m_->DropdownItems());
    return Unexpected(views::ErrNoField.Wrapf("can't evaluate field {} in type MenuItem", name));
  }
  static Value Menu(const std::vector<std::shared_ptr<MenuItem>>& items) {
    views::List l;
    for (const auto& i : items) l.emplace_back(std::shared_ptr<const views::Object>(std::make_shared<MenuObject>(i)));
    return Value(std::move(l));
  }

 private:
  std::shared_ptr<MenuItem> m_;
};

int ServerIDFromParams(const httpd::Request& r) {
  auto it = r.params.find("serverID");
  if (it == r.params.end()) return -1;
  int id = -1;
  auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), id);
  // The number must fill the whole parameter: "12" gives 12, while "12a", an empty text or a
  // number too large for int gives -1. A minus sign is accepted, so "-5" gives -5.
  return ec == std::errc() && p == it->second.data() + it->second.size() ? id : -1;
}

}  // namespace

void SetDebug(bool on) { g_debug.store(on); }
bool DebugEnabled() { return g_debug.load(); }

bool PageUser::HasAnyPermission(const std::vector<std::string>& keys) const {
  // Calling an empty std::function would throw, so an account without a permission check is
  // answered here as holding nothing.
  if (!HasPermission) return false;
  for (const auto& k : keys) {
    if (HasPermission(k)) return true;
  }
  return false;
}

std::string SafeStyleText(std::string_view css) {
  // "</style" in any letter case would end the element; "<\/style" is the same
  // text to CSS (an escaped slash) and ends nothing.
  std::string out;
  out.reserve(css.size());
  for (size_t i = 0; i < css.size(); ++i) {
    // Each "</" pair is rewritten, whatever follows it, so no letter case needs comparing:
    // "a</STYLE>" becomes "a<\/STYLE>". The length test keeps a "<" at the very end from reading
    // past the text.
    if (css[i] == '<' && i + 1 < css.size() && css[i + 1] == '/') {
      out += "<\\/";
      ++i;
      continue;
    }
    out += css[i];
  }
  return out;
}

// The pointers are borrowed and each may be null; SetVars has a fallback for every one. They have
// to be set before SetVars runs, which LoadTemplate ensures.
void BaseTemplateVars::AttachDeps(const GameDetails* game, ManagerStore* store, const PageServerList* servers) {
  Game = game;
  store_ = store;
  multi_gridwarden_ = servers;
}

bool BaseTemplateVars::IsEvo() const { return Game && Game->Name() == "Assetto Corsa EVO"; }

void BaseTemplateVars::SetVars(httpd::Request& r, httpd::ResponseWriter& w) {
  // Stands in when no sources were set, so the code below tests individual members without testing
  // the pointer each time. It is static so that the reference stays valid.
  static const PageSources kNoSources;
  const PageSources& src = sources_ ? *sources_ : kNoSources;

  // Flashes are shown once: taken out of the session, which is saved at once.
  if (cookiesession::DefaultStore()) {
    auto& session = cookiesession::GetHTTPSession(r, cookiesession::kDataSession);
    // The lists are replaced only when the session has something, so messages a handler put in the
    // record before rendering are kept otherwise.
    if (auto info = session.Flashes("info"); !info.empty()) Messages = std::move(info);
    if (auto errors = session.Flashes("error"); !errors.empty()) Errors = std::move(errors);
    ServerID = src.server_id ? src.server_id(r) : ServerIDFromParams(r);
    (void)cookiesession::DefaultStore()->Save(r, w, session);
  } else {
    ServerID = src.server_id ? src.server_id(r) : ServerIDFromParams(r);
  }

  const std::string game_name = Game ? Game->Name() : std::string();
  ManagerOptions opts;
  if (store_) {
    auto loaded = store_->LoadManagerOptions();
    // Options that cannot be loaded are replaced by new ones for the game, as when there is no
    // store, so the page still renders.
    opts = loaded ? *loaded : NewManagerOptions(game_name);
  } else {
    opts = NewManagerOptions(game_name);
  }

  // An empty map rather than no value, so templates can loop over the servers in either case.
  Servers = multi_gridwarden_ ? multi_gridwarden_->ServerStatuses() : Value(views::Map{});
  ServerName = opts.Name;
  CustomCSS = opts.CustomCSS;
  User = src.user ? src.user(r) : PageUser{};
  Request = &r;
  Debug = DebugEnabled();
  MonitoringEnabled = orvalo::MonitoringEnabled();
  SentryDSN = src.sentry_dsn;

  CanSteamUpdate = src.can_steam_update && src.can_steam_update();
  if (Game) {
    // Needs CanSteamUpdate from above, so that assignment has to stay first. Without a server list
    // the menu is built for 0 servers, and without a game Navigation is left as it was.
    Navigation = GetNavigation(*Game, multi_gridwarden_ ? multi_gridwarden_->NumServers() : 0, CanSteamUpdate, menu_);
  }

  BaseURL = Config() ? Config()->HTTP.BaseURL : std::string();
  FaviconURL = opts.FaviconURL;
  Theme = opts.Theme;
  ServerUpdateAvailable = src.server_update_available && src.server_update_available();
  // No value means that the visitor has not chosen yet, which shows the banner. 1 hides it and
  // allows all cookies; another number, such as 0, hides it and does not. A cookie_preference
  // source replaces the cookie completely: if it returns no value, the cookie is not consulted.
  std::optional<int> pref;
  if (src.cookie_preference) {
    pref = src.cookie_preference(r);
  } else if (cookiesession::DefaultStore()) {
    if (auto p = cookiesession::SessionCookiePreference(r)) pref = static_cast<int>(*p);
  }
  ShouldShowCookieBanner = !pref.has_value();
  ShowWikiGuideLinks = opts.ShowWikiGuideLinks;
  AllowAllCookies = pref == 1;

  // This can only switch the wide layout on, so a page that set WideContainer itself keeps it
  // without a sidebar.
  if (ScrollspySidebar) WideContainer = true;
}

// Builds a new map from the current members on each call, so it must run after SetVars. The User
// and Game entries still point at their originals. Custom CSS and the crash-report address carry
// trust marks for the place they are used in; the CSS is passed through SafeStyleText first
// because its mark vouches for it.
views::Map BaseTemplateVars::Fields() const {
  views::Map m;
  auto set = [&](const char* k, Value v) { m.insert_or_assign(views::MapKey(k), std::move(v)); };
  set("Game", Value(std::shared_ptr<const views::Object>(std::make_shared<GameObject>(Game))));
  set("Messages", StringList(Messages));
  set("Errors", StringList(Errors));
  set("ServerID", ServerID);
  set("ServerName", ServerName);
  set("CustomCSS", Value::Trusted(views::Trust::kCSS, SafeStyleText(CustomCSS)));
  set("User", Value(std::shared_ptr<const views::Object>(std::make_shared<UserObject>(&User))));
  set("Theme", Theme);
  set("Request", Request ? RequestValue(*Request) : Value());
  set("Debug", Debug);
  set("MonitoringEnabled", MonitoringEnabled);
  set("SentryDSN", Value::Trusted(views::Trust::kJSStr, SentryDSN));
  set("WideContainer", WideContainer);
  set("ScrollspySidebar", ScrollspySidebar);
  views::List links;
  for (const auto& l : ScrollspyLinks) links.push_back(views::Dict({{"ID", l.ID}, {"Name", l.Name}, {"Hidden", l.Hidden}}));
  set("ScrollspyLinks", Value(std::move(links)));
  set("Navigation", MenuObject::Menu(Navigation));
  set("CanSteamUpdate", CanSteamUpdate);
  set("BaseURL", BaseURL);
  set("ServerUpdateAvailable", ServerUpdateAvailable);
  set("ShouldShowCookieBanner", ShouldShowCookieBanner);
  set("AllowAllCookies", AllowAllCookies);
  set("FaviconURL", FaviconURL);
  set("ShowWikiGuideLinks", ShowWikiGuideLinks);
  set("Servers", Servers);
  set("LoggedIn", LoggedIn());
  set("IsEvo", IsEvo());
  // The page's variables go in last so that they win: a page that set "ServerName" replaces the
  // layout's value.
  for (const auto& [name, value] : page_) m.insert_or_assign(name, value);
  return m;
}

BaseTemplateVars& BaseTemplateVars::Set(std::string_view name, views::Value value) {
  page_.insert_or_assign(views::MapKey(std::string(name)), std::move(value));
  return *this;
}

// The trust mark is the difference from Set. Text that came from a user belongs in Set, which adds
// no mark of its own.
BaseTemplateVars& BaseTemplateVars::SetHTML(std::string_view name, std::string html) {
  return Set(name, views::Value::Trusted(views::Trust::kHTML, std::move(html)));
}

Expected<std::unique_ptr<ViewRenderer>> ViewRenderer::New(std::shared_ptr<const views::FileSet> fs, bool reload,
                                                          ManagerStore* store, std::shared_ptr<const GameDetails> game,
                                                          PageSources sources) {
  RegisterRecordMethods();
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<ViewRenderer> r(new ViewRenderer());
  r->store_ = store;
  r->game_ = std::move(game);
  r->sources_ = std::move(sources);
  // The function members start empty and are filled below; this has to happen before deps is moved
  // into TemplateFuncs.
  TemplateFuncDeps deps{AssetHelper("/", "", "", {{"cb", BuildVersion}}), nullptr, nullptr};
  // Looks up the guide for the request's path and the game's name. Arguments of the wrong kind, a
  // game without a text name or a path without a guide give an empty value instead of an error, so
  // a template can simply test the result.
  deps.guide = [](const Value& request, const Value& game) -> Value {
    if (request.kind() != views::Kind::kObject || game.kind() != views::Kind::kObject) return Value();
    const httpd::Request* req = RequestOf(request.AsObject());
    auto name = game.AsObject().Field("Name");
    if (!req || !name || !name->IsText()) return Value();
    const Guide* g = GetGuide(req->path, name->AsString());
    return g ? views::RecordValue(*g) : Value();
  };
  // Held weakly so that the template functions do not extend the game's life. Once it is gone, the
  // changelog is an empty string.
  std::weak_ptr<const GameDetails> weak = r->game_;
  deps.changelog_html = [weak] {
    auto g = weak.lock();
    return g ? changelog::GetChangelogHTML(g->Name()) : std::string();
  };
  r->views_ = std::make_unique<views::Renderer>(std::move(fs), TemplateFuncs(std::move(deps)));
  r->views_->SetDirs("layout", "partials", "pages");
  r->views_->SetTemplateExtension(".html");
  r->views_->SetReload(reload);
  // Init comes after the folders, extension and reload mode are set. If it fails, the error is
  // returned and the half-built renderer is destroyed.
  ORVALO_TRY(r->views_->Init());
  return r;
}

Status ViewRenderer::LoadTemplate(httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                                  BaseTemplateVars* vars) {
  // Takes the place of a null vars. It lives on this stack frame, which is enough because Render
  // is called before the function returns.
  BaseTemplateVars fresh;
  if (!vars) vars = &fresh;
  vars->AttachDeps(game_.get(), store_, servers_);
  vars->SetSources(&sources_);
  vars->SetMenu(&menu_);
  // The data reads the record after SetVars has filled it.
  struct Deferred final : views::Object {
    explicit Deferred(const BaseTemplateVars* v) : v(v) {}
    Expected<Value> Field(std::string_view name) const override {
      // The map is built on the first lookup and reused for later ones, so changes to the record
      // after that are not seen. Building it earlier would capture the members before SetVars had
      // filled them. Each LoadTemplate call has its own object, so requests do not share this
      // cache.
      if (!m) m = v->Fields();
      auto it = m->find(name);
      if (it == m->end()) return Unexpected(views::ErrNoField.Wrapf("can't evaluate field {} in page variables", name));
      return it->second;
    }
    const BaseTemplateVars* v;
    mutable std::optional<views::Map> m;
  };
  Value data(std::shared_ptr<const views::Object>(std::make_shared<Deferred>(vars)));
  return views_->Render(w, r, "base", page, vars, data);
}

void ViewRenderer::MustLoadTemplate(httpd::ResponseWriter& w, httpd::Request& r, std::string_view page,
                                    BaseTemplateVars* vars) {
  auto s = LoadTemplate(w, r, page, vars);
  if (s) return;
  // The crash report is sent only if a client is set up; the log line below is written either way.
  if (auto client = crashreport::Default()) {
    client->Capture({fmt::format("Unable to load template: {}: {}", page, s.error().Message()), "", r.target});
  }
  logging::WithError(s.error()).Errorf("Unable to load template: {}", page);
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(500);
  w.Write("unable to load template");
}

}  // namespace orvalo
