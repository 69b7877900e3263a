#pragma once
// Template sets: parse files written in the {{ action }} syntax, then execute a
// named template with a data value into a string.
//
//   auto set = views::Set::HTML();
//   set.AddFunc("upper", [](std::span<const Value> a) -> Expected<Value> {...});
//   ORVALO_TRY(set.Parse("layout/base.html", layout_text));   // defines "base", blocks
//   views::Set page = set.Clone();                               // share the layout
//   ORVALO_TRY(page.Parse("pages/home.html", page_text));        // {{define "content"}}
//   ORVALO_TRY(page.Compile());                                  // contextual escaping
//   auto html = page.Execute("base", data);
//
// HTML sets escape every printed value for the place it lands in (text,
// attribute, URL, script, style); Text sets print values as they are and run
// within Limits, for templates that users type in settings.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "libs/core/expected.h"
#include "libs/views/value.h"

namespace orvalo::views {

// What a context-aware function learns about its call.
struct CallInfo {
  std::string_view function;  // the name it was called by
  std::string_view file;      // the template file and line of the call
  int line = 0;
};

using Function = std::function<Expected<Value>(std::span<const Value> args)>;
using ContextFunction = std::function<Expected<Value>(const CallInfo& call, std::span<const Value> args)>;

// Bounds of one execution; 0 means unbounded.
struct Limits {
  size_t max_output = 0;    // bytes written
  uint64_t max_steps = 0;   // nodes and commands evaluated
  int max_depth = 100;      // nested {{template}} calls
};

// The bounds of a Text set unless changed: lobby names and the like are short.
inline constexpr Limits kSandboxLimits{64 * 1024, 100000, 20};

extern const Error ErrTemplateNotFound;  // "views: template not found"
extern const Error ErrOutputLimit;
extern const Error ErrStepLimit;
extern const Error ErrDepthLimit;

namespace detail {
struct Compiled;
struct FuncEntry {
  ContextFunction fn;
};
using FuncTable = std::map<std::string, FuncEntry, std::less<>>;
}  // namespace detail

class Set {
 public:
  enum class Mode { kHTML, kText };

  static Set HTML();
  static Set Text();

  Set(Set&&) noexcept;
  Set& operator=(Set&&) noexcept;
  ~Set();

  Mode mode() const { return mode_; }

  // Functions must be added before the templates that call them are parsed;
  // a name of a built-in function replaces it.
  Set& AddFunc(std::string name, Function fn);
  Set& AddFunc(std::string name, ContextFunction fn);
  Set& SetLimits(Limits limits);

  // Parses text under the name (a file name; errors say "name:line"). The
  // top-level text becomes template name, each {{define}}/{{block}} its own
  // template; a later non-empty definition replaces an earlier one.
  Status Parse(std::string_view name, std::string_view text);

  // An independent copy: parsing into it leaves this set as it is.
  Set Clone() const;

  // Escapes the set (HTML) or checks its template references (Text). Execute
  // compiles on first use; calling it after parsing reports errors early.
  Status Compile();

  bool Has(std::string_view name) const;

  // Runs template name with data as dot and $. Sets are safe to execute from
  // several threads once compiled.
  Expected<std::string> Execute(std::string_view name, const Value& data) const;
  Status ExecuteTo(std::string& out, std::string_view name, const Value& data) const;

 private:
  explicit Set(Mode m);
  Expected<std::shared_ptr<const detail::Compiled>> Compiled() const;

  struct Parsed;
  Mode mode_;
  Limits limits_;
  detail::FuncTable funcs_;
  std::shared_ptr<const Parsed> parsed_;
  mutable std::unique_ptr<std::mutex> mu_;
  mutable std::shared_ptr<const detail::Compiled> compiled_;
  mutable std::atomic<size_t> size_hint_{0};
};

}  // namespace orvalo::views
