#pragma once
// The preset pages: the searchable list, the quick-event form, new and edit
// (also a template for a copy), the default preset, star, import, export and delete.

#include <memory>

#include "libs/httpd/http.h"
#include "libs/views/value.h"
#include "orvalo/base_handler.h"
#include "orvalo/game.h"
#include "orvalo/multiserver.h"
#include "orvalo/presets.h"
#include "orvalo/registrar.h"
#include "orvalo/store_manager.h"

namespace orvalo {

// An imported preset file above this is refused before it is parsed.
inline constexpr size_t kMaxPresetFileBytes = 1 << 20;

class PresetHandler {
 public:
  struct Deps {
    std::shared_ptr<BaseHandler> base;
    std::shared_ptr<GameDetails> game;
    std::shared_ptr<PresetManager> presets;
    std::shared_ptr<MultiGridwarden> fleet;
    std::shared_ptr<ManagerStore> store;
  };
  explicit PresetHandler(Deps deps) : deps_(std::move(deps)) {}

  // "/presets": page, query, sort and the Starred and Scheduled switches.
  void List(httpd::ResponseWriter& w, httpd::Request& r);
  // "/quick".
  void Quick(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/new".
  void New(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/edit/{id}": GET shows (template=true a copy), POST saves.
  void Edit(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/edit-default".
  void EditDefault(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/star/{id}".
  void Star(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/import": GET shows the form, POST takes the file "PresetFile".
  void Import(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/delete/{id}".
  void Delete(httpd::ResponseWriter& w, httpd::Request& r);
  // "/presets/{id}/export".
  void Export(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  views::Value PresetCard(const Preset& p) const;
  // To the page the request came from, else the list.
  void RedirectBack(httpd::ResponseWriter& w, httpd::Request& r);
  void ShowEditor(httpd::ResponseWriter& w, httpd::Request& r, Preset p, std::string_view encode_log);

  Deps deps_;
};

// The search text the list asks the index for: the query with the switches'
// terms added or removed, then "+Starred" as "Starred:T*" and "-Starred" as
// "Starred:F*" (the same for Scheduled). Empty when nothing but blanks is left.
std::string PresetListSearchText(std::string_view query, bool starred, bool scheduled);

// The Content-Disposition of an exported preset: a plain name as it is in
// filename, characters that could break the header replaced there by "_", the
// exact name in filename* (RFC 6266).
std::string PresetExportDisposition(std::string_view name);
// The same rule for any download's file name.
std::string AttachmentDisposition(std::string_view file_name);

// The list among the top-level routes; the others behind the intro check.
void PresetRoutes(Registrar& reg, const std::shared_ptr<PresetHandler>& h);

}  // namespace orvalo
