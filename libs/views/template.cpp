/*
 * Holds named templates, prepares them once and renders them into strings. Parse adds trees to a
 * set, and the first use after it prepares them, with escaping in HTML mode or a plain reference
 * check in text mode; the result is kept under a mutex until the next Parse. ExecuteTo picks a
 * tree and hands it to an Exec, which walks the nodes and appends to the caller's string. An Exec
 * belongs to one render, so concurrent renders share the prepared trees and the functions but no
 * variables or buffers. Functions must be added before the text that calls them is parsed.
 */
#include "libs/views/template.h"

#include <fmt/format.h>

#include "libs/views/ast.h"
#include "libs/views/builtins.h"
#include "libs/views/escape.h"

namespace orvalo::views {

// These are wrapped with a name or a place before they are returned, so callers should test for
// them with Is.
const Error ErrTemplateNotFound = Error::New("views: template not found");
const Error ErrOutputLimit = Error::New("views: output limit exceeded");
const Error ErrStepLimit = Error::New("views: step limit exceeded");
const Error ErrDepthLimit = Error::New("views: template calls nested too deep");

namespace detail {
// What renders read, left unchanged once built. The names in non_text_end end inside a tag,
// attribute or the like: other templates may call them, but they can't be rendered on their own.
// The transparent comparison allows lookups by string_view without building a string.
struct Compiled {
  std::map<std::string, TreePtr, std::less<>> trees;
  std::set<std::string, std::less<>> non_text_end;
};
}  // namespace detail

// Shared between a set and its clones, so it must not be changed once a set holds it; Parse edits
// a copy and swaps that in.
struct Set::Parsed {
  std::map<std::string, detail::TreePtr> trees;
};

namespace {

using detail::Arg;
using detail::ArgType;
using detail::Command;
using detail::Node;
using detail::NodeList;
using detail::NodeType;
using detail::Pipe;
using detail::Tree;

// How a node ends. kError unwinds a failed render; its error is in Exec::err_.
enum class Flow { kNormal, kBreak, kContinue, kError };

// What a missing map key reads as.
const Value kNil;

// The state of a single render. Nodes report through Flow and expressions through Expected; an
// expression's error ends up in err_ as soon as a node sees it. The references given to the
// constructor must outlive the object.
class Exec {
 public:
  // The string may already hold text, so its size is kept and the output limit counts just what
  // this render adds.
  Exec(const detail::Compiled& set, const detail::FuncTable& funcs, const Limits& limits, std::string& out)
      : set_(set), funcs_(funcs), limits_(limits), out_(out), start_(out.size()) {}

  Status Run(const Tree& tree, const Value& data) {
    tree_ = &tree;
    vars_.clear();
    base_ = 0;
    // The data is stored as "$" at the bottom of the stack, beneath the mark that the root's Walk
    // takes, so it lasts for the whole render.
    vars_.push_back({"$", data});
    if (Walk(data, tree.root) == Flow::kError) return Unexpected(std::move(err_));
    return Ok();
  }

 private:
  // Wraps the cause so that Is still finds it, while the other form makes a new error from text.
  // Both read tree_, so within a call they name the called template and its file.
  Error Fail(int line, const Error& cause) const {
    return cause.Wrapf("views: {}:{}: executing {:?}", tree_->file, line, tree_->name);
  }
  Error Fail(int line, std::string_view msg) const {
    return Error::Format("views: {}:{}: executing {:?}: {}", tree_->file, line, tree_->name, msg);
  }

  // Keeps the error that ends the render.
  Flow Stop(Error e) {
    err_ = std::move(e);
    return Flow::kError;
  }

  // False, with the error kept, once the limit is passed.
  bool Step(int line) {
    // A limit of zero switches the count off. With a limit of 5000, step 5000 still runs and step
    // 5001 ends the render.
    if (limits_.max_steps != 0 && ++steps_ > limits_.max_steps) [[unlikely]] {
      Stop(Fail(line, ErrStepLimit));
      return false;
    }
    return true;
  }
  bool CheckOutput(int line) {
    // Checked after writing, so the string can pass the limit by one piece: with 1000 allowed and
    // 990 written, a text of 20 bytes leaves 1010 and then fails.
    if (limits_.max_output != 0 && out_.size() - start_ > limits_.max_output) [[unlikely]] {
      Stop(Fail(line, ErrOutputLimit));
      return false;
    }
    return true;
  }
  Flow Emitted(int line) { return CheckOutput(line) ? Flow::kNormal : Flow::kError; }

  // The value of a pipeline that only reads dot, a variable or a chain of
  // fields (.A.B, $x.A): fields of maps in place, without a copy, fields of
  // objects into holder. *out is null for any other pipeline, which EvalPipe
  // then runs. Counts the command's step as EvalPipe would. False on an error.
  bool Direct(const Value& dot, const Node& n, Value& holder, const Value*& out) {
    out = nullptr;
    if (!n.read) return true;
    const Arg& a = *n.read;
    const int line = n.read_line;
    const Value* cur = &dot;
    if (a.type == ArgType::kVariable) {
      cur = Var(a.name);
      // An unknown variable is left to EvalPipe, which words the error. This comes before the step
      // is counted, so the command isn't counted twice.
      if (!cur) return true;
    }
    if (!Step(line)) return false;
    for (const auto& f : a.fields) {
      switch (cur->kind()) {
        case Kind::kMap: {
          const auto& m = cur->AsMap();
          auto it = m.find(std::string_view(f.name));
          // Points into the map itself, which the caller's data keeps alive. A missing key reads
          // as nil, and a further field of nil is nil again, so a chain over absent keys doesn't
          // fail.
          cur = it == m.end() ? &kNil : &it->second;
          continue;
        }
        case Kind::kObject: {
          const Object& o = cur->AsObject();
          Error err;
          bool ok;
          if (cur == &holder) {
            // holder keeps the object alive while it is read.
            Value next;
            ok = o.CachedField(f.name, f.cache, next, err);
            if (ok) holder = std::move(next);
          } else {
            ok = o.CachedField(f.name, f.cache, holder, err);
          }
          if (!ok) {
            Stop(FieldFailure(o, f.name, err, line));
            return false;
          }
          cur = &holder;
          continue;
        }
        default: {
          // Nil gives nil here, and kinds that have no fields give the error.
          auto r = Field(dot, *cur, f, {}, nullptr, line);
          if (!r) {
            Stop(std::move(r).error());
            return false;
          }
          holder = std::move(*r);
          cur = &holder;
        }
      }
    }
    out = cur;
    return true;
  }

  // Drops the variables declared since mark.
  void Pop(size_t mark) {
    if (vars_.size() > mark) vars_.erase(vars_.begin() + static_cast<std::ptrdiff_t>(mark), vars_.end());
  }

  // Variables declared in a list end with it, whichever way the list ends, so each pass of a loop
  // body starts fresh. A break or continue travels up through enclosing lists until Range takes
  // it.
  Flow Walk(const Value& dot, const NodeList& list) {
    size_t mark = vars_.size();
    Flow r = Flow::kNormal;
    for (const auto& p : list) {
      const Node& n = *p;
      // Text is every other node: written here, without a call.
      r = n.type == NodeType::kText ? Text(n) : One(dot, n);
      if (r != Flow::kNormal) break;
    }
    Pop(mark);
    return r;
  }

  [[gnu::always_inline]] Flow Text(const Node& n) {
    if (!Step(n.line)) return Flow::kError;
    out_ += n.text;
    return Emitted(n.line);
  }

  // Reads of dot, variables and fields are handled here; other pipelines run
  // apart (Action, Branch), which keeps this path short.
  Flow One(const Value& dot, const Node& n) {
    if (!Step(n.line)) return Flow::kError;
    switch (n.type) {
      case NodeType::kText: break;  // Walk writes text itself
      case NodeType::kAction: {
        const Value* d;
        // The result may point into held_, so it has to be written out before another read
        // replaces it.
        if (!Direct(dot, n, held_, d)) return Flow::kError;
        if (!d) return Action(dot, n);
        detail::Emit(out_, *d, n.escapers, scratch_);
        return Emitted(n.line);
      }
      case NodeType::kIf: {
        const Value* d;
        if (!Direct(dot, n, held_, d)) return Flow::kError;
        if (!d) return Branch(dot, n);
        // Truth is taken before the chosen list runs, because reads inside that list may overwrite
        // held_.
        return Walk(dot, d->Truth() ? n.list : n.else_list);
      }
      // The value of with is dot for the whole body, too long for held_; Branch keeps it in a
      // local instead.
      case NodeType::kWith: return Branch(dot, n);
      case NodeType::kRange: return Range(dot, n);
      case NodeType::kTemplate: return Call(dot, n);
      case NodeType::kBreak: return Flow::kBreak;
      case NodeType::kContinue: return Flow::kContinue;
    }
    return Flow::kNormal;
  }

  [[gnu::noinline]] Flow Action(const Value& dot, const Node& n) {
    auto v = EvalPipe(dot, *n.pipe);
    if (!v) return Stop(std::move(v).error());
    // A pipeline that declares or assigns a variable prints nothing.
    if (!n.pipe->decl.empty()) return Flow::kNormal;
    detail::Emit(out_, *v, n.escapers, scratch_);
    return Emitted(n.line);
  }

  // {{if}} and {{with}} over a pipeline; its declarations last to the end.
  [[gnu::noinline]] Flow Branch(const Value& dot, const Node& n) {
    size_t mark = vars_.size();
    auto v = EvalPipe(dot, *n.pipe);
    if (!v) return Stop(std::move(v).error());
    Flow r;
    if (v->Truth()) {
      // Dot is a reference to the local v, which stays alive until the body has ended.
      r = Walk(n.type == NodeType::kWith ? *v : dot, n.list);
    } else {
      r = Walk(dot, n.else_list);
    }
    Pop(mark);
    return r;
  }

  Flow Range(const Value& dot, const Node& n) {
    size_t mark = vars_.size();
    // The pipeline's own declarations become the loop variables.
    const std::vector<std::string>& decl = n.pipe->decl;
    // Evaluated before the loop variables are pushed, so the pipeline can't see them, and without
    // declaring, since they are to hold elements and not the whole collection.
    auto v = EvalPipe(dot, *n.pipe, /*declare=*/false);
    if (!v) return Stop(std::move(v).error());
    for (const auto& d : decl) vars_.push_back({d, Value()});
    bool any = false;
    // kNormal goes on, kBreak ends the loop, kError the render.
    auto body = [&](const Value& key, const Value& elem) -> Flow {
      any = true;
      // Counting each pass lets the step limit stop a long loop even when its body is empty.
      if (!Step(n.line)) return Flow::kError;
      if (decl.size() == 1) {
        // Reached by index, because variables declared in the body can move the vector's storage.
        vars_[mark].second = elem;
      } else if (decl.size() == 2) {
        vars_[mark].second = key;
        vars_[mark + 1].second = elem;
      }
      Flow r = Walk(elem, n.list);
      return r == Flow::kContinue ? Flow::kNormal : r;
    };
    switch (v->kind()) {
      case Kind::kList: {
        const auto& l = v->AsList();
        for (size_t i = 0; i < l.size(); ++i) {
          Flow r = body(Value(static_cast<int64_t>(i)), l[i]);
          if (r == Flow::kError) return r;
          if (r == Flow::kBreak) break;
        }
        break;
      }
      case Kind::kMap:
        for (const auto& [k, e] : v->AsMap()) {
          // Map keys come in two types, and each is turned into the matching Value.
          Value key = k.index() == 0 ? Value(std::get<0>(k)) : Value(std::get<1>(k));
          Flow r = body(key, e);
          if (r == Flow::kError) return r;
          if (r == Flow::kBreak) break;
        }
        break;
      case Kind::kInt:
        // A count of 3 gives 0, 1 and 2. Zero or a negative count gives no pass, so the else list
        // runs.
        for (int64_t i = 0; i < v->AsInt(); ++i) {
          Flow r = body(Value(i), Value(i));
          if (r == Flow::kError) return r;
          if (r == Flow::kBreak) break;
        }
        break;
      case Kind::kNil: break;
      case Kind::kObject:
        if (v->AsObject().Iterable()) {
          bool stop = false;
          auto s = v->AsObject().Range([&](const Value& k, const Value& e) -> Status {
            // An object's Range has no signal for a normal early end, so after a break the
            // remaining elements are accepted and ignored.
            if (stop) return Ok();
            Flow r = body(k, e);
            if (r == Flow::kError) return Unexpected(err_);
            stop = r == Flow::kBreak;
            return Ok();
          });
          // An error from the body already starts with its place and is passed on unchanged; one
          // from the object itself gets the place of the range added.
          if (!s) return Stop(s.error().Message().starts_with("views: ") ? s.error() : Fail(n.line, s.error()));
          break;
        }
        [[fallthrough]];
      default: return Stop(Fail(n.line, fmt::format("range can't iterate over {}", v->TypeName())));
    }
    // The loop variables go before the else list runs, so that list sees the outer variables of
    // the same name.
    Pop(mark);
    if (!any) {
      Flow r = Walk(dot, n.else_list);
      if (r == Flow::kError) return r;
    }
    Pop(mark);
    return Flow::kNormal;
  }

  // Runs another template with its own "$" and variables, then puts the caller's state back.
  // Without a pipeline the data is nil.
  Flow Call(const Value& dot, const Node& n) {
    auto it = set_.trees.find(n.text);
    if (it == set_.trees.end()) return Stop(Fail(n.line, fmt::format("no such template {:?}", n.text)));
    Value data;
    if (n.pipe) {
      // Evaluated while tree_ is still the caller's, so an error in the argument names the
      // caller's file.
      auto v = EvalPipe(dot, *n.pipe);
      if (!v) return Stop(std::move(v).error());
      data = std::move(*v);
    }
    // Each call also uses native stack, which this bounds. With a limit of 20, twenty nested calls
    // run and the next one fails; zero switches the check off.
    if (limits_.max_depth > 0 && depth_ >= limits_.max_depth) return Stop(Fail(n.line, ErrDepthLimit));
    ++depth_;
    const Tree* saved_tree = tree_;
    // The called template sees only its own variables: those from base_ on.
    const size_t saved_base = base_;
    base_ = vars_.size();
    tree_ = it->second.get();
    vars_.push_back({"$", data});
    Flow r = Walk(data, tree_->root);
    tree_ = saved_tree;
    // Must come before base_ is restored: dropping down to the old base would remove the caller's
    // variables too.
    Pop(base_);
    base_ = saved_base;
    --depth_;
    // A break or continue doesn't leave the called template, so it can't end a loop of the caller.
    return r == Flow::kError ? r : Flow::kNormal;
  }

  // Searches from the innermost variable outwards, so a redeclared name hides the earlier one, and
  // stops at the running template's base. The pointer holds only until the next variable is
  // pushed.
  Value* Var(std::string_view name) {
    for (size_t i = vars_.size(); i > base_; --i) {
      auto& [k, v] = vars_[i - 1];
      if (EqualShort(k, name)) return &v;
    }
    return nullptr;
  }

  // Runs the commands from left to right, each result becoming the last argument of the next
  // command. The final value is then declared or assigned, and returned as well.
  Expected<Value> EvalPipe(const Value& dot, const Pipe& p, bool declare = true) {
    Value v;
    bool have = false;
    for (const auto& cmd : p.cmds) {
      auto r = EvalCommand(dot, cmd, have ? &v : nullptr);
      if (!r) return r;
      v = std::move(*r);
      have = true;
    }
    if (!declare) return v;
    for (const auto& name : p.decl) {
      if (p.assign) {
        if (Value* slot = Var(name)) *slot = v;
      } else {
        // Pushes a new variable even if the name exists, so the outer one reappears when this
        // block ends. Assignment above changes the existing one and outlives the block.
        vars_.push_back({name, v});
      }
    }
    return v;
  }

  // Runs one command of a pipeline: its first word decides what is called, and the others are
  // arguments. A null final means that nothing was piped in.
  Expected<Value> EvalCommand(const Value& dot, const Command& cmd, const Value* final) {
    if (!Step(cmd.line)) return Unexpected(err_);
    const Arg& first = cmd.args[0];
    std::span<const Arg> rest(cmd.args.data() + 1, cmd.args.size() - 1);
    switch (first.type) {
      case ArgType::kFunc: return CallFunc(dot, first.name, rest, final, cmd.line);
      case ArgType::kField: return Chain(dot, dot, first.fields, rest, final, cmd.line);
      case ArgType::kVariable:
      case ArgType::kPipe:
        if (!first.fields.empty()) {
          auto base = Base(dot, first, cmd.line);
          if (!base) return base;
          return Chain(dot, *base, first.fields, rest, final, cmd.line);
        }
        break;
      default: break;
    }
    // Reached for plain values such as a literal, dot or a bare variable, which can't take a piped
    // argument: {{1 | 2}} fails here.
    if (final) return Unexpected(Fail(cmd.line, "can't give argument to non-function"));
    return EvalArg(dot, first, cmd.line);
  }

  // The value of a variable or parenthesised operand before its field chain.
  Expected<Value> Base(const Value& dot, const Arg& a, int line) {
    if (a.type == ArgType::kVariable) {
      Value* v = Var(a.name);
      if (!v) return Unexpected(Fail(line, fmt::format("undefined variable {:?}", a.name)));
      // Handed over by value, because evaluating the arguments that follow could move the
      // variables.
      return *v;
    }
    return EvalPipe(dot, *a.pipe);
  }

  Expected<Value> EvalArg(const Value& dot, const Arg& a, int line) {
    switch (a.type) {
      case ArgType::kDot: return dot;
      case ArgType::kLiteral: return a.literal;
      // A field or function used as an argument gets no arguments of its own; those need
      // parentheses, which arrive here as a pipe.
      case ArgType::kField: return Chain(dot, dot, a.fields, {}, nullptr, line);
      case ArgType::kFunc: return CallFunc(dot, a.name, {}, nullptr, line);
      case ArgType::kVariable:
      case ArgType::kPipe: {
        auto base = Base(dot, a, line);
        if (!base || a.fields.empty()) return base;
        return Chain(dot, *base, a.fields, {}, nullptr, line);
      }
    }
    return Value();
  }

  // Keeps the written order and puts the piped value last: 1 | f 2 3 calls f with 2, 3 and 1. The
  // first failing argument stops the rest.
  Expected<std::vector<Value>> EvalArgs(const Value& dot, std::span<const Arg> args, const Value* final, int line) {
    std::vector<Value> out;
    out.reserve(args.size() + (final ? 1 : 0));
    for (const auto& a : args) {
      auto v = EvalArg(dot, a, line);
      if (!v) return Unexpected(v.error());
      out.push_back(std::move(*v));
    }
    if (final) out.push_back(*final);
    return out;
  }

  // Follows the fields one after another. Arguments and the piped value belong to the last field,
  // so earlier ones are read without any.
  Expected<Value> Chain(const Value& dot, const Value& recv, const std::vector<detail::FieldName>& fields,
                        std::span<const Arg> args, const Value* final, int line) {
    // Walk maps by reference; only values made by objects need a temporary.
    const Value* cur = &recv;
    Value tmp;
    for (size_t i = 0; i < fields.size(); ++i) {
      bool last = i + 1 == fields.size();
      // A last field with arguments is not read here but goes on to Field, which reports that a
      // map entry can't take them.
      if (cur->kind() == Kind::kMap && (!last || (args.empty() && final == nullptr))) {
        const auto& m = cur->AsMap();
        auto it = m.find(std::string_view(fields[i].name));
        cur = it == m.end() ? &kNil : &it->second;
        continue;
      }
      auto r = Field(dot, *cur, fields[i], last ? args : std::span<const Arg>{}, last ? final : nullptr, line);
      if (!r) return r;
      // The new value is complete in r before tmp is replaced, which matters because cur may point
      // at tmp.
      tmp = std::move(*r);
      cur = &tmp;
    }
    if (cur == &tmp) return tmp;
    return *cur;
  }

  // Names the call when the field is really a method, so a failing method reads differently from a
  // name the type lacks.
  Error FieldFailure(const Object& o, std::string_view name, const Error& e, int line) const {
    if (o.HasMethod(name)) return Fail(line, e.Wrapf("error calling {}", name));
    return Fail(line, e);
  }

  // Reads one field or calls one method, by the kind of receiver. Arguments are evaluated once the
  // method is known to exist, so a wrong name is reported before any error within them.
  Expected<Value> Field(const Value& dot, const Value& recv, const detail::FieldName& field, std::span<const Arg> args,
                        const Value* final, int line) {
    const std::string& name = field.name;
    bool has_args = !args.empty() || final != nullptr;
    switch (recv.kind()) {
      case Kind::kObject: {
        const Object& o = recv.AsObject();
        // Field covers methods without arguments, so only calls with arguments look for a method.
        if (has_args && o.HasMethod(name)) {
          auto a = EvalArgs(dot, args, final, line);
          if (!a) return Unexpected(a.error());
          auto r = o.Call(name, *a);
          if (!r) return Unexpected(Fail(line, r.error().Wrapf("error calling {}", name)));
          return r;
        }
        if (has_args) return Unexpected(Fail(line, fmt::format("{} is not a method but has arguments", name)));
        Value v;
        Error err;
        if (!o.CachedField(name, field.cache, v, err)) return Unexpected(FieldFailure(o, name, err, line));
        return v;
      }
      case Kind::kMap: {
        if (has_args) return Unexpected(Fail(line, fmt::format("{} is not a method but has arguments", name)));
        const auto& m = recv.AsMap();
        auto it = m.find(std::string_view(name));
        return it == m.end() ? Value() : it->second;
      }
      case Kind::kNil:
        if (has_args) return Unexpected(Fail(line, fmt::format("{} is not a method but has arguments", name)));
        // Nil yields nil, so .A.B reads as nil when A is absent instead of failing.
        return Value();
      default:
        return Unexpected(Fail(line, fmt::format("can't evaluate field {} in type {}", name, recv.TypeName())));
    }
  }

  Expected<Value> CallFunc(const Value& dot, const std::string& name, std::span<const Arg> args, const Value* final,
                           int line) {
    // The set's own functions come first, so they can replace built-ins. Replacing "and" or "or"
    // also gives up their short circuit, since ordinary functions receive all arguments evaluated.
    auto it = funcs_.find(name);
    const detail::FuncEntry* fn = it != funcs_.end() ? &it->second : nullptr;
    if (!fn) {
      const auto& b = detail::Builtins();
      auto bit = b.find(name);
      if (bit == b.end()) return Unexpected(Fail(line, fmt::format("function {:?} not defined", name)));
      // Handed over with the arguments still unevaluated, because Logic may not need them all.
      if (name == "and" || name == "or") return Logic(dot, name == "and", args, final, line);
      fn = &bit->second;
    }
    auto a = EvalArgs(dot, args, final, line);
    if (!a) return Unexpected(a.error());
    CallInfo info{name, tree_->file, line};
    auto r = fn->fn(info, *a);
    if (!r) return Unexpected(Fail(line, r.error().Wrapf("error calling {}", name)));
    return r;
  }

  // and/or evaluate their arguments in order and stop at the deciding one.
  Expected<Value> Logic(const Value& dot, bool is_and, std::span<const Arg> args, const Value* final, int line) {
    size_t n = args.size() + (final ? 1 : 0);
    if (n < 1) return Unexpected(Fail(line, fmt::format("missing argument to {}", is_and ? "and" : "or")));
    Value v;
    for (size_t i = 0; i < n; ++i) {
      if (i < args.size()) {
        auto r = EvalArg(dot, args[i], line);
        if (!r) return r;
        v = std::move(*r);
      } else {
        v = *final;
      }
      // For "and" the first false value decides, for "or" the first true one, and the value itself
      // is returned: and 1 0 5 gives 0, or 0 7 gives 7. If none decides, the last one is the
      // result.
      if (v.Truth() != is_and) return v;
    }
    return v;
  }

  const detail::Compiled& set_;
  const detail::FuncTable& funcs_;
  const Limits limits_;  // a copy: read at every step
  std::string& out_;
  size_t start_;
  const Tree* tree_ = nullptr;
  // Variables in scope, innermost last; names point into the trees.
  std::vector<std::pair<std::string_view, Value>> vars_;
  size_t base_ = 0;  // where the running template's variables start
  // What Direct read from an object, kept until the next read: it is used up
  // before anything else runs.
  Value held_;
  Error err_;
  // Buffers lent to Emit, kept here so that their memory serves the whole render.
  std::string scratch_[2];
  // Counted over the whole render, called templates included, whereas depth_ falls again when a
  // call returns.
  uint64_t steps_ = 0;
  int depth_ = 0;
};

}  // namespace

// Text sets start with the sandbox limits and HTML sets with the defaults. The mutex sits behind a
// pointer because a std::mutex can't be moved and a Set can.
Set::Set(Mode m)
    : mode_(m),
      limits_(m == Mode::kText ? kSandboxLimits : Limits{}),
      parsed_(std::make_shared<Parsed>()),
      mu_(std::make_unique<std::mutex>()) {}
// The source loses its trees and its mutex, so afterwards it may only be destroyed or assigned to.
// The size hint is an atomic and has to be copied by value.
Set::Set(Set&& o) noexcept
    : mode_(o.mode_),
      limits_(o.limits_),
      funcs_(std::move(o.funcs_)),
      parsed_(std::move(o.parsed_)),
      mu_(std::move(o.mu_)),
      compiled_(std::move(o.compiled_)),
      size_hint_(o.size_hint_.load()) {}
Set& Set::operator=(Set&& o) noexcept {
  mode_ = o.mode_;
  limits_ = o.limits_;
  funcs_ = std::move(o.funcs_);
  parsed_ = std::move(o.parsed_);
  mu_ = std::move(o.mu_);
  compiled_ = std::move(o.compiled_);
  size_hint_ = o.size_hint_.load();
  return *this;
}
Set::~Set() = default;

Set Set::HTML() { return Set(Mode::kHTML); }
Set Set::Text() { return Set(Mode::kText); }

Set& Set::AddFunc(std::string name, Function fn) {
  // The plain form is wrapped so that the table holds a single signature; the call's place is
  // dropped on the way. An existing entry of the same name is replaced.
  funcs_[std::move(name)] = detail::FuncEntry{
      [fn = std::move(fn)](const CallInfo&, std::span<const Value> args) { return fn(args); }};
  return *this;
}

Set& Set::AddFunc(std::string name, ContextFunction fn) {
  funcs_[std::move(name)] = detail::FuncEntry{std::move(fn)};
  return *this;
}

Set& Set::SetLimits(Limits limits) {
  // Each render copies the limits when it starts, so a change needs no new compile.
  limits_ = limits;
  return *this;
}

Status Set::Parse(std::string_view name, std::string_view text) {
  std::string file(name);
  // The parser asks this for each function name, so the functions must be in place before the text
  // that uses them.
  auto known = [this](std::string_view f) { return funcs_.count(f) > 0 || detail::Builtins().count(f) > 0; };
  auto r = detail::Parse(file, text, known);
  if (!r) return Unexpected(r.error());
  // Copies the map of tree pointers, not the trees. Clones still holding the old map are
  // unaffected, and a failed parse has already returned without a change.
  auto next = std::make_shared<Parsed>(*parsed_);
  for (auto& [k, tree] : r->trees) {
    auto it = next->trees.find(k);
    // An empty definition never replaces a template that has a body.
    if (it != next->trees.end() && detail::IsEmptyList(tree->root) && !detail::IsEmptyList(it->second->root)) continue;
    next->trees[k] = tree;
  }
  parsed_ = std::move(next);
  // The lock covers the compiled result alone; parsed_ is replaced outside it, so a set must not
  // be parsed while other threads render it.
  std::lock_guard lock(*mu_);
  compiled_.reset();
  return Ok();
}

// Shares the parsed trees until either side parses again. The copy has its own functions table and
// mutex, and it compiles for itself even if this set already has.
Set Set::Clone() const {
  Set s(mode_);
  s.limits_ = limits_;
  s.funcs_ = funcs_;
  s.parsed_ = parsed_;
  return s;
}

// Looks at parsed names alone, so a template found here may still fail to compile.
bool Set::Has(std::string_view name) const { return parsed_->trees.count(std::string(name)) > 0; }

Expected<std::shared_ptr<const detail::Compiled>> Set::Compiled() const {
  // Held for the whole build, so threads that arrive together wait and then share one result. A
  // failure isn't kept, and the next call tries again.
  std::lock_guard lock(*mu_);
  if (compiled_) return compiled_;
  auto c = std::make_shared<detail::Compiled>();
  if (mode_ == Mode::kHTML) {
    auto e = detail::EscapeSet(parsed_->trees);
    if (!e) return Unexpected(e.error());
    // Renders use the trees that escaping returns, not the parsed ones, which clones may share.
    c->trees.insert(e->trees.begin(), e->trees.end());
    c->non_text_end.insert(e->non_text_end.begin(), e->non_text_end.end());
  } else {
    ORVALO_TRY(detail::CheckReferences(parsed_->trees));
    c->trees.insert(parsed_->trees.begin(), parsed_->trees.end());
  }
  compiled_ = c;
  return compiled_;
}

// Brings out errors that need the whole set, such as mismatched contexts, before the first render.
Status Set::Compile() {
  auto c = Compiled();
  if (!c) return Unexpected(c.error());
  return Ok();
}

// Appends to the string and never clears it. If the render fails part of the way, what it had
// written stays there.
Status Set::ExecuteTo(std::string& out, std::string_view name, const Value& data) const {
  auto c = Compiled();
  if (!c) return Unexpected(c.error());
  auto it = (*c)->trees.find(name);
  if (it == (*c)->trees.end()) return Unexpected(ErrTemplateNotFound.Wrapf("{:?}", name));
  if ((*c)->non_text_end.count(name)) {
    return Unexpected(Error::Format("views: {}: template {:?} ends in a non-text context", it->second->file, name));
  }
  // Pages of one template have similar sizes: start from the last one's.
  out.reserve(out.size() + size_hint_.load(std::memory_order_relaxed));
  size_t start = out.size();
  Exec exec(**c, funcs_, limits_, out);
  auto s = exec.Run(*it->second, data);
  // Capped at 1048576 bytes, so one huge page doesn't make later renders reserve as much. Relaxed
  // order is enough, since a stale hint costs at most a reallocation or some spare memory.
  size_hint_.store(std::min<size_t>(out.size() - start, 1 << 20), std::memory_order_relaxed);
  return s;
}

// On failure the partial output is dropped and the caller gets the error alone.
Expected<std::string> Set::Execute(std::string_view name, const Value& data) const {
  std::string out;
  ORVALO_TRY(ExecuteTo(out, name, data));
  return out;
}

}  // namespace orvalo::views
