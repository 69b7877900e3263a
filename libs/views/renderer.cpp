/*
 * Turns a file set into compiled template sets and renders pages from them. Init reads the files,
 * parses each layout into a base set, clones that for every page and stores the result by layout
 * name and page path; GetTemplate looks a set up, and Render executes it into a string that
 * WriteHTML sends. Directories and extension are read by Init, so they have to be set before it,
 * and Init has to run before the first lookup unless reload is on. The mutex covers the table
 * only: execution happens outside it, on a shared pointer that keeps the set alive even if Init
 * replaces the entry.
 */
#include "libs/views/renderer.h"

#include <algorithm>

#include "pkg/logging/logging.h"

namespace orvalo::views {

const Error ErrFileNotFound = Error::New("views: file not found");

namespace {

// The slash test keeps similar names apart: for dir pages, pages/home.html is below it, but
// pages2/x.html is not, because the character at index 5 is a 2. The directory's own path does not
// count as below itself, and an empty dir matches every path.
bool UnderDir(std::string_view path, std::string_view dir) {
  if (dir.empty()) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

class EmbeddedFileSet final : public FileSet {
 public:
  explicit EmbeddedFileSet(const embed::FS& fs) : fs_(fs) {}
  Expected<std::vector<std::string>> Walk(std::string_view dir) const override {
    std::vector<std::string> out;
    for (const auto& f : fs_.Files()) {
      if (UnderDir(f.path, dir)) out.emplace_back(f.path);
    }
    // The interface promises paths in order, so the result must not depend on the order in which
    // Files() lists them.
    std::sort(out.begin(), out.end());
    return out;
  }
  Expected<std::string> ReadFile(std::string_view path) const override {
    const embed::File* f = fs_.Open(path);
    // Wrapping adds the path to the message while callers can still test for ErrFileNotFound.
    if (!f) return Unexpected(ErrFileNotFound.Wrapf("{}", path));
    return std::string(f->data);
  }

 private:
  const embed::FS& fs_;
};

class MemoryFileSet final : public FileSet {
 public:
  explicit MemoryFileSet(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  Expected<std::vector<std::string>> Walk(std::string_view dir) const override {
    std::vector<std::string> out;
    // The map iterates by ascending key, so the result is already sorted.
    for (const auto& [path, _] : files_) {
      if (UnderDir(path, dir)) out.push_back(path);
    }
    return out;
  }
  Expected<std::string> ReadFile(std::string_view path) const override {
    // This map has the default comparison, which cannot search by string_view, so the lookup needs
    // a real string.
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Unexpected(ErrFileNotFound.Wrapf("{}", path));
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

bool HasExtension(std::string_view path, std::string_view ext) {
  return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
}

// layout/base.html with the extension .html gives base. A path without a slash is taken whole, and
// a name without the extension stays as it is.
std::string BaseNameWithoutExt(std::string_view path, std::string_view ext) {
  auto slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (HasExtension(base, ext)) base.remove_suffix(ext.size());
  return std::string(base);
}

}  // namespace

std::shared_ptr<const FileSet> EmbeddedFiles(const embed::FS& fs) { return std::make_shared<EmbeddedFileSet>(fs); }
std::shared_ptr<const FileSet> MemoryFiles(std::map<std::string, std::string> files) {
  return std::make_shared<MemoryFileSet>(std::move(files));
}

ContextFunction Plain(Function f) {
  return [f = std::move(f)](const CallInfo&, std::span<const Value> args) { return f(args); };
}

Renderer::Renderer(std::shared_ptr<const FileSet> fs, FuncMap funcs) : fs_(std::move(fs)), func_map_(std::move(funcs)) {}

void Renderer::SetDirs(std::string layouts, std::string partials, std::string pages) {
  layouts_dir_ = std::move(layouts);
  partials_dir_ = std::move(partials);
  pages_dir_ = std::move(pages);
}

// All files are read before the table is touched, so a read error leaves it as it was. A parse or
// compile error ends the pass midway: sets stored up to then stay, and the other entries keep
// their former sets.
Status Renderer::Init() {
  std::lock_guard lock(mutex_);
  struct File {
    std::string path;
    std::string text;
  };
  auto list = [&](const std::string& dir) -> Expected<std::vector<File>> {
    auto paths = fs_->Walk(dir);
    if (!paths) return Unexpected(paths.error());
    std::vector<File> out;
    for (auto& p : *paths) {
      // Files with another extension are skipped before they are read, so notes may lie next to
      // the templates.
      if (!HasExtension(p, template_extension_)) continue;
      auto text = fs_->ReadFile(p);
      if (!text) return Unexpected(text.error());
      out.push_back({std::move(p), std::move(*text)});
    }
    return out;
  };
  auto layouts = list(layouts_dir_);
  if (!layouts) return Unexpected(layouts.error());
  auto pages = list(pages_dir_);
  if (!pages) return Unexpected(pages.error());
  auto partials = list(partials_dir_);
  if (!partials) return Unexpected(partials.error());

  for (const auto& layout : *layouts) {
    const std::string name = BaseNameWithoutExt(layout.path, template_extension_);
    auto base = Set::HTML();
    // Functions must be known before the first Parse, because a call to an unknown one is a parse
    // error.
    for (const auto& [fn_name, fn] : func_map_) base.AddFunc(fn_name, fn);
    ORVALO_TRY(base.Parse(layout.path, layout.text));
    for (const auto& page : *pages) {
      std::string rel = page.path;
      if (!pages_dir_.empty()) {
        // Guards the cut below against a FileSet that returns a path from elsewhere. For
        // pages/manager/logs.html the cut drops pages and its slash, six characters, and the key
        // becomes manager/logs.html.
        if (!UnderDir(rel, pages_dir_)) return Unexpected(Error::Format("views: {} is not below {}", rel, pages_dir_));
        rel = rel.substr(pages_dir_.size() + 1);
      }
      // A clone per page keeps definitions apart: every page may define its own content without
      // replacing that of another.
      auto set = base.Clone();
      ORVALO_TRY(set.Parse(page.path, page.text));
      for (const auto& partial : *partials) ORVALO_TRY(set.Parse(partial.path, partial.text));
      // Compiling comes before the set is shared as const, since requests execute it without
      // holding the lock.
      ORVALO_TRY(set.Compile());
      templates_[name].insert_or_assign(std::move(rel), std::make_shared<const Set>(std::move(set)));
    }
  }
  return {};
}

Expected<std::shared_ptr<const Set>> Renderer::GetTemplate(std::string_view layout, std::string_view page) const {
  std::lock_guard lock(mutex_);
  auto l = templates_.find(layout);
  if (l == templates_.end()) return Unexpected(ErrTemplateNotFound.Wrapf("layout {}", layout));
  auto p = l->second.find(page);
  if (p == l->second.end()) return Unexpected(ErrTemplateNotFound.Wrapf("page {}", page));
  return p->second;
}

Status Renderer::Render(httpd::ResponseWriter& w, httpd::Request& r, std::string_view layout, std::string_view page,
                        BaseTemplate* vars, const Value& data) {
  // Init locks the mutex itself and GetTemplate does so again afterwards. The mutex is not
  // recursive, so Render must not hold it around these calls.
  if (reload_) ORVALO_TRY(Init());
  auto set = GetTemplate(layout, page);
  if (!set) return Unexpected(set.error());
  // Filled only once the page is known to exist, and before it executes. vars is not handed to the
  // template, so whatever the page needs from it has to be reachable through data.
  if (vars) vars->SetVars(r, w);
  std::string out;
  ORVALO_TRY((*set)->ExecuteTo(out, layout, data));
  WriteHTML(w, out);
  return {};
}

void Renderer::MustRender(httpd::ResponseWriter& w, httpd::Request& r, std::string_view layout, std::string_view page,
                          BaseTemplate* vars, const Value& data) {
  if (auto s = Render(w, r, layout, page, vars, data); !s) {
    logging::WithError(s.error()).Errorf("Could not load template: {}", page);
    // Replaces a Content-Type that may have been set for the page, as the body is now plain text.
    // Render returns its errors before it reaches WriteHTML, so the status can still be chosen
    // here.
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.Write("Internal Server Error\n");
  }
}

void WriteHTML(httpd::ResponseWriter& w, std::string_view html) {
  // A type set earlier, for instance by SetVars, is kept. The header has to be complete before
  // WriteHeader sends it.
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(html);
}

}  // namespace orvalo::views
