// Parsed form of a template: the tree the parser builds and the executor walks.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frame/tmpl/tmpl.h"

namespace qz::tmpl {

struct Pipe;

// One operand of a command.
struct Operand {
    enum class Kind { Dot, Field, Variable, Literal, Func, Sub };
    Kind kind = Kind::Dot;
    std::string name;                 // variable name ("$", "$x") or function name
    std::vector<std::string> chain;   // field names applied after the operand (.A.B)
    Value literal;                    // Kind::Literal (nil is a null literal)
    std::shared_ptr<Pipe> sub;        // Kind::Sub: a parenthesised pipeline
};

// A command: a function call (first operand Func) or a single operand.
struct Command {
    std::vector<Operand> args;
};

struct Pipe {
    int line = 1;
    std::vector<std::string> decl;  // declared or assigned variables ($x, or $i, $v in range)
    bool assign = false;            // "=" instead of ":="
    std::vector<Command> cmds;
};

struct Node;
using NodeList = std::vector<std::unique_ptr<Node>>;

struct Node {
    enum class Kind { Text, Action, If, Range, With, Break, Continue, Template };
    Kind kind = Kind::Text;
    int line = 1;
    std::string text;   // Kind::Text; the partial's name for Kind::Template
    Pipe pipe;          // Action, If, Range, With; Template (no commands: the partial gets nil)
    NodeList list;      // the body
    NodeList elseList;  // the else branch (an "else if" is a single If node here)
};

struct Template::Impl {
    NodeList root;
    std::map<std::string, std::shared_ptr<const NodeList>, std::less<>> defs;  // named partials
    FuncMap funcs;
};

// Limits that keep a hostile or faulty template from exhausting the process.
inline constexpr int kMaxNesting = 100;              // nested blocks and parentheses; partial calls
inline constexpr size_t kMaxOutput = 64u << 20;      // bytes one printf may produce
inline constexpr int kMaxFormatWidth = 1000;         // width and precision of printf verbs

// Built-in functions evaluated with all their arguments (and, or are handled by the executor).
bool isBuiltin(std::string_view name);
Result<Value> callBuiltin(std::string_view name, const std::vector<Value>& args);

// Go-like truthiness: null, false, 0, "", [] and {} are false.
bool truthy(const Value& v);
// The default printed form: null "", text unchanged, integers plain, doubles in loose-value text form.
std::string printText(const Value& v);
// Subtypes of the binary values that carry trusted content (trustedURL, trustedCSS, and the markup
// executeFragment makes).
inline constexpr std::uint64_t kTrustedURL = 0x5155;   // "QU"
inline constexpr std::uint64_t kTrustedCSS = 0x5143;   // "QC"
inline constexpr std::uint64_t kTrustedHTML = 0x5148;  // "QH"
bool isTrusted(const Value& v, std::uint64_t kind);

}  // namespace qz::tmpl
