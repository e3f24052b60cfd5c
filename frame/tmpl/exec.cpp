// Template executor: walks the parsed tree over the page data, writing escaped output into a buffer.
#include <new>
#include <thread>
#include <vector>

#include "frame/tmpl/ast.h"
#include "frame/tmpl/context.h"

namespace qz::tmpl {

namespace {

// Values are passed by shared reference: parts of the page data are aliased, never copied.
using Ref = std::shared_ptr<const Value>;

const Ref& nullRef() {
    static const Ref r = std::make_shared<const Value>(nullptr);
    return r;
}

Ref own(Value v) { return std::make_shared<const Value>(std::move(v)); }

std::string kindName(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null: return "nulo";
        case Value::value_t::boolean: return "booleano";
        case Value::value_t::string: return "texto";
        case Value::value_t::array: return "lista";
        case Value::value_t::object: return "tabla";
        default: return v.is_number() ? "número" : "desconocido";
    }
}

enum class Flow { Normal, Break, Continue };

constexpr size_t kPiezaGrande = 64 * 1024;

class Executor {
public:
    Executor(const Template::Impl& t, const Limits& limits) : t_(t), limits_(limits) {}

    Result<std::string> run(const Value& data) {
        Ref root(Ref(), &data);  // not owned: the caller's data outlives the execution
        vars_.emplace_back("$", root);
        auto flow = walk(t_.root, root);
        if (!flow) return std::unexpected(flow.error());
        return std::move(out_);
    }

    // One named partial with data as its dot and $, from element text; the markup, or an error
    // when it does not end in element text.
    Result<std::string> runFragment(std::string_view name, const Value& data) {
        auto def = t_.defs.find(name);
        if (def == t_.defs.end()) return Err("plantilla no definida \"" + std::string(name) + "\"");
        Ref root(Ref(), &data);
        vars_.emplace_back("$", root);
        auto flow = walk(*def->second, root);
        if (!flow) return std::unexpected(flow.error());
        if (!ctx_.inText()) return Err("la plantilla \"" + std::string(name) + "\" no termina en el texto de la página");
        return std::move(out_);
    }

private:
    std::string fail(int line, std::string_view message) const {
        return "plantilla, línea " + std::to_string(line) + ": " + std::string(message);
    }

    Status step(int line) {
        if (++steps_ > limits_.maxSteps) return Err(fail(line, "la plantilla excede el límite de trabajo"));
        return {};
    }

    Status write(std::string_view s, int line) {
        if (out_.size() + s.size() > limits_.maxOutput) return Err(fail(line, "la página excede el tamaño máximo"));
        // A list's rows come as one piece of many megabytes: room is made once for it and what
        // follows it, not again at every doubling of the page.
        if (out_.size() + s.size() > out_.capacity() && s.size() > kPiezaGrande)
            out_.reserve(out_.size() + s.size() + s.size() / 8 + kPiezaGrande);
        out_ += s;
        return {};
    }

    void bind(const std::string& name, Ref v) { vars_.emplace_back(name, std::move(v)); }

    Status assign(const std::string& name, Ref v, int line) {
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
            if (it->first == name) {
                it->second = std::move(v);
                return {};
            }
        return Err(fail(line, "variable no definida " + name));
    }

    // Declares or assigns the pipeline's variables to one value (if, with, plain actions).
    Status declare(const Pipe& p, const Ref& v) {
        for (auto& d : p.decl) {
            if (p.assign) {
                if (auto st = assign(d, v, p.line); !st) return st;
            } else {
                bind(d, v);
            }
        }
        return {};
    }

    Result<Flow> walk(const NodeList& list, const Ref& dot) {
        for (auto& n : list) {
            if (auto st = step(n->line); !st) return std::unexpected(st.error());
            auto flow = walkNode(*n, dot);
            if (!flow) return flow;
            if (*flow != Flow::Normal) return flow;
        }
        return Flow::Normal;
    }

    Result<Flow> walkNode(const Node& n, const Ref& dot) {
        switch (n.kind) {
            case Node::Kind::Text:
                ctx_.feed(n.text);
                if (auto st = write(n.text, n.line); !st) return std::unexpected(st.error());
                return Flow::Normal;
            case Node::Kind::Action: return action(n, dot);
            case Node::Kind::If:
            case Node::Kind::With: return conditional(n, dot);
            case Node::Kind::Range: return range(n, dot);
            case Node::Kind::Break: return Flow::Break;
            case Node::Kind::Continue: return Flow::Continue;
            case Node::Kind::Template: return include(n, dot);
        }
        return Flow::Normal;
    }

    Result<Flow> action(const Node& n, const Ref& dot) {
        // A pipeline ending in the place's own escaper prints as print would; the context escapes it once.
        std::string_view replaced;
        const Command& last = n.pipe.cmds.back();
        if (n.pipe.decl.empty() && last.args[0].kind == Operand::Kind::Func && ctx_.equivalentEscaper(last.args[0].name))
            replaced = last.args[0].name;
        auto v = evalPipe(n.pipe, dot, replaced);
        if (!v) return std::unexpected(v.error());
        if (!n.pipe.decl.empty()) {
            if (auto st = declare(n.pipe, *v); !st) return std::unexpected(st.error());
            return Flow::Normal;
        }
        auto propio = ctx_.emitPropio(**v);
        if (!propio) return std::unexpected(fail(n.line, propio.error()));
        if (*propio) {
            if (auto st = write(**propio, n.line); !st) return std::unexpected(st.error());
            return Flow::Normal;
        }
        auto text = ctx_.emit(**v);
        if (!text) return std::unexpected(fail(n.line, text.error()));
        if (auto st = write(*text, n.line); !st) return std::unexpected(st.error());
        return Flow::Normal;
    }

    // A named partial runs with its argument as dot and $, seeing none of the caller's variables
    // (the parser allows it no other name). Output goes through the same context tracker.
    Result<Flow> include(const Node& n, const Ref& dot) {
        auto def = t_.defs.find(n.text);
        if (def == t_.defs.end()) return std::unexpected(fail(n.line, "plantilla no definida \"" + n.text + "\""));
        if (calls_ >= kMaxNesting) return std::unexpected(fail(n.line, "las plantillas se incluyen demasiado hondo"));
        Ref arg = nullRef();
        if (!n.pipe.cmds.empty()) {
            auto v = evalPipe(n.pipe, dot, {});
            if (!v) return std::unexpected(v.error());
            arg = *v;
        }
        size_t mark = vars_.size();
        bind("$", arg);
        ++calls_;
        auto flow = walk(*def->second, arg);
        --calls_;
        vars_.resize(mark);
        if (!flow) return flow;
        return Flow::Normal;
    }

    Result<Flow> conditional(const Node& n, const Ref& dot) {
        size_t mark = vars_.size();
        auto v = evalPipe(n.pipe, dot, {});
        if (!v) return std::unexpected(v.error());
        if (auto st = declare(n.pipe, *v); !st) return std::unexpected(st.error());
        Result<Flow> flow = Flow::Normal;
        if (truthy(**v)) flow = walk(n.list, n.kind == Node::Kind::With ? *v : dot);
        else flow = walk(n.elseList, dot);
        vars_.resize(mark);
        return flow;
    }

    Result<Flow> range(const Node& n, const Ref& dot) {
        size_t mark = vars_.size();
        auto v = evalPipe(n.pipe, dot, {});
        if (!v) return std::unexpected(v.error());
        const Value& coll = **v;
        Ref holder = *v;
        // One variable takes the element; two take the index (or key) and the element.
        for (auto& d : n.pipe.decl)
            if (!n.pipe.assign) bind(d, nullRef());
        auto iteration = [&](Ref key, Ref elem) -> Result<Flow> {
            if (auto st = step(n.line); !st) return std::unexpected(st.error());
            if (n.pipe.decl.size() == 1) {
                if (auto st = setVar(n.pipe, 0, elem, mark); !st) return std::unexpected(st.error());
            } else if (n.pipe.decl.size() == 2) {
                if (auto st = setVar(n.pipe, 0, key, mark); !st) return std::unexpected(st.error());
                if (auto st = setVar(n.pipe, 1, elem, mark); !st) return std::unexpected(st.error());
            }
            size_t inner = vars_.size();
            auto flow = walk(n.list, elem);
            vars_.resize(inner);
            return flow;
        };
        bool any = false;
        Result<Flow> flow = Flow::Normal;
        auto finish = [&](bool iterated) -> Result<Flow> {
            if (!flow) {
                vars_.resize(mark);
                return flow;
            }
            Result<Flow> r = Flow::Normal;
            if (!iterated) r = walk(n.elseList, dot);
            vars_.resize(mark);
            return r;
        };
        if (coll.is_array()) {
            for (size_t i = 0; i < coll.size(); ++i) {
                any = true;
                flow = iteration(own(Value(static_cast<int64_t>(i))), Ref(holder, &coll[i]));
                if (!flow || *flow == Flow::Break) break;
            }
            if (flow && *flow != Flow::Normal) flow = Flow::Normal;
            return finish(any);
        }
        if (coll.is_object()) {
            for (auto it = coll.begin(); it != coll.end(); ++it) {  // keys in ascending order
                any = true;
                flow = iteration(own(Value(it.key())), Ref(holder, &it.value()));
                if (!flow || *flow == Flow::Break) break;
            }
            if (flow && *flow != Flow::Normal) flow = Flow::Normal;
            return finish(any);
        }
        if (coll.is_number_integer()) {
            int64_t count = coll.get<int64_t>();
            for (int64_t i = 0; i < count; ++i) {
                any = true;
                Ref idx = own(Value(i));
                flow = iteration(idx, idx);
                if (!flow || *flow == Flow::Break) break;
            }
            if (flow && *flow != Flow::Normal) flow = Flow::Normal;
            return finish(any);
        }
        if (coll.is_null()) return finish(false);
        vars_.resize(mark);
        return std::unexpected(fail(n.line, "no se puede recorrer un valor de tipo " + kindName(coll)));
    }

    Status setVar(const Pipe& p, size_t i, Ref v, size_t mark) {
        if (p.assign) return assign(p.decl[i], std::move(v), p.line);
        vars_[mark + i].second = std::move(v);
        return {};
    }

    Result<Ref> evalPipe(const Pipe& p, const Ref& dot, std::string_view replaced) {
        Ref value;
        for (size_t i = 0; i < p.cmds.size(); ++i) {
            bool last = i + 1 == p.cmds.size();
            auto r = evalCommand(p.cmds[i], dot, i == 0 ? nullptr : &value, p.line, last ? replaced : std::string_view());
            if (!r) return r;
            value = std::move(*r);
        }
        return value;
    }

    Result<Ref> evalCommand(const Command& c, const Ref& dot, const Ref* piped, int line, std::string_view replaced) {
        if (auto st = step(line); !st) return std::unexpected(st.error());
        const Operand& first = c.args[0];
        if (first.kind == Operand::Kind::Func) return call(first.name, c, 1, dot, piped, line, replaced);
        if (c.args.size() > 1) return std::unexpected(fail(line, "solo una función admite argumentos"));
        if (piped) return std::unexpected(fail(line, "solo a una función se le puede pasar un valor"));
        return evalOperand(first, dot, line);
    }

    // Calls a function with the command's arguments from index `from` and the piped value last.
    Result<Ref> call(const std::string& name, const Command& c, size_t from, const Ref& dot, const Ref* piped, int line,
                     std::string_view replaced) {
        if (name == "and" || name == "or") {
            size_t count = c.args.size() - from + (piped ? 1 : 0);
            if (count == 0) return std::unexpected(fail(line, name + ": faltan argumentos"));
            Ref v;
            for (size_t i = from; i <= c.args.size(); ++i) {
                if (i == c.args.size()) {
                    if (!piped) break;
                    v = *piped;
                } else {
                    auto r = evalOperand(c.args[i], dot, line);
                    if (!r) return r;
                    v = std::move(*r);
                }
                bool t = truthy(*v);
                if ((name == "and" && !t) || (name == "or" && t)) return v;
            }
            return v;
        }
        std::vector<Value> args;
        args.reserve(c.args.size() - from + 1);
        for (size_t i = from; i < c.args.size(); ++i) {
            auto r = evalOperand(c.args[i], dot, line);
            if (!r) return std::unexpected(r.error());
            args.push_back(**r);
        }
        if (piped) args.push_back(**piped);
        std::string_view fn = name == replaced ? std::string_view("print") : std::string_view(name);
        Result<Value> r = Err("");
        if (auto it = t_.funcs.find(fn); it != t_.funcs.end()) r = it->second(args);
        else if (isBuiltin(fn)) r = callBuiltin(fn, args);
        else return std::unexpected(fail(line, "función no definida \"" + name + "\""));
        if (!r) return std::unexpected(fail(line, name + ": " + r.error()));
        return own(std::move(*r));
    }

    Result<Ref> evalOperand(const Operand& op, const Ref& dot, int line) {
        Ref base;
        switch (op.kind) {
            case Operand::Kind::Dot:
            case Operand::Kind::Field: base = dot; break;
            case Operand::Kind::Literal: return own(op.literal);
            case Operand::Kind::Func: {
                Command none;
                none.args.push_back(op);
                return call(op.name, none, 1, dot, nullptr, line, {});
            }
            case Operand::Kind::Variable: {
                for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
                    if (it->first == op.name) {
                        base = it->second;
                        break;
                    }
                if (!base) return std::unexpected(fail(line, "variable no definida " + op.name));
                break;
            }
            case Operand::Kind::Sub: {
                auto r = evalPipe(*op.sub, dot, {});
                if (!r) return r;
                base = std::move(*r);
                break;
            }
        }
        for (auto& field : op.chain) {
            const Value& cur = *base;
            if (cur.is_null()) return nullRef();  // a missing table reads as null all the way down
            if (!cur.is_object())
                return std::unexpected(fail(line, "no se puede leer el campo " + field + " de un valor de tipo " + kindName(cur)));
            auto it = cur.find(field);
            if (it == cur.end()) return nullRef();
            base = Ref(base, &*it);
        }
        return base;
    }

    const Template::Impl& t_;
    Limits limits_;
    std::string out_;
    HtmlContext ctx_;
    std::vector<std::pair<std::string, Ref>> vars_;
    size_t steps_ = 0;
    int calls_ = 0;
};

}  // namespace

Result<std::string> execute(const Template& t, const Value& data, const Limits& limits) {
    if (!t.impl) return Err("plantilla vacía");
    Executor ex(*t.impl, limits);
    return ex.run(data);
}

Result<std::string> execute(const Template& t, const Value& data) { return execute(t, data, Limits{}); }

Result<Value> executeFragment(const Template& t, std::string_view name, const Value& data, const Limits& limits) {
    std::vector<Value> datos;
    datos.push_back(data);
    return executeFragments(t, name, std::move(datos), limits);
}

Result<Value> executeFragments(const Template& t, std::string_view name, std::vector<Value> datos, const Limits& limits) {
    return executeFragments(t, name, datos.size(), [&datos](size_t i) { return std::move(datos[i]); }, limits);
}

Result<Value> executeFragments(const Template& t, std::string_view name, size_t veces,
                               const std::function<Value(size_t)>& datoDe, const Limits& limits) {
    if (!t.impl) return Err("plantilla vacía");
    std::vector<Result<std::string>> partes(veces, Err(std::string()));
    auto hacer = [&](size_t i) {
        try {
            Value dato = datoDe(i);
            Executor ex(*t.impl, limits);
            partes[i] = ex.runFragment(name, dato);
            dato = Value();  // a slice of tens of thousands of values takes a while to free
        } catch (const std::bad_alloc&) {
            partes[i] = Err("memoria insuficiente para la página");
        }
    };
    std::vector<std::thread> hilos;
    for (size_t i = 1; i < veces; ++i) hilos.emplace_back(hacer, i);
    if (veces > 0) hacer(0);
    for (auto& h : hilos) h.join();
    size_t total = 0;
    for (const auto& p : partes) {
        if (!p) return Err(p.error());
        total += p->size();
    }
    if (total > limits.maxOutput) return Err("la página excede el tamaño máximo");
    Value::binary_t::container_type bytes;
    // A little room past the markup: a long list's rows are rearranged where they lie
    // (diferirBloques), and growing the buffer would copy all of it into fresh memory.
    bytes.reserve(total + total / 64 + 64);
    for (const auto& p : partes) bytes.insert(bytes.end(), p->begin(), p->end());
    return Value::binary(std::move(bytes), kTrustedHTML);
}

}  // namespace qz::tmpl
