#pragma once
// Pages from a file set of templates: every page file is parsed together with
// one layout and all partials into its own set, kept by (layout, page path),
// and rendered into a buffer that reaches the response only when complete.
//
//   views::Renderer r(views::EmbeddedFiles(embed::ViewsFS()), funcs);
//   ORVALO_TRY(r.Init());
//   r.MustRender(w, req, "base", "home.html", &vars, data);

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/embed/embed.h"
#include "libs/httpd/http.h"
#include "libs/views/template.h"

namespace orvalo::views {

// A read-only tree of files with '/'-separated relative paths.
class FileSet {
 public:
  virtual ~FileSet() = default;
  // Every file below dir (recursively), sorted by path.
  virtual Expected<std::vector<std::string>> Walk(std::string_view dir) const = 0;
  virtual Expected<std::string> ReadFile(std::string_view path) const = 0;
};

extern const Error ErrFileNotFound;  // "views: file not found"

// The files embedded in the binary; fs must outlive the set (embedded sets are static).
std::shared_ptr<const FileSet> EmbeddedFiles(const embed::FS& fs);
// Files held in memory, path → content.
std::shared_ptr<const FileSet> MemoryFiles(std::map<std::string, std::string> files);

// The page-variables contract: filled once just before the page executes.
class BaseTemplate {
 public:
  virtual ~BaseTemplate() = default;
  virtual void SetVars(httpd::Request& r, httpd::ResponseWriter& w) = 0;
};

using FuncMap = std::map<std::string, ContextFunction, std::less<>>;

// Wraps a function that does not need to know its call.
ContextFunction Plain(Function f);

class Renderer {
 public:
  Renderer(std::shared_ptr<const FileSet> fs, FuncMap funcs);

  // (Re)parses every template. Entries of pages that have gone stay.
  Status Init();
  // The parsed set of (layout, page), or ErrTemplateNotFound.
  Expected<std::shared_ptr<const Set>> GetTemplate(std::string_view layout, std::string_view page) const;

  // Calls vars->SetVars (when vars is set), executes the template named by the
  // layout with data into a buffer and sends it with status 200 and an HTML
  // content type. On an error nothing has been written to w.
  Status Render(httpd::ResponseWriter& w, httpd::Request& r, std::string_view layout, std::string_view page,
                BaseTemplate* vars, const Value& data);
  // Render; on error logs "Could not load template: %s" and answers 500.
  void MustRender(httpd::ResponseWriter& w, httpd::Request& r, std::string_view layout, std::string_view page,
                  BaseTemplate* vars, const Value& data);

  void SetReload(bool reload) { reload_ = reload; }
  void SetTemplateExtension(std::string ext) { template_extension_ = std::move(ext); }
  void SetDirs(std::string layouts, std::string partials, std::string pages);

 private:
  std::shared_ptr<const FileSet> fs_;
  FuncMap func_map_;
  bool reload_ = false;
  std::string layouts_dir_ = "layout";
  std::string partials_dir_ = "partials";
  std::string pages_dir_ = "pages";
  std::string template_extension_ = ".html";
  mutable std::mutex mutex_;  // guards templates_
  std::map<std::string, std::map<std::string, std::shared_ptr<const Set>, std::less<>>, std::less<>> templates_;
};

// Writes the complete page: Content-Type (unless set), status 200, body.
void WriteHTML(httpd::ResponseWriter& w, std::string_view html);

}  // namespace orvalo::views
