#pragma once
// A small syntax highlighter for the texts the pages show: configuration files
// (JSON, YAML, INI), diffs and log output. Output is one <pre> with inline styles
// (no class names, so it needs no style sheet), numbered lines and long lines
// wrapped.

#include <string>
#include <string_view>

namespace orvalo::highlight {

enum class Style {
  Dark,   // "native": light text on a near-black ground
  Light,  // "github": dark text on white
};

// The style of a page theme: "auto" and "dark" are dark, "light" is light, and
// anything else gets the default style (light).
Style StyleForTheme(std::string_view theme);

// The style by its name, "native" or "github"; other names give the default style.
Style StyleByName(std::string_view name);

// The text after the last '.' of the last path element: "a/b/server_config.json"
// gives "json"; no dot, or a dot ending the name, gives "".
std::string LanguageFromFileName(std::string_view file_name);

// Whether a language name (case-insensitive) has a lexer of its own: json; yaml,
// yml; ini, cfg, conf; diff, patch, udiff; log. Every other name is highlighted
// as plain text.
bool HasLexer(std::string_view language);

// The code as HTML. Never fails: text a lexer does not understand stays plain,
// escaped.
std::string Highlight(std::string_view language, std::string_view code, Style style);

}  // namespace orvalo::highlight
