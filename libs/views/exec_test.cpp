// Control structures, pipelines, variables and built-in functions, run in
// plain-text mode so that the output shows exactly what the executor did.

#include <gtest/gtest.h>

#include "libs/views/template.h"

namespace orvalo::views {
namespace {

// Small templates are run in text mode, where no contextual escaping alters the output, and the
// result is compared with an exact string or searched for part of an error message. Render()
// parses and executes each one in a new set and marks failures as PARSE or EXEC, so output and
// errors go through the same string comparison. The tests move from field access and control
// structures through variables, pipelines and built-in functions to the errors of both stages. All
// cases read the values built here, and nothing is kept between renders.
Value Data() {
  // The map entries are listed out of key order, so output such as "a:1,m:13,z:26," can only come
  // from sorting. Several values count as false (0, the empty string, the empty list), and cases
  // use the absent name Missing as nil.
  return Dict({
      {"Name", "Spa"},
      {"Empty", ""},
      {"Zero", 0},
      {"Count", 3},
      {"Pi", 3.14159},
      {"Yes", true},
      {"No", false},
      {"List", List{Value("a"), Value("b"), Value("c")}},
      {"None", List{}},
      {"Map", Map{{MapKey("z"), Value(26)}, {MapKey("a"), Value(1)}, {MapKey("m"), Value(13)}}},
      {"IntMap", Map{{MapKey(int64_t{10}), Value("ten")}, {MapKey(int64_t{2}), Value("two")}}},
      {"Nested", Dict({{"Inner", Dict({{"Deep", "down"}})}})},
      {"Lap", Duration::Milliseconds(1500)},
  });
}

// The default argument is evaluated on each call, so every render starts from new data. The
// template is named "t", which is why expected messages contain "t:1:".
std::string Render(std::string_view text, const Value& data = Data()) {
  auto set = Set::Text();
  set.SetLimits(Limits{});
  if (auto s = set.Parse("t", text); !s) return "PARSE: " + s.error().Message();
  auto r = set.Execute("t", data);
  if (!r) return "EXEC: " + r.error().Message();
  return *r;
}

struct Case {
  const char* text;
  const char* want;
};

void RenderTable(std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(Render(c.text), c.want) << c.text;
}

// A missing field prints nothing, and so does a field of a missing field. A character literal is a
// number, so 'a' prints 97, and a backquoted string keeps its backslash and n as two characters.
// Maps print in key order, and $ is the whole data value.
TEST(Exec, FieldsAndLiterals) {
  RenderTable({
      {"{{.Name}}", "Spa"},
      {"{{.Nested.Inner.Deep}}", "down"},
      {"{{.Missing}}|{{.Missing.Deeper}}", "|"},
      {"{{.Count}} {{.Pi}} {{.Yes}} {{.Lap}}", "3 3.14159 true 1.5s"},
      {"{{.List}} {{.Map}}", "[a b c] map[a:1 m:13 z:26]"},
      {"{{\"q\\\"x\"}} {{`raw\\n`}} {{12}} {{-3}} {{1.5}} {{0x10}} {{'a'}} {{true}}", "q\"x raw\\n 12 -3 1.5 16 97 true"},
      {"{{(.Nested).Inner.Deep}}", "down"},
      {"{{$}}", "map[Count:3 Empty: IntMap:map[2:two 10:ten] Lap:1.5s List:[a b c] Map:map[a:1 m:13 z:26] Name:Spa Nested:map[Inner:map[Deep:down]] No:false None:[] Pi:3.14159 Yes:true Zero:0]"},
  });
}

// Zero, empty text, an empty list and a missing value all take the else branch. In the else-if
// chain 0 and "" fail, then 3 succeeds and gives "c". Inside {{with}} the dot is the tested value,
// also after {{else with}}.
TEST(Exec, Conditionals) {
  RenderTable({
      {"{{if .Yes}}y{{end}}", "y"},
      {"{{if .No}}y{{else}}n{{end}}", "n"},
      {"{{if .Zero}}a{{else if .Empty}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
      {"{{if .None}}a{{else}}empty list{{end}}", "empty list"},
      {"{{if .Missing}}a{{else}}missing{{end}}", "missing"},
      {"{{with .Nested.Inner}}{{.Deep}}{{end}}", "down"},
      {"{{with .Empty}}x{{else}}none{{end}}", "none"},
      {"{{with .Zero}}x{{else with .Name}}{{.}}{{end}}", "Spa"},
      {"{{if and .Yes .Count}}both{{end}} {{if or .No .Zero}}x{{else}}neither{{end}}", "both neither"},
      {"{{if not .No}}not{{end}}", "not"},
  });
}

// A single range variable receives the element, while two receive index or key and element.
// Integer keys sort as numbers: 2 comes before 10, though as text "10" would come first. Ranging
// over 3 yields 0, 1 and 2. The dot changes on each pass, but $ remains the root data.
TEST(Exec, RangeOverListsMapsAndInts) {
  RenderTable({
      {"{{range .List}}[{{.}}]{{end}}", "[a][b][c]"},
      {"{{range $i, $v := .List}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"{{range $v := .List}}{{$v}}{{end}}", "abc"},
      {"{{range $k, $v := .Map}}{{$k}}:{{$v}},{{end}}", "a:1,m:13,z:26,"},
      {"{{range $k, $v := .IntMap}}{{$k}}={{$v}} {{end}}", "2=two 10=ten "},
      {"{{range .None}}x{{else}}nothing{{end}}", "nothing"},
      {"{{range .Missing}}x{{else}}nil is empty{{end}}", "nil is empty"},
      {"{{range .Count}}{{.}}{{end}}", "012"},
      {"{{range .List}}{{if eq . \"b\"}}{{break}}{{end}}{{.}}{{end}}", "a"},
      {"{{range .List}}{{if eq . \"b\"}}{{continue}}{{end}}{{.}}{{end}}", "ac"},
      {"{{range .List}}{{$.Name}}{{end}}", "SpaSpaSpa"},
  });
}

// ":=" declares in the current block and "=" assigns to the variable already in scope. Assigning
// inside {{if}} therefore changes the outer $x to 2, while redeclaring there prints 2 and then the
// untouched 1. The last row carries a value across passes: 0, 0a, 0ab, 0abc.
TEST(Exec, VariablesAndScope) {
  RenderTable({
      {"{{$x := .Name}}{{$x}}", "Spa"},
      {"{{$x := 1}}{{if .Yes}}{{$x = 2}}{{end}}{{$x}}", "2"},
      {"{{$x := 1}}{{if .Yes}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
      {"{{with $n := .Nested}}{{$n.Inner.Deep}}{{end}}", "down"},
      {"{{range $i, $e := .List}}{{end}}{{with .Nested}}{{$.Name}}{{end}}", "Spa"},
      {"{{$s := 0}}{{range .List}}{{$s = printf \"%v%v\" $s .}}{{end}}{{$s}}", "0abc"},
  });
  // A variable ends with the block that declared it, and the parser reports later uses before any
  // data is read.
  EXPECT_EQ(Render("{{if .Yes}}{{$x := 1}}{{end}}{{$x}}"), "PARSE: views: t:1: undefined variable \"$x\"");
  EXPECT_EQ(Render("{{$y = 1}}"), "PARSE: views: t:1: undefined variable \"$y\"");
}

// "{{-" followed by a space removes the whitespace before the action, newlines included, and "-}}"
// removes what follows. In the second row only the left side is trimmed, so the space and newline
// before "b" stay. Without the space the minus belongs to the number, so {{-3}} prints -3.
TEST(Exec, WhitespaceTrimmingAndComments) {
  RenderTable({
      {"a  {{- .Name -}}  b", "aSpab"},
      {"a \n {{- .Name}} \n b", "aSpa \n b"},
      {"<{{- /* gone */ -}}  >", "<>"},
      {"a{{/* a comment\nover lines */}}b", "ab"},
      {"{{range .List -}}\n  {{.}}\n{{- end}}", "abc"},
      {"{{-3}}", "-3"},
  });
}

// The piped value becomes the last argument of the next command: "x" piped into printf "%s-%s" "a"
// gives "a-x".
TEST(Exec, PipelinesAndParentheses) {
  RenderTable({
      {"{{.Name | printf \"%s!\"}}", "Spa!"},
      {"{{\"x\" | printf \"%s-%s\" \"a\"}}", "a-x"},
      {"{{printf \"%d\" (len .List)}}", "3"},
      {"{{(index .List 1) | printf \"<%s>\"}}", "<b>"},
      {"{{len .Name | printf \"%03d\"}}", "003"},
  });
}

// With more than two arguments eq is true if the first equals one of the others. The functions and
// and or return an operand, not a boolean: the first that decides the result, or else the last.
// Thus "and 1 0 2" gives 0, and "or 0 \"\"" gives an empty string, which explains the trailing
// space. A duration compares as its nanoseconds.
TEST(Exec, Comparisons) {
  RenderTable({
      {"{{eq .Count 3}} {{eq .Name \"x\" \"Spa\"}} {{eq .Name \"x\" \"y\"}}", "true true false"},
      {"{{ne .Count 2}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge \"b\" \"a\"}}", "true true true true true"},
      {"{{eq .Missing nil}} {{eq .Lap 1500000000}} {{lt -1 .Count}}", "true true true"},
      {"{{and 1 0 2}} {{and 1 2}} {{or 0 \"\" \"x\"}} {{or 0 \"\"}}", "0 2 x "},
  });
  EXPECT_NE(Render("{{eq .Name 1}}").find("incompatible types for comparison"), std::string::npos);
  EXPECT_NE(Render("{{lt .List 1}}").find("comparison"), std::string::npos);
  // or stops at the first true value: the erroring call is never made.
  EXPECT_EQ(Render("{{or .Yes (index .List 99)}}"), "true");
  // Here the first operand is true and does not settle the result, so the second call is made and
  // its error surfaces.
  EXPECT_NE(Render("{{and .Yes (index .List 99)}}").find("index out of range: 99"), std::string::npos);
}

// An unknown map key yields an empty value, while a list index beyond the end is an error. Slice
// bounds exclude the end: 0 2 of "Spa" is "Sp". The print function puts a space only between two
// operands that are both not strings, giving "a1 2b"; println separates all of them and adds a
// newline. Query escaping writes a space as "+".
TEST(Exec, Builtins) {
  RenderTable({
      {"{{len .List}} {{len .Map}} {{len .Name}}", "3 3 3"},
      {"{{index .List 2}} {{index .Map \"m\"}} {{index .IntMap 10}} [{{index .Map \"nope\"}}]", "c 13 ten []"},
      {"{{index .Nested \"Inner\" \"Deep\"}}", "down"},
      {"{{slice .Name 1}} {{slice .Name 0 2}} {{slice .List 1 2}}", "pa Sp [b]"},
      {"{{print \"a\" 1 2 \"b\"}}|{{println 1 \"x\"}}|", "a1 2b|1 x\n|"},
      {"{{html \"<a href='x'>&\"}}", "&lt;a href=&#39;x&#39;&gt;&amp;"},
      {"{{urlquery \"a b&c=d/é\"}}", "a+b%26c%3Dd%2F%C3%A9"},
      {"{{js \"it's <b>\\\"\"}}", "it\\u0027s \\u003cb\\u003e\\u0022"},
  });
}

// Missing, surplus or mismatched arguments do not stop execution; they leave a marker such as
// %!d(MISSING) in the output. An integer is accepted by %.1f, so 2 gives 2.0. The %v form of a
// double switches to an exponent for very large or small values: 1e21 and 1e-05, but 100000.
TEST(Exec, Printf) {
  RenderTable({
      {"{{printf \"%s|%5s|%-5s|%.2s\" \"ab\" \"ab\" \"ab\" \"abc\"}}", "ab|   ab|ab   |ab"},
      {"{{printf \"%d|%5d|%-5d|%05d|%+d\" 42 42 42 42 42}}", "42|   42|42   |00042|+42"},
      {"{{printf \"%f|%.2f|%8.3f|%e|%g\" 3.14159 3.14159 3.14159 1234.5 0.5}}", "3.141590|3.14|   3.142|1.234500e+03|0.5"},
      {"{{printf \"%x|%X|%x|%o|%b\" 255 255 \"hi\" 8 5}}", "ff|FF|6869|10|101"},
      {"{{printf \"%q|%q|%v|%t|%%|%c\" \"a\\\"b\" 65 .List true 9731}}", "\"a\\\"b\"|'A'|[a b c]|true|%|\xE2\x98\x83"},
      {"{{printf \"%d %d\" 1}}", "1 %!d(MISSING)"},
      {"{{printf \"%d\" 1 2}}", "1%!(EXTRA int=2)"},
      {"{{printf \"%d\" \"x\"}}", "%!d(string=x)"},
      {"{{printf \"%.1f\" 2}}", "2.0"},
      {"{{printf \"%v\" 1e21}} {{printf \"%v\" 100000.0}} {{0.00001}}", "1e+21 100000 1e-05"},
  });
  // An excessive width is an error, unlike the markers above.
  EXPECT_NE(Render("{{printf \"%99999d\" 1}}").find("width too large"), std::string::npos);
}

// The reported line is that of the failing action, so two leading newlines give t:3. Strings have
// a length but cannot be ranged over, and a slice bound past the end is refused rather than
// shortened.
TEST(Exec, ExecutionErrors) {
  struct ErrCase {
    const char* text;
    const char* want;  // a part of the message
  };
  for (const auto& c : std::initializer_list<ErrCase>{
           {"{{.Name.Field}}", "t:1: executing \"t\": can't evaluate field Field in type string"},
           {"\n\n{{index .List 5}}", "t:3: executing \"t\": error calling index: index out of range: 5"},
           {"{{len 3}}", "len of type int"},
           {"{{range .Name}}{{end}}", "range can't iterate over string"},
           {"{{.Map.a 1}}", "a is not a method but has arguments"},
           {"{{slice .Name 2 9}}", "slice index out of range"},
           {"{{template \"nope\"}}", "no such template \"nope\""},
       }) {
    std::string got = Render(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " gave " << got;
  }
}

TEST(Exec, ParseErrorsNameFileAndLine) {
  struct ErrCase {
    const char* text;
    const char* want;
  };
  for (const auto& c : std::initializer_list<ErrCase>{
           {"{{if .X}}", "t:1: unexpected EOF"},
           {"a\nb\n{{end}}", "t:3: unexpected {{end}}"},
           {"{{.X", "unclosed action"},
           {"\n{{nofunc 1}}", "t:2: function \"nofunc\" not defined"},
           {"{{\"a\" 1}}", "can't give argument to non-function"},
           {"{{break}}", "{{break}} outside {{range}}"},
           {"{{/* open", "unclosed comment"},
           {"{{\"abc}}", "unterminated quoted string"},
           {"{{if 1}}{{else}}{{else}}{{end}}", "expected {{end}}, found {{else}}"},
           {"{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}", "multiple definition of template \"a\""},
           {"{{nil}}", "nil is not a command"},
           {"{{3 | .X}}", ""},
           {"{{ @ }}", "unexpected \"@\" in action"},
           {"{{if 1}}{{define \"x\"}}{{end}}{{end}}", "inside a control structure"},
           {"\n\n{{(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((1)))}}", "nesting too deep"},
       }) {
    std::string got = Render(c.text);
    EXPECT_NE(got.find(c.want), std::string::npos) << c.text << " gave " << got;
  }
}

}  // namespace
}  // namespace orvalo::views
