// Template lexer and parser: turns the template text into the node tree of ast.h.
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "frame/tmpl/ast.h"

namespace qz::tmpl {

Template::Template() : impl(std::make_unique<Impl>()) {}
Template::~Template() = default;
Template::Template(Template&&) noexcept = default;
Template& Template::operator=(Template&&) noexcept = default;

namespace {

// Literal covers strings, characters, numbers, true, false and nil alike; the value in
// Token::literal tells them apart.
enum class Tok {
    Text, Left, Right,  // text between actions, "{{" and "}}"
    Ident, Field, Var, Dot, Literal,
    LParen, RParen, Bar, Declare, Assign, Comma,
    KwIf, KwElse, KwEnd, KwRange, KwWith, KwBreak, KwContinue, KwDefine, KwTemplate, KwBlock,
    Eof,
};

// A token owns its text and value, so the list stays usable after the source text is gone. The
// line is the one the lexer had reached when it pushed the token, which for a backquoted string
// over several lines is its last line.
struct Token {
    Tok kind = Tok::Eof;
    std::string text;
    // Holds null for tokens that are not literals, but also for the word nil, so test kind before
    // reading it.
    Value literal;
    int line = 1;
    bool spaceBefore = false;  // separated from the previous token (field chains must touch)
};

// Bytes from 0x80 up count as letters, so a UTF-8 name such as "año" stays one word without being
// decoded. The cast matters where char is signed: those bytes would be negative and fail the
// comparison.
bool isAlnum(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u == '_' || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u >= 0x80;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string lineError(int line, std::string_view message) {
    return "plantilla, línea " + std::to_string(line) + ": " + std::string(message);
}

void appendUTF8(std::string& out, uint32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Returns -1 for a character that is not a hex digit, so callers use the sign as the test for
// validity.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Walks the source once, switching between plain text (run) and the inside of an action
// (lexAction). Both share pos_ and line_, so code that moves pos_ over a newline must also count
// it or later error messages point to the wrong line. The source is held as a view and must
// outlive the lexer.
class Lexer {
public:
    explicit Lexer(std::string_view src) : s_(src) {}

    // Single use: the token list is moved out at the end. A successful result ends with an Eof
    // token, even for empty input, and the parser's peek and next depend on that.
    Result<std::vector<Token>> run() {
        while (pos_ < s_.size()) {
            size_t open = s_.find("{{", pos_);
            std::string_view text = s_.substr(pos_, open == std::string_view::npos ? std::string_view::npos : open - pos_);
            // The dash trims only when white space follows it, so "{{- 3}}" trims the text before
            // it while "{{-3}}" is the number -3.
            bool trimLeft = open != std::string_view::npos && open + 3 < s_.size() && s_[open + 2] == '-' && isSpace(s_[open + 3]);
            std::string_view kept = text;
            // trimNext_ was set by the " -}}" of the previous action. It is cleared even if this
            // text is empty, so a trim does not reach beyond the next action.
            if (trimNext_) {
                while (!kept.empty() && isSpace(kept.front())) kept.remove_prefix(1);
                trimNext_ = false;
            }
            if (trimLeft)
                while (!kept.empty() && isSpace(kept.back())) kept.remove_suffix(1);
            // Text that trimming empties makes no token. The push comes before countLines so the
            // token carries the line where its text begins.
            if (!kept.empty()) push(Tok::Text, std::string(kept));
            // Counts the untrimmed text, since newlines that trimming removes still exist in the
            // source.
            countLines(text);
            if (open == std::string_view::npos) break;
            // The white space after the dash is skipped by the jump below and lies outside text,
            // so a newline there has to be counted here.
            if (trimLeft && s_[open + 3] == '\n') ++line_;
            pos_ = open + 2 + (trimLeft ? 2 : 0);
            if (auto st = lexAction(); !st) return std::unexpected(st.error());
        }
        push(Tok::Eof, "");
        return std::move(toks_);
    }

private:
    // Stamps the token with the current line and hands over the pending space_ flag, then clears
    // it, so the flag describes just the gap before this one token.
    void push(Tok k, std::string text, Value lit = nullptr) {
        Token t;
        t.kind = k;
        t.text = std::move(text);
        t.literal = std::move(lit);
        t.line = line_;
        t.spaceBefore = space_;
        space_ = false;
        toks_.push_back(std::move(t));
    }
    void countLines(std::string_view t) {
        for (char c : t)
            if (c == '\n') ++line_;
    }
    // True at " -}}" or "}}"; consumes it.
    bool atRight() {
        if (s_.compare(pos_, 2, "}}") == 0) {
            pos_ += 2;
            return true;
        }
        // The white space before the dash is part of the closing mark, which keeps "{{3 -}}" apart
        // from a signed number. That one character may be a newline, hence the count.
        if (pos_ + 4 <= s_.size() && isSpace(s_[pos_]) && s_.compare(pos_ + 1, 3, "-}}") == 0) {
            countLines(s_.substr(pos_, 1));
            pos_ += 4;
            trimNext_ = true;
            return true;
        }
        return false;
    }

    // Reads from just after "{{" to its closing mark, which it consumes. A comment pushes no token
    // at all, so the parser sees nothing between the texts around it.
    Status lexAction() {
        // An action may span lines, so line_ can have moved on by the time the end of input is
        // reached; the error for an unclosed action names the line where it opened.
        int startLine = line_;
        // A comment is the whole action: {{/* ... */}}.
        if (s_.compare(pos_, 2, "/*") == 0) {
            size_t close = s_.find("*/", pos_ + 2);
            if (close == std::string_view::npos) return Err(lineError(startLine, "comentario sin cerrar"));
            countLines(s_.substr(pos_, close + 2 - pos_));
            pos_ = close + 2;
            if (!atRight()) return Err(lineError(line_, "comentario sin cerrar"));
            return {};
        }
        push(Tok::Left, "{{");
        for (;;) {
            if (pos_ >= s_.size()) return Err(lineError(startLine, "acción sin cerrar"));
            // Tested before white space is skipped: otherwise the space of " -}}" would be eaten
            // and the dash left over as an unexpected character.
            if (atRight()) {
                push(Tok::Right, "}}");
                return {};
            }
            char c = s_[pos_];
            if (isSpace(c)) {
                if (c == '\n') ++line_;
                ++pos_;
                space_ = true;
                continue;
            }
            if (c == '(') { ++pos_; push(Tok::LParen, "("); continue; }
            if (c == ')') { ++pos_; push(Tok::RParen, ")"); continue; }
            if (c == '|') { ++pos_; push(Tok::Bar, "|"); continue; }
            if (c == ',') { ++pos_; push(Tok::Comma, ","); continue; }
            if (c == '=') { ++pos_; push(Tok::Assign, "="); continue; }
            if (c == ':') {
                if (s_.compare(pos_, 2, ":=") != 0) return Err(lineError(line_, "se esperaba :="));
                pos_ += 2;
                push(Tok::Declare, ":=");
                continue;
            }
            if (c == '"' || c == '`') {
                auto st = lexString();
                if (!st) return st;
                continue;
            }
            if (c == '\'') {
                auto st = lexChar();
                if (!st) return st;
                continue;
            }
            // The dollar sign stays in the name, and a lone "$" is a valid variable token. The
            // parser's scopes hold names in the same form.
            if (c == '$') {
                size_t e = pos_ + 1;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                push(Tok::Var, std::string(s_.substr(pos_, e - pos_)));
                pos_ = e;
                continue;
            }
            // A dot before a digit starts a number after a space or right after "{{", as in
            // "{{.5}}". Touching an earlier operand, as in "$x.5", it falls through to the next
            // case and becomes the field "5".
            if (c == '.' && pos_ + 1 < s_.size() && isDigit(s_[pos_ + 1]) && (toks_.empty() || space_ || toks_.back().kind == Tok::Left)) {
                auto st = lexNumber();
                if (!st) return st;
                continue;
            }
            if (c == '.') {
                size_t e = pos_ + 1;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                // The dot is dropped from a field's text, so ".A.B" becomes two Field tokens, "A"
                // and "B", the second without spaceBefore. The parser joins them into one chain.
                if (e == pos_ + 1) push(Tok::Dot, ".");
                else push(Tok::Field, std::string(s_.substr(pos_ + 1, e - pos_ - 1)));
                pos_ = e;
                continue;
            }
            // A sign belongs to the number, as there are no arithmetic operators. "3-1" gives the
            // literals 3 and -1, which the parser then refuses because no space separates them.
            if (isDigit(c) || ((c == '-' || c == '+') && pos_ + 1 < s_.size() && (isDigit(s_[pos_ + 1]) || s_[pos_ + 1] == '.'))) {
                auto st = lexNumber();
                if (!st) return st;
                continue;
            }
            if (isAlnum(c)) {
                size_t e = pos_;
                while (e < s_.size() && isAlnum(s_[e])) ++e;
                std::string word(s_.substr(pos_, e - pos_));
                pos_ = e;
                pushWord(word);
                continue;
            }
            return Err(lineError(line_, "carácter inesperado en la acción"));
        }
    }

    // Literal words and keywords are matched before identifiers, so a function registered under a
    // name such as "end" or "nil" cannot be called from a template.
    void pushWord(const std::string& w) {
        static const std::map<std::string, Tok, std::less<>> kw = {
            {"if", Tok::KwIf}, {"else", Tok::KwElse}, {"end", Tok::KwEnd}, {"range", Tok::KwRange},
            {"with", Tok::KwWith}, {"break", Tok::KwBreak}, {"continue", Tok::KwContinue},
            {"define", Tok::KwDefine}, {"template", Tok::KwTemplate}, {"block", Tok::KwBlock},
        };
        if (w == "true" || w == "false") return push(Tok::Literal, w, Value(w == "true"));
        if (w == "nil") return push(Tok::Literal, w, Value(nullptr));
        if (auto it = kw.find(w); it != kw.end()) return push(it->second, w);
        push(Tok::Ident, w);
    }

    // Reads one escape after a backslash inside a quoted literal.
    Status readEscape(std::string& out, char quote) {
        if (pos_ >= s_.size()) return Err(lineError(line_, "texto sin cerrar"));
        char e = s_[pos_++];
        switch (e) {
            case 'a': out += '\a'; return {};
            case 'b': out += '\b'; return {};
            case 'f': out += '\f'; return {};
            case 'n': out += '\n'; return {};
            case 'r': out += '\r'; return {};
            case 't': out += '\t'; return {};
            case 'v': out += '\v'; return {};
            case '\\': out += '\\'; return {};
            default: break;
        }
        if (e == quote) {
            out += e;
            return {};
        }
        // The digit count is fixed, and fewer digits are an error. Eight hex digits just fill the
        // 32 bits of v, so it cannot overflow.
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits) {
            uint32_t v = 0;
            for (int i = 0; i < digits; ++i) {
                if (pos_ >= s_.size() || hexValue(s_[pos_]) < 0) return Err(lineError(line_, "secuencia de escape inválida"));
                v = v * 16 + static_cast<uint32_t>(hexValue(s_[pos_++]));
            }
            if (e == 'x') out += static_cast<char>(v);
            else appendUTF8(out, v);
            return {};
        }
        // Octal escapes take exactly three digits. \101 is 1*64 + 0*8 + 1 = 65, the letter A; \400
        // would be 256, which does not fit a byte and is refused.
        if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2; ++i) {
                if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '7') return Err(lineError(line_, "secuencia de escape inválida"));
                v = v * 8 + static_cast<uint32_t>(s_[pos_++] - '0');
            }
            if (v > 255) return Err(lineError(line_, "secuencia de escape inválida"));
            out += static_cast<char>(v);
            return {};
        }
        return Err(lineError(line_, "secuencia de escape inválida"));
    }

    // Backquoted text is taken literally, with no escapes, and may span lines. Double-quoted text
    // decodes escapes and must close on its own line.
    Status lexString() {
        char q = s_[pos_++];
        std::string out;
        if (q == '`') {
            size_t close = s_.find('`', pos_);
            if (close == std::string_view::npos) return Err(lineError(line_, "texto sin cerrar"));
            out.assign(s_.substr(pos_, close - pos_));
            countLines(out);
            pos_ = close + 1;
            push(Tok::Literal, out, Value(out));
            return {};
        }
        for (;;) {
            if (pos_ >= s_.size() || s_[pos_] == '\n') return Err(lineError(line_, "texto sin cerrar"));
            char c = s_[pos_++];
            if (c == '"') break;
            if (c == '\\') {
                if (auto st = readEscape(out, '"'); !st) return st;
                continue;
            }
            out += c;
        }
        push(Tok::Literal, out, Value(out));
        return {};
    }

    // Produces an integer literal, not a text: the code point of the character between the quotes.
    // An empty literal and one holding several characters are errors.
    Status lexChar() {
        ++pos_;
        std::string out;
        if (pos_ < s_.size() && s_[pos_] == '\\') {
            ++pos_;
            if (auto st = readEscape(out, '\''); !st) return st;
        } else {
            while (pos_ < s_.size() && s_[pos_] != '\'' && s_[pos_] != '\n') out += s_[pos_++];
        }
        if (pos_ >= s_.size() || s_[pos_] != '\'' || out.empty()) return Err(lineError(line_, "carácter literal inválido"));
        ++pos_;
        // The code point of a one-character UTF-8 text.
        unsigned char b0 = static_cast<unsigned char>(out[0]);
        // The first byte tells how long the UTF-8 sequence should be. A single byte is accepted
        // whatever its value, so that '\xff' gives 255.
        size_t need = b0 < 0x80 ? 1 : b0 < 0xE0 ? 2 : b0 < 0xF0 ? 3 : 4;
        if (out.size() != need && !(out.size() == 1)) return Err(lineError(line_, "carácter literal inválido"));
        // Strips the length bits from the first byte, then the loop adds six bits per following
        // byte. For C3 A9, need is 2, C3 & 1F is 3, and (3 << 6) | 29 in hex gives 233.
        uint32_t cp = need == 1 || out.size() == 1 ? b0 : (b0 & (0x7F >> need));
        for (size_t i = 1; i < out.size(); ++i) cp = (cp << 6) | (static_cast<unsigned char>(out[i]) & 0x3F);
        push(Tok::Literal, out, Value(static_cast<int64_t>(cp)));
        return {};
    }

    // First finds where the number ends with a loose scan, then lets strtod or strtoull judge the
    // digits. A dot or an exponent makes it a double; otherwise it is a 64-bit integer.
    Status lexNumber() {
        size_t start = pos_;
        if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
        // Checked after the sign is skipped so "-0x1F" is seen as hex. It must be known before
        // scanning, because in hex "e" is a digit and the exponent letter is "p".
        bool hex = s_.compare(pos_, 2, "0x") == 0 || s_.compare(pos_, 2, "0X") == 0;
        bool isFloat = false;
        auto digitOk = [&](char c) { return hex ? hexValue(c) >= 0 : isDigit(c); };
        if (hex) pos_ += 2;
        else if (s_.compare(pos_, 2, "0o") == 0 || s_.compare(pos_, 2, "0b") == 0 || s_.compare(pos_, 2, "0O") == 0 || s_.compare(pos_, 2, "0B") == 0) pos_ += 2;
        while (pos_ < s_.size() && (digitOk(s_[pos_]) || s_[pos_] == '_')) ++pos_;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            isFloat = true;
            ++pos_;
            while (pos_ < s_.size() && (digitOk(s_[pos_]) || s_[pos_] == '_')) ++pos_;
        }
        char expChar = hex ? 'p' : 'e';
        if (pos_ < s_.size() && (s_[pos_] == expChar || s_[pos_] == expChar - 32)) {
            isFloat = true;
            ++pos_;
            if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
        }
        // A number must not run into a word or a second dot: "12ab" and "1.2.3" fail here instead
        // of splitting into two tokens.
        if (pos_ < s_.size() && (isAlnum(s_[pos_]) || s_[pos_] == '.')) return Err(lineError(line_, "número inválido"));
        // The token keeps the spelling from the source for error messages; the underscores are
        // dropped from a copy, since the C conversion functions would stop at them.
        std::string text(s_.substr(start, pos_ - start));
        std::string clean;
        for (char c : text)
            if (c != '_') clean += c;
        // strtod and strtoull set errno on a range error but do not clear it on success, so an
        // older value would look like a failure here.
        errno = 0;
        char* end = nullptr;
        if (isFloat) {
            double d = std::strtod(clean.c_str(), &end);
            if (*end != '\0' || errno == ERANGE) return Err(lineError(line_, "número inválido"));
            push(Tok::Literal, text, Value(d));
            return {};
        }
        std::string digits = clean;
        bool neg = false;
        // The sign is taken off by hand so that the base prefix is at the front and the magnitude
        // can be checked against a limit that depends on the sign.
        if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
            neg = digits[0] == '-';
            digits.erase(0, 1);
        }
        int base = 10;
        // The prefix picks the base: "0x1F" is 31, "0o17" and "017" are both 15, "0b101" is 5. A
        // plain "0" has one character and stays decimal. "08" becomes base 8 with the digit 8,
        // which strtoull leaves unread, so it is refused.
        if (digits.size() > 1 && digits[0] == '0') {
            char b = static_cast<char>(digits[1] | 0x20);
            if (b == 'x') base = 16, digits.erase(0, 2);
            else if (b == 'o') base = 8, digits.erase(0, 2);
            else if (b == 'b') base = 2, digits.erase(0, 2);
            else base = 8, digits.erase(0, 1);
        }
        // Catches a bare prefix such as "0x", which has nothing left once the prefix is removed.
        if (digits.empty()) return Err(lineError(line_, "número inválido"));
        unsigned long long u = std::strtoull(digits.c_str(), &end, base);
        // The negative range reaches one further than the positive one, so 9223372036854775808 is
        // accepted with a minus sign and refused without it.
        if (*end != '\0' || errno == ERANGE || u > (neg ? 9223372036854775808ull : 9223372036854775807ull))
            return Err(lineError(line_, "número inválido"));
        // Negates while still unsigned, where wrapping is defined. Negating the smallest 64-bit
        // value as a signed number would overflow.
        int64_t v = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
        push(Tok::Literal, text, Value(v));
        return {};
    }

    // A view of the caller's text; pos_ is an index into it.
    std::string_view s_;
    size_t pos_ = 0;
    int line_ = 1;
    // White space has been skipped since the last token; push moves this into spaceBefore.
    bool space_ = false;
    bool trimNext_ = false;
    std::vector<Token> toks_;
};

// Recursive descent over the token list: parseList reads nodes, parseBlock and parseDefinition
// call it again for bodies, and parsePipe, parseCommand and parseOperand read what stands inside
// an action. The first error ends the parse, so error returns leave the counters and scopes as
// they are and the parser must not be used again. The function map is held by reference and must
// outlive it.
class Parser {
public:
    // The outermost scope starts with "$", so that name resolves everywhere without a declaration.
    Parser(std::vector<Token> toks, const FuncMap& funcs) : t_(std::move(toks)), funcs_(funcs) { scopes_.push_back({"$"}); }

    Result<NodeList> parseAll() {
        NodeList list;
        Tok stop = Tok::Eof;
        if (auto st = parseList(list, stop); !st) return std::unexpected(st.error());
        // At the top level no block is open, so stopping at {{end}} or {{else}} means it has no
        // partner.
        if (stop != Tok::Eof) return Err(lineError(lastLine_, stop == Tok::KwEnd ? "{{end}} sin bloque" : "{{else}} sin bloque"));
        return list;
    }

    // The partials this text defines ({{define}} and {{block}}), and the names it includes.
    std::map<std::string, std::shared_ptr<const NodeList>, std::less<>>& defined() { return defs_; }
    const std::map<std::string, int, std::less<>>& included() const { return included_; }

private:
    // Looking past the end gives the final Eof token, so callers may look several tokens ahead
    // without a bounds check. The list must not be empty.
    const Token& peek(size_t ahead = 0) const { return t_[std::min(i_ + ahead, t_.size() - 1)]; }
    // Does not advance beyond Eof. The returned reference stays valid after further calls because
    // t_ is not changed while parsing, which lets callers keep a token and use its line later.
    const Token& next() {
        const Token& t = t_[std::min(i_, t_.size() - 1)];
        if (i_ < t_.size() - 1) ++i_;
        lastLine_ = t.line;
        return t;
    }
    // Searches the enclosing scopes too, so an inner block can read and assign a variable declared
    // outside it.
    bool varDefined(const std::string& name) const {
        for (auto& sc : scopes_)
            if (sc.count(name)) return true;
        return false;
    }
    bool funcDefined(const std::string& name) const {
        return isBuiltin(name) || name == "and" || name == "or" || funcs_.find(name) != funcs_.end();
    }

    // Parses nodes until {{end}}, {{else}} or the end of input; stop tells which (the keyword is consumed).
    Status parseList(NodeList& out, Tok& stop) {
        for (;;) {
            const Token& t = peek();
            if (t.kind == Tok::Eof) {
                stop = Tok::Eof;
                return {};
            }
            if (t.kind == Tok::Text) {
                auto n = std::make_unique<Node>();
                n->kind = Node::Kind::Text;
                n->line = t.line;
                n->text = next().text;
                out.push_back(std::move(n));
                continue;
            }
            next();  // the opening {{
            const Token& k = peek();
            if (k.kind == Tok::KwEnd) {
                next();
                if (!expect(Tok::Right)) return Err(lineError(k.line, "se esperaba }} después de end"));
                stop = Tok::KwEnd;
                return {};
            }
            if (k.kind == Tok::KwElse) {
                next();
                stop = Tok::KwElse;
                return {};  // the caller reads what follows else
            }
            auto n = std::make_unique<Node>();
            n->line = k.line;
            if (k.kind == Tok::KwIf || k.kind == Tok::KwRange || k.kind == Tok::KwWith) {
                Tok kind = next().kind;
                if (auto st = parseBlock(*n, kind); !st) return st;
            } else if (k.kind == Tok::KwBreak || k.kind == Tok::KwContinue) {
                bool isBreak = next().kind == Tok::KwBreak;
                // rangeDepth_ counts the range bodies around this point, so break inside an if is
                // accepted as long as a range encloses that if.
                if (rangeDepth_ == 0) return Err(lineError(k.line, isBreak ? "{{break}} fuera de range" : "{{continue}} fuera de range"));
                if (!expect(Tok::Right)) return Err(lineError(k.line, "se esperaba }}"));
                n->kind = isBreak ? Node::Kind::Break : Node::Kind::Continue;
            } else if (k.kind == Tok::KwDefine) {
                next();
                // depth_ catches a definition inside if, range or with; inDefine_ catches one
                // directly inside another definition, where depth_ may still be 0.
                if (depth_ > 0 || inDefine_) return Err(lineError(k.line, "{{define}} solo puede ir fuera de todo bloque"));
                auto name = partialName(k.line);
                if (!name) return std::unexpected(name.error());
                if (!expect(Tok::Right)) return Err(lineError(k.line, "se esperaba }} después del nombre"));
                if (auto st = parseDefinition(*name, k.line); !st) return st;
                continue;  // a definition prints nothing where it stands
            } else if (k.kind == Tok::KwTemplate || k.kind == Tok::KwBlock) {
                bool isBlock = next().kind == Tok::KwBlock;
                auto name = partialName(k.line);
                if (!name) return std::unexpected(name.error());
                // {{block "a" .}}x{{end}} is a call and a definition in one: it leaves a Template
                // node naming "a" here and stores the body "x" under that name.
                n->kind = Node::Kind::Template;
                n->text = *name;
                if (!expect(Tok::Right)) {
                    // The value the partial gets as its dot; without one it gets nil.
                    if (auto st = parsePipe(n->pipe, false, Tok::Right); !st) return st;
                    if (!n->pipe.decl.empty()) return Err(lineError(k.line, "declaración en la llamada a una plantilla"));
                }
                // Whether the name exists is checked after the whole text is read, since the
                // definition may come later. emplace keeps the line of the first use for the error
                // message.
                included_.emplace(*name, k.line);
                if (isBlock)
                    if (auto st = parseDefinition(*name, k.line); !st) return st;
            } else {
                n->kind = Node::Kind::Action;
                if (auto st = parsePipe(n->pipe, false, Tok::Right); !st) return st;
                if (n->pipe.assign && n->pipe.decl.size() == 1 && !varDefined(n->pipe.decl[0]))
                    return Err(lineError(k.line, "variable no definida " + n->pipe.decl[0]));
                // Names are added after the pipeline has been parsed, so "{{$x := $x}}" fails
                // unless an earlier $x exists. They go into the innermost scope and vanish when
                // its block ends.
                if (!n->pipe.assign)
                    for (auto& d : n->pipe.decl) scopes_.back().insert(d);
            }
            out.push_back(std::move(n));
        }
    }

    // Accepts a non-empty string literal in either kind of quotes. The name has to be constant so
    // inclusions can be checked while parsing.
    Result<std::string> partialName(int line) {
        const Token& t = peek();
        if (t.kind != Tok::Literal || !t.literal.is_string() || t.literal.get<std::string>().empty())
            return Err(lineError(line, "se esperaba el nombre de la plantilla entre comillas"));
        return next().literal.get<std::string>();
    }

    // The body of a {{define}} or {{block}} up to its {{end}}: a scope of its own where only $ exists.
    Status parseDefinition(const std::string& name, int line) {
        if (defs_.count(name)) return Err(lineError(line, "plantilla \"" + name + "\" definida dos veces"));
        // The surrounding scopes are set aside, not just hidden, so a block's body cannot use
        // variables of the place where it stands. They come back once the body is read.
        auto savedScopes = std::move(scopes_);
        scopes_ = {{"$"}};
        int savedRange = std::exchange(rangeDepth_, 0);  // {{break}} cannot leave a partial
        bool savedDefine = std::exchange(inDefine_, true);
        auto body = std::make_shared<NodeList>();
        Tok stop = Tok::Eof;
        auto st = parseList(*body, stop);
        inDefine_ = savedDefine;
        rangeDepth_ = savedRange;
        scopes_ = std::move(savedScopes);
        if (!st) return st;
        if (stop != Tok::KwEnd) return Err(lineError(line, stop == Tok::Eof ? "falta {{end}}" : "{{else}} sin bloque"));
        defs_.emplace(name, std::move(body));
        return {};
    }

    // Consumes the token only when it matches, so a false result leaves the position unchanged and
    // the caller can try something else.
    bool expect(Tok k) {
        if (peek().kind != k) return false;
        next();
        return true;
    }

    // After "if", "range" or "with" (also after "else if" / "else with"): pipeline, body, else branch, end.
    Status parseBlock(Node& n, Tok kind) {
        // Blocks and parentheses share this counter, and a long else-if chain uses one level per
        // link because each link is a nested call.
        if (++depth_ > kMaxNesting) return Err(lineError(peek().line, "la plantilla está anidada demasiado"));
        n.kind = kind == Tok::KwIf ? Node::Kind::If : kind == Tok::KwRange ? Node::Kind::Range : Node::Kind::With;
        // Opened before the pipeline and closed after the else branch, so variables declared in
        // "{{if $x := .A}}" are visible in both branches but not after the end.
        scopes_.emplace_back();
        if (auto st = parsePipe(n.pipe, kind == Tok::KwRange, Tok::Right); !st) return st;
        if (n.pipe.assign)
            for (auto& d : n.pipe.decl)
                if (!varDefined(d)) return Err(lineError(n.pipe.line, "variable no definida " + d));
        if (!n.pipe.assign)
            for (auto& d : n.pipe.decl) scopes_.back().insert(d);
        if (kind == Tok::KwRange) ++rangeDepth_;
        Tok stop = Tok::Eof;
        auto st = parseList(n.list, stop);
        // Lowered before the else branch is read: that branch is not part of the loop, so a break
        // there needs an outer range.
        if (kind == Tok::KwRange) --rangeDepth_;
        if (!st) return st;
        if (stop == Tok::Eof) return Err(lineError(n.line, "falta {{end}}"));
        if (stop == Tok::KwElse) {
            Tok chained = peek().kind;
            // Only if continues with if, and with continues with with. Any other word after else
            // reaches the expect below and fails, as in "{{else if}}" inside a range.
            if ((chained == Tok::KwIf && kind == Tok::KwIf) || (chained == Tok::KwWith && kind == Tok::KwWith)) {
                // "else if" / "else with": one nested block that also consumes the shared {{end}}.
                next();
                auto inner = std::make_unique<Node>();
                inner->line = peek().line;
                if (auto st2 = parseBlock(*inner, chained); !st2) return st2;
                // "{{if a}}1{{else if b}}2{{else}}3{{end}}" becomes an If on a whose else list
                // holds a single If on b, with 3 in that one's else list. The inner call has
                // already read the end, so nothing more is read here.
                n.elseList.push_back(std::move(inner));
            } else {
                if (!expect(Tok::Right)) return Err(lineError(peek().line, "se esperaba }} después de else"));
                Tok stop2 = Tok::Eof;
                if (auto st2 = parseList(n.elseList, stop2); !st2) return st2;
                // The else branch must run up to {{end}}; stopping at another else means the block
                // has two.
                if (stop2 != Tok::KwEnd) return Err(lineError(n.line, stop2 == Tok::Eof ? "falta {{end}}" : "{{else}} repetido"));
            }
        }
        scopes_.pop_back();
        --depth_;
        return {};
    }

    // Reads optional declarations, then commands separated by bars, and consumes the closing
    // token: "}}" for an action, ")" for a subexpression. Declared names are only recorded in
    // p.decl; the caller adds them to a scope or checks that they exist.
    Status parsePipe(Pipe& p, bool allowTwo, Tok closer) {
        p.line = peek().line;
        // Declarations: $x := / $x = / (range only) $i, $v :=
        if (peek().kind == Tok::Var) {
            // Looks ahead before consuming, because a variable at the start may be just a value,
            // as in "{{$x}}".
            if (peek(1).kind == Tok::Declare || peek(1).kind == Tok::Assign) {
                p.decl.push_back(next().text);
                p.assign = next().kind == Tok::Assign;
            } else if (allowTwo && peek(1).kind == Tok::Comma && peek(2).kind == Tok::Var &&
                       (peek(3).kind == Tok::Declare || peek(3).kind == Tok::Assign)) {
                p.decl.push_back(next().text);
                next();
                p.decl.push_back(next().text);
                p.assign = next().kind == Tok::Assign;
            }
            for (auto& d : p.decl)
                if (d == "$") return Err(lineError(p.line, "no se puede declarar $"));
        }
        for (;;) {
            Command c;
            if (auto st = parseCommand(c); !st) return st;
            // Reached for "{{}}", for "()" and for a bar with nothing before or after it.
            if (c.args.empty()) return Err(lineError(p.line, "falta un valor en la acción"));
            // From the second command on, a function must come first: "{{.A | f}}" passes and
            // "{{.A | 3}}" does not.
            if (!p.cmds.empty() && c.args[0].kind != Operand::Kind::Func)
                return Err(lineError(p.line, "un paso de la canalización no es una función"));
            // nil is refused when it stands alone as a command, but "f nil" is fine because there
            // it is an argument.
            if (c.args.size() == 1 && c.args[0].kind == Operand::Kind::Literal && c.args[0].literal.is_null())
                return Err(lineError(p.line, "nil no es un comando"));
            p.cmds.push_back(std::move(c));
            if (peek().kind == Tok::Bar) {
                next();
                continue;
            }
            // Comparing with closer is what detects unbalanced parentheses: "{{(f}}" meets "}}"
            // while ")" is due, and "{{f)}}" the reverse.
            if (peek().kind == closer) {
                next();
                return {};
            }
            return Err(lineError(peek().line, "símbolo inesperado \"" + peek().text + "\" en la acción"));
        }
    }

    // Collects operands until a bar or a closing token and leaves that token in place for
    // parsePipe to judge. It may return with no operands at all.
    Status parseCommand(Command& c) {
        for (;;) {
            Tok k = peek().kind;
            if (k == Tok::Bar || k == Tok::Right || k == Tok::RParen || k == Tok::Eof) return {};
            // Refuses operands that touch, such as f"x" or "f.A". A field touching a dot, variable
            // or closing parenthesis does not get here, since parseOperand has already taken it
            // into the chain.
            if (!c.args.empty() && !peek().spaceBefore) return Err(lineError(peek().line, "falta un espacio entre argumentos"));
            Operand op;
            if (auto st = parseOperand(op); !st) return st;
            c.args.push_back(std::move(op));
        }
    }

    Status parseOperand(Operand& op) {
        const Token& t = next();
        switch (t.kind) {
            case Tok::Dot: op.kind = Operand::Kind::Dot; break;
            // The first name of the chain; the loop at the end adds the ones that touch it. ".A.B"
            // is one operand with the chain A, B, while ".A .B" is two operands.
            case Tok::Field:
                op.kind = Operand::Kind::Field;
                op.chain.push_back(t.text);
                break;
            case Tok::Var:
                if (!varDefined(t.text)) return Err(lineError(t.line, "variable no definida " + t.text));
                op.kind = Operand::Kind::Variable;
                op.name = t.text;
                break;
            // Literals and functions return at once, skipping the field loop, since neither takes
            // a field chain.
            case Tok::Literal:
                op.kind = Operand::Kind::Literal;
                op.literal = t.literal;
                return {};
            case Tok::Ident:
                // Unknown functions are reported while parsing, with their line, so the map given
                // to parse must already hold the names the template uses.
                if (!funcDefined(t.text)) return Err(lineError(t.line, "función no definida \"" + t.text + "\""));
                op.kind = Operand::Kind::Func;
                op.name = t.text;
                return {};
            case Tok::LParen: {
                // Parentheses recurse through parsePipe back to this method, so they count towards
                // the nesting limit like blocks.
                if (++depth_ > kMaxNesting) return Err(lineError(t.line, "la plantilla está anidada demasiado"));
                op.kind = Operand::Kind::Sub;
                op.sub = std::make_shared<Pipe>();
                if (auto st = parsePipe(*op.sub, false, Tok::RParen); !st) return st;
                if (!op.sub->decl.empty()) return Err(lineError(t.line, "declaración dentro de paréntesis"));
                --depth_;
                break;
            }
            default:
                return Err(lineError(t.line, "símbolo inesperado \"" + t.text + "\" en la acción"));
        }
        // Field chain touching the operand: .A.B, $x.A, (pipe).A
        while (peek().kind == Tok::Field && !peek().spaceBefore) op.chain.push_back(next().text);
        return {};
    }

    std::vector<Token> t_;
    size_t i_ = 0;
    const FuncMap& funcs_;
    // Declared variable names, innermost scope last. Used for checks while parsing; values are not
    // stored here.
    std::vector<std::set<std::string>> scopes_;
    int depth_ = 0;
    int rangeDepth_ = 0;
    // Line of the last token consumed, for errors that have no token at hand.
    int lastLine_ = 1;
    bool inDefine_ = false;
    std::map<std::string, std::shared_ptr<const NodeList>, std::less<>> defs_;
    std::map<std::string, int, std::less<>> included_;
};

// An empty list counts as blank. {{define}} leaves no node, so a file of definitions with blank
// lines between them passes, but a {{block}} at the top level leaves a Template node and fails.
bool onlySpace(const NodeList& list) {
    for (auto& n : list) {
        if (n->kind != Node::Kind::Text) return false;
        for (char c : n->text)
            if (!isSpace(c)) return false;
    }
    return true;
}

}  // namespace

Result<Template> parse(std::string_view text, const FuncMap& funcs) { return parse(text, funcs, {}); }

Result<Template> parse(std::string_view text, const FuncMap& funcs, std::span<const std::string_view> partials) {
    Template t;
    std::map<std::string, int, std::less<>> included;
    // The partial files first, then the text itself: a name the text defines again replaces theirs.
    for (size_t i = 0; i <= partials.size(); ++i) {
        bool isMain = i == partials.size();
        auto toks = Lexer(isMain ? text : partials[i]).run();
        // The line number in the message counts within its own source, so the prefix shows that it
        // refers to a partial file and not to the main text.
        if (!toks) return std::unexpected(isMain ? toks.error() : "partes: " + toks.error());
        Parser p(std::move(*toks), funcs);
        auto root = p.parseAll();
        if (!root) return std::unexpected(isMain ? root.error() : "partes: " + root.error());
        if (!isMain && !onlySpace(*root)) return Err("partes: fuera de {{define}} solo puede haber espacios");
        for (auto& [name, body] : p.defined()) t.impl->defs[name] = std::move(body);
        // A partial file's own inclusions are checked when they run: a layout names parts that only
        // the pages built on it define.
        if (isMain)
            for (auto& [name, line] : p.included()) included.emplace(name, line);
        if (isMain) t.impl->root = std::move(*root);
    }
    // Runs after the loop, when definitions from the partial files and the main text are all
    // known. The map is sorted, so with several missing names the first alphabetically is
    // reported, not the first in the text.
    for (auto& [name, line] : included)
        if (!t.impl->defs.count(name)) return Err(lineError(line, "plantilla no definida \"" + name + "\""));
    // Nodes store functions by name alone, so the map goes along with the template for looking
    // them up.
    t.impl->funcs = funcs;
    return t;
}

}  // namespace qz::tmpl
