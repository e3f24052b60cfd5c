// The HTML context tracker: a small HTML/JS/CSS/URL state machine run over everything the page gets.
#include "frame/tmpl/context.h"

#include "frame/tmpl/ast.h"
#include "frame/tmpl/escape.h"

namespace qz::tmpl {

namespace {

// The HTML whitespace set; the script and style machines below use it too.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
bool isIdentChar(char c) {
    // Bytes from 0x80 up belong to non-ASCII names. The cast is needed because plain char may be
    // signed, which would make them negative.
    return isLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Picks out the elements whose content is not read as markup until their own end tag. The name
// must already be in lower case, as feedChar stores it.
HtmlContext::Elem elemOf(std::string_view name) {
    if (name == "script") return HtmlContext::Elem::Script;
    if (name == "style") return HtmlContext::Elem::Style;
    if (name == "title") return HtmlContext::Elem::Title;
    if (name == "textarea") return HtmlContext::Elem::Textarea;
    return HtmlContext::Elem::None;
}

// The kind of an attribute's value, read from its name (a "data-" or namespace prefix does not hide it).
HtmlContext::Attr attrOf(std::string_view name) {
    // Prefixes are removed in turn, so "data-href" and "xlink:href" both end up as "href" and
    // count as addresses.
    if (name.starts_with("data-")) name.remove_prefix(5);
    if (auto colon = name.find(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    // Every name starting with "on" counts as script, whether or not it is a known event.
    if (name.starts_with("on")) return HtmlContext::Attr::Js;
    if (name == "style") return HtmlContext::Attr::Css;
    static constexpr std::string_view urls[] = {"href", "src", "action", "formaction", "cite", "data", "poster",
                                                "background", "longdesc", "usemap", "codebase", "classid", "icon",
                                                "manifest", "profile", "archive", "srcset", "ping", "xmlns", "lowsrc", "dynsrc"};
    for (auto u : urls)
        if (name == u) return HtmlContext::Attr::Url;
    // Catches names outside the list that look like addresses: "data-img-src" has become "img-src"
    // here and contains "src".
    if (name.find("src") != std::string_view::npos || name.find("uri") != std::string_view::npos || name.find("url") != std::string_view::npos)
        return HtmlContext::Attr::Url;
    return HtmlContext::Attr::Normal;
}

// The character an HTML character reference stands for (only the forms a template is likely to hold).
std::string decodeEntity(std::string_view e) {
    // The text must start with '&'; the final ';' is optional. A reference that isn't recognised
    // comes back unchanged, so its characters still reach the state machines.
    std::string_view body = e.substr(1);
    if (body.ends_with(";")) body.remove_suffix(1);
    if (body == "amp") return "&";
    if (body == "lt") return "<";
    if (body == "gt") return ">";
    if (body == "quot") return "\"";
    if (body == "apos") return "'";
    if (body.starts_with("#")) {
        body.remove_prefix(1);
        int base = 10;
        if (!body.empty() && (body[0] == 'x' || body[0] == 'X')) {
            base = 16;
            body.remove_prefix(1);
        }
        // Six digits at most keep v well inside an unsigned int. An empty or longer number is
        // handed back as written.
        if (body.empty() || body.size() > 6) return std::string(e);
        unsigned v = 0;
        for (char c : body) {
            int d = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : base == 16 && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0 || d >= base) return std::string(e);
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        }
        // For "&#x3a;" the digits 3 and a give 3 * 16 + 10 = 58, which is ':'. Url::feed then sees
        // the colon just as if it had been typed directly.
        if (v < 0x80) return std::string(1, static_cast<char>(v));
        return "\xEF\xBF\xBD";  // only the ASCII forms matter to the state machines
    }
    return std::string(e);
}

}  // namespace

// ---- addresses

void HtmlContext::Url::feed(char c) {
    // Gathers the beginning of the address until its scheme is settled. A ':' first means a
    // scheme, which is judged once; a '/', '?' or '#' first means there is none, so a later colon
    // as in "/a:b" changes nothing.
    if (!decided) {
        if (c == ':') {
            decided = true;
            unsafe = unsafeScheme(probe + ":");
        } else if (c == '/' || c == '?' || c == '#') {
            decided = true;
        } else if (probe.size() < 256) {
            probe += c;
        }
    }
    // The part only moves forward, from Start to PreQuery to Query. For "/a?b" it leaves Start at
    // '/', enters Query at '?' and stays there.
    if (part != Part::Query && (c == '?' || c == '#')) part = Part::Query;
    else if (part == Part::Start) part = Part::PreQuery;
}

std::string HtmlContext::Url::escape(std::string_view text) const {
    // Inside a query or fragment the value is a piece of data, so its separators are encoded too
    // and it cannot add parameters of its own.
    if (part == Part::Query) return queryEscape(text);
    // While the scheme is undecided the value is judged together with the text before it: "java"
    // in the template and "script:x" in the value are tested as "javascript:x".
    bool bad = decided ? unsafe : unsafeScheme(probe + std::string(text));
    // At the very start of the address a '#' is put in front, so the filler is read as a fragment
    // and not as a relative path.
    if (bad) return part == Part::Start ? "#" + std::string(kFilterFailsafe) : std::string(kFilterFailsafe);
    return urlNormalize(text);
}

// ---- JavaScript

void HtmlContext::Js::endWord() {
    // Runs at each character that can't be part of a name. An empty word leaves slashRegexp alone,
    // so blanks don't disturb what the previous token decided.
    if (word.empty()) return;
    static constexpr std::string_view before[] = {"break", "case", "continue", "delete", "do", "else", "finally", "in",
                                                  "instanceof", "return", "throw", "try", "typeof", "void", "new", "yield", "await"};
    // A '/' after a name divides, as in "x / 2", but after one of these keywords an expression
    // must follow, so "return /a/" starts a regular expression.
    slashRegexp = false;
    for (auto k : before)
        if (word == k) slashRegexp = true;
    word.clear();
}

void HtmlContext::Js::feed(char c) {
    switch (s) {
        case S::Expr:
            // A '/' can't be classified until the next character arrives: it may open a comment,
            // open a regular expression or divide. The flag keeps that question open across calls,
            // even when the template text ends right after the slash.
            if (pendingSlash) {
                pendingSlash = false;
                if (c == '/') { s = S::LineComment; return; }
                if (c == '*') { s = S::BlockComment; star = false; return; }
                if (slashRegexp) {
                    s = S::Regexp;
                    inClass = false;
                    escape = false;
                    // This character is already part of the pattern, so it is fed again in the new
                    // state. In "/[/]/" the '[' must set inClass, or the next slash would end the
                    // expression too soon.
                    feed(c);
                    return;
                }
                slashRegexp = true;  // it was a division
            }
            if (isIdentChar(c)) {
                word += c;
                lastPunct = 0;
                return;
            }
            endWord();
            if (isSpace(c)) return;
            if (c == '"') { s = S::DqStr; escape = false; return; }
            if (c == '\'') { s = S::SqStr; escape = false; return; }
            if (c == '`') { s = S::Tmpl; escape = false; return; }
            if (c == '/') { pendingSlash = true; lastPunct = 0; return; }
            if (c == '+' || c == '-') {
                // "x++ /" divides, "a + /re/" does not: an odd run of the same sign precedes an expression.
                punctRun = lastPunct == c ? punctRun + 1 : 1;
                lastPunct = c;
                slashRegexp = punctRun % 2 == 1;
                return;
            }
            lastPunct = 0;
            // A closing ')' or ']' ends an operand, so a slash after it divides. Other
            // punctuation, '}' included, is taken to precede an expression.
            slashRegexp = !(c == ')' || c == ']');
            return;
        case S::DqStr:
        case S::SqStr:
            if (escape) { escape = false; return; }
            if (c == '\\') { escape = true; return; }
            // Only the quote that opened the string closes it; the other kind is plain content.
            if ((c == '"' && s == S::DqStr) || (c == '\'' && s == S::SqStr)) {
                s = S::Expr;
                slashRegexp = false;
                lastPunct = 0;
            } else if (c == '\n') {
                s = S::Expr;
            }
            return;
        case S::Tmpl:
            if (escape) { escape = false; return; }
            if (c == '\\') { escape = true; return; }
            if (c == '`') {
                s = S::Expr;
                slashRegexp = false;
            }
            return;
        case S::Regexp:
            if (escape) { escape = false; return; }
            if (c == '\\') { escape = true; return; }
            // Inside a character class a slash is literal, so only one outside brackets ends the
            // expression. A line break ends it too, since a pattern can't span lines.
            if (c == '[') inClass = true;
            else if (c == ']') inClass = false;
            else if ((c == '/' && !inClass) || c == '\n') {
                s = S::Expr;
                slashRegexp = false;
            }
            return;
        case S::LineComment:
            if (c == '\n') s = S::Expr;
            return;
        case S::BlockComment:
            if (star && c == '/') s = S::Expr;
            star = c == '*';
            return;
    }
}

Result<std::string> HtmlContext::Js::escapeValue(const Value& v) const {
    // Chooses the escaping for the current state without advancing the machine. HtmlContext::emit
    // feeds the finished text back in afterwards, so state and output stay in step.
    switch (s) {
        case S::Expr: {
            // The template ended right after a slash that opens a regular expression, so the value
            // becomes the beginning of its pattern.
            if (pendingSlash && slashRegexp) return jsRegexpEscape(printText(v));
            std::string j = jsValue(v);
            // Keep the value from running into a neighbouring name, number or sign ("x-" then -1).
            bool padded = !j.empty() && (isIdentChar(j.front()) || j.front() == '-' || j.front() == '.' || isIdentChar(j.back()));
            return padded ? " " + j + " " : j;
        }
        case S::DqStr:
        case S::SqStr: return jsStringEscape(printText(v));
        case S::Regexp: return jsRegexpEscape(printText(v));
        case S::Tmpl: return Err("no se puede sustituir un valor dentro de una plantilla de texto de JavaScript");
        case S::LineComment:
        case S::BlockComment: return std::string();  // values in comments are dropped
    }
    return std::string();
}

// ---- CSS

void HtmlContext::Css::feed(char c) {
    switch (s) {
        case S::Expr:
            if (pendingSlash) {
                pendingSlash = false;
                if (c == '*') { s = S::Comment; star = false; return; }
            }
            if (c == '"' || c == '\'') {
                s = c == '"' ? S::DqStr : S::SqStr;
                escape = false;
                urlString = false;
            } else if (c == '/') {
                pendingSlash = true;
            } else if (c == '(' && tail.ends_with("url")) {
                s = S::Url;
                urlStart = true;
                url = {};
            }
            // tail holds the last three characters in lower case, so "URL(" is recognised as well
            // as "url(". The '(' is tested before it is added, while tail still reads "url".
            tail = (tail + lower(c));
            if (tail.size() > 3) tail.erase(0, tail.size() - 3);
            return;
        case S::DqStr:
        case S::SqStr:
            // The character after a backslash can't end the string, but it still belongs to the
            // content and falls through to the address machine below.
            if (escape) {
                escape = false;
            } else if (c == '\\') {
                escape = true;
                return;
            } else if ((c == '"' && s == S::DqStr) || (c == '\'' && s == S::SqStr) || c == '\n') {
                s = S::Expr;
                tail.clear();
                return;
            }
            // urlString is set only for a string opened directly inside url( ), so the address
            // rules don't apply to other strings.
            if (urlString) url.feed(c);
            return;
        case S::Url:
            // Blanks before the address are skipped. If a quote comes first, the string states
            // take over and the closing ')' is later read in Expr.
            if (urlStart && isSpace(c)) return;
            if (urlStart && (c == '"' || c == '\'')) {
                s = c == '"' ? S::DqStr : S::SqStr;
                urlString = true;
                escape = false;
                urlStart = false;
                return;
            }
            urlStart = false;
            if (c == ')') {
                s = S::Expr;
                tail.clear();
                return;
            }
            url.feed(c);
            return;
        case S::Comment:
            if (star && c == '/') s = S::Expr;
            star = c == '*';
            return;
    }
}

std::string HtmlContext::Css::escapeValue(const Value& v) const {
    std::string text = printText(v);
    switch (s) {
        case S::Expr: return cssValueFilter(text);
        case S::DqStr:
        // The address escaping goes first and the CSS escaping wraps its result, the reverse of
        // the order in which a browser undoes them.
        case S::SqStr: return cssEscape(urlString ? url.escape(text) : text);
        case S::Url: return url.escape(text);
        case S::Comment: return std::string();
    }
    return std::string();
}

// ---- HTML

void HtmlContext::feed(std::string_view s) {
    // Calls may split the page anywhere, even within a tag or an entity, because all progress is
    // kept in members and not in this loop.
    for (size_t i = 0; i < s.size();) {
        // In element text only a '<' changes anything: the rest of a run of text is skipped whole.
        if (st_ == St::Text) {
            i = s.find('<', i);
            if (i == std::string_view::npos) return;
        }
        feedChar(s[i++]);
    }
}

void HtmlContext::closeTag() {
    // Runs at the '>' of a tag. A start tag for script, style, title or textarea leads into raw
    // text with fresh machines; every other tag leads back to element text.
    if (!endTag_ && elem_ != Elem::None) {
        st_ = St::RawText;
        rawEnd_ = "</" + tagName_;
        rawMatch_ = 0;
        js_ = {};
        css_ = {};
        return;
    }
    st_ = St::Text;
    elem_ = Elem::None;
}

void HtmlContext::startValue() {
    // The attribute's name must be complete by now. The machines are reset so that nothing from an
    // earlier attribute affects how this value is read.
    attr_ = attrOf(attrName_);
    url_ = {};
    js_ = {};
    css_ = {};
    entity_.clear();
}

void HtmlContext::subFeed(char c) {
    switch (attr_) {
        case Attr::Url: url_.feed(c); break;
        case Attr::Js: js_.feed(c); break;
        case Attr::Css: css_.feed(c); break;
        case Attr::Normal: break;
    }
}

void HtmlContext::flushEntity() {
    std::string pending;
    // Swapping empties entity_ before its characters are passed on. They go through undecoded,
    // because the reference was cut short by the end of the value or by an inserted value.
    pending.swap(entity_);
    for (char c : pending) subFeed(c);
}

// Attribute content reaches the script, style and address machines decoded, as the browser reads it.
void HtmlContext::valueChar(char c) {
    if (!entity_.empty()) {
        // A '#' is accepted only straight after the '&'. The length limit keeps a long run of
        // letters after a bare '&' from being collected without end.
        bool more = isLetter(c) || (c >= '0' && c <= '9') || (c == '#' && entity_ == "&");
        if (more && entity_.size() < 12) {
            entity_ += c;
            return;
        }
        if (c == ';') {
            std::string decoded = decodeEntity(entity_ + ";");
            entity_.clear();
            for (char d : decoded) subFeed(d);
            return;
        }
        // No ';' came, so what was gathered is decoded as it stands: "&amp" followed by a blank
        // still gives '&'. The current character is then handled below, where it may itself start
        // a new reference.
        std::string decoded = decodeEntity(entity_);
        entity_.clear();
        for (char d : decoded) subFeed(d);
    }
    if (c == '&') {
        entity_ = "&";
        return;
    }
    subFeed(c);
}

void HtmlContext::feedChar(char c) {
    switch (st_) {
        case St::Text:
            if (c == '<') st_ = St::TagOpen;
            return;
        case St::TagOpen:
            if (isLetter(c)) {
                st_ = St::TagName;
                endTag_ = false;
                tagName_.assign(1, lower(c));
            } else if (c == '/') {
                st_ = St::EndTagOpen;
            } else if (c == '!') {
                st_ = St::MarkupDecl;
                markup_.clear();
            } else if (c == '?') {
                st_ = St::Bogus;
            } else {
                st_ = St::Text;
                // The '<' was only text, as in "a < b". The character is fed again because it
                // could be another '<' that does open a tag.
                feedChar(c);
            }
            return;
        case St::EndTagOpen:
            if (isLetter(c)) {
                st_ = St::TagName;
                endTag_ = true;
                tagName_.assign(1, lower(c));
            } else {
                st_ = c == '>' ? St::Text : St::Bogus;
            }
            return;
        case St::TagName:
            if (isSpace(c) || c == '/' || c == '>') {
                // An end tag never leads into raw text, so elem_ is set for start tags only. The
                // character that ended the name is used up here, which is why '>' has to be
                // handled at once.
                elem_ = endTag_ ? Elem::None : elemOf(tagName_);
                st_ = St::Tag;
                if (c == '>') closeTag();
                return;
            }
            // Names are kept to 64 characters; the rest of a longer one is ignored.
            if (tagName_.size() < 64) tagName_ += lower(c);
            return;
        case St::MarkupDecl:
            markup_ += c;
            // A single '-' waits for one more character, "--" opens a comment, and everything
            // else, such as the 'd' of "<!doctype", is skipped up to the next '>'.
            if (markup_ == "--") {
                st_ = St::Comment;
                dashes_ = 0;
            } else if (markup_ != "-") {
                st_ = c == '>' ? St::Text : St::Bogus;
            }
            return;
        case St::Comment:
            // The dashes must come directly before the '>'. A longer run as in "--->" also closes
            // the comment, while another character in between sets the count back to 0.
            if (c == '>' && dashes_ >= 2) {
                st_ = St::Text;
                return;
            }
            dashes_ = c == '-' ? dashes_ + 1 : 0;
            return;
        case St::Bogus:
            if (c == '>') st_ = St::Text;
            return;
        case St::Tag:
            // A slash inside a tag has no effect, so "<script/>" still opens a script, as it does
            // in browsers.
            if (isSpace(c) || c == '/') return;
            if (c == '>') return closeTag();
            st_ = St::AttrName;
            attrName_.assign(1, lower(c));
            return;
        case St::AttrName:
            if (isSpace(c)) st_ = St::AfterAttrName;
            else if (c == '=') st_ = St::BeforeValue;
            else if (c == '>') closeTag();
            else if (c == '/') st_ = St::Tag;
            else if (attrName_.size() < 64) attrName_ += lower(c);
            return;
        case St::AfterAttrName:
            if (isSpace(c)) return;
            if (c == '=') st_ = St::BeforeValue;
            else if (c == '>') closeTag();
            else if (c == '/') st_ = St::Tag;
            else {
                st_ = St::AttrName;
                attrName_.assign(1, lower(c));
            }
            return;
        case St::BeforeValue:
            if (isSpace(c)) return;
            if (c == '>') return closeTag();
            st_ = St::AttrValue;
            startValue();
            if (c == '"') delim_ = Delim::Dq;
            else if (c == '\'') delim_ = Delim::Sq;
            else {
                delim_ = Delim::Space;
                // Without a quote this character is already the first of the value, so it must
                // reach the machines. An opening quote is not fed.
                valueChar(c);
            }
            return;
        case St::AttrValue: {
            // A '/' doesn't end an unquoted value, so in href=/a/b the whole path belongs to the
            // address.
            bool ends = (delim_ == Delim::Dq && c == '"') || (delim_ == Delim::Sq && c == '\'') ||
                        (delim_ == Delim::Space && (isSpace(c) || c == '>'));
            if (!ends) return valueChar(c);
            // This must come before attr_ is reset, because subFeed uses attr_ to choose the
            // machine for the pending characters.
            flushEntity();
            st_ = St::Tag;
            delim_ = Delim::None;
            attr_ = Attr::Normal;
            if (c == '>') closeTag();
            return;
        }
        case St::RawText:
            // The characters of a possible end tag go to the script or style machine as well. That
            // does no lasting harm, since the machines are reset before the next script, style or
            // attribute value.
            if (elem_ == Elem::Script) js_.feed(c);
            else if (elem_ == Elem::Style) css_.feed(c);
            // The end tag counts only when a blank, '/' or '>' follows the full name: "</script"
            // plus 's' is still content, and the match starts over.
            if (rawMatch_ == rawEnd_.size()) {
                if (isSpace(c) || c == '/' || c == '>') {
                    st_ = St::Tag;
                    endTag_ = true;
                    elem_ = Elem::None;
                    if (c == '>') closeTag();
                    return;
                }
                rawMatch_ = 0;
            }
            // On a mismatch a '<' may already begin the real end tag. In "<</script>" the second
            // '<' puts the count back to 1 and not to 0.
            if (lower(c) == rawEnd_[rawMatch_]) ++rawMatch_;
            else rawMatch_ = c == '<' ? 1 : 0;
            return;
    }
}

Result<std::string> HtmlContext::subEscape(const Value& v) const {
    // A marked value skips the filter only where it fits: a URL at the very start of an address,
    // CSS where a plain CSS value is expected. Elsewhere the mark is ignored. emit still applies
    // the attribute's HTML escaping to the result.
    if (attr_ == Attr::Url && url_.part == Url::Part::Start && isTrusted(v, kTrustedURL)) return printText(v);
    if (attr_ == Attr::Css && css_.s == Css::S::Expr && isTrusted(v, kTrustedCSS)) return printText(v);
    switch (attr_) {
        case Attr::Url: return url_.escape(printText(v));
        case Attr::Js: return js_.escapeValue(v);
        case Attr::Css: return css_.escapeValue(v);
        case Attr::Normal: return printText(v);
    }
    return printText(v);
}

Result<std::string> HtmlContext::emit(const Value& v) {
    std::string out;
    switch (st_) {
        // Markup the engine itself made from element text back to element text leaves the place
        // as it found it: it goes out as it is.
        case St::Text: out = isTrusted(v, kTrustedHTML) ? printText(v) : htmlEscape(printText(v)); break;
        case St::RawText: {
            if (elem_ == Elem::Script) {
                // An error here, such as a value inside a JavaScript template literal, is returned
                // before anything has been fed.
                auto js = js_.escapeValue(v);
                if (!js) return js;
                out = std::move(*js);
            } else if (elem_ == Elem::Style) {
                out = css_.s == Css::S::Expr && isTrusted(v, kTrustedCSS) ? printText(v) : css_.escapeValue(v);
            } else {
                // Title and textarea hold text in which entities are decoded, so plain HTML
                // escaping fits there.
                out = htmlEscape(printText(v));
            }
            break;
        }
        case St::Comment:
        case St::Bogus:
        case St::MarkupDecl: return std::string();  // values inside comments are dropped
        case St::TagOpen:
        case St::TagName:
        case St::EndTagOpen:
        case St::Tag:
        case St::AttrName:
        case St::AfterAttrName: return Err("no se puede sustituir un valor en el nombre de una etiqueta o de un atributo");
        case St::BeforeValue:
        case St::AttrValue: {
            bool fresh = st_ == St::BeforeValue;
            if (fresh) {
                // The value itself starts the attribute's value, as in href={{x}}, so the steps
                // feedChar takes at the first character are done here by hand. They come before
                // feedValue records the state; otherwise the change would be reported as an
                // altered structure.
                st_ = St::AttrValue;
                delim_ = Delim::Space;
                startValue();
            }
            // A reference still open in the template text ends here, so the value's own characters
            // can't complete it.
            flushEntity();
            auto inner = subEscape(v);
            if (!inner) return inner;
            // Two layers: subEscape has handled the address, script or style, and this one
            // protects the attribute. Unquoted values need the stricter form, since a blank or '>'
            // would end them.
            out = delim_ == Delim::Space ? htmlNospaceEscape(*inner) : htmlEscape(*inner);
            // An empty unquoted value would let the next attribute be read as this one's value.
            if (fresh && out.empty()) out = std::string(kFilterFailsafe);
            break;
        }
    }
    if (auto st = feedValue(out); !st) return std::unexpected(st.error());
    return out;
}

Result<std::optional<std::string_view>> HtmlContext::emitPropio(const Value& v) {
    // An empty optional means this path doesn't apply and the state hasn't moved, so emit can
    // still be called for the same value.
    if (st_ != St::Text || !isTrusted(v, kTrustedHTML)) return std::optional<std::string_view>();
    const auto& bytes = v.get_binary();
    const std::string_view markup(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (auto st = feedValue(markup); !st) return std::unexpected(st.error());
    // The view points into v's own bytes and saves a copy, so v must outlive it and stay unchanged
    // while it is in use.
    return std::optional<std::string_view>(markup);
}

Status HtmlContext::feedValue(std::string_view out) {
    // Runs the output through the same machine as the template text and compares the HTML state
    // before and after. A value that closed its attribute or opened a tag would show up here. On
    // an error the context has already moved on.
    St st = st_;
    Elem elem = elem_;
    Delim delim = delim_;
    Attr attr = attr_;
    feed(out);
    if (st_ != st || elem_ != elem || delim_ != delim || attr_ != attr) return Err("el valor cambiaría la estructura de la página");
    return {};
}

// Tells whether the named built-in matches the escaping that the current place calls for. Unquoted
// attributes are ruled out for html and urlquery, because emit uses the stricter htmlNospaceEscape
// there.
bool HtmlContext::equivalentEscaper(std::string_view name) const {
    if (name == "html")
        return st_ == St::Text || (st_ == St::RawText && (elem_ == Elem::Title || elem_ == Elem::Textarea)) ||
               (st_ == St::AttrValue && delim_ != Delim::Space && attr_ == Attr::Normal);
    if (name == "urlquery") return st_ == St::AttrValue && delim_ != Delim::Space && attr_ == Attr::Url && url_.part == Url::Part::Query;
    if (name == "js") {
        // The js escaper fits only inside a quoted string, whether in a script element or in a
        // script attribute. Elsewhere in script, emit writes a whole JavaScript value instead.
        bool inString = (elem_ == Elem::Script && st_ == St::RawText) || (st_ == St::AttrValue && attr_ == Attr::Js);
        return inString && (js_.s == Js::S::DqStr || js_.s == Js::S::SqStr);
    }
    return false;
}

}  // namespace qz::tmpl
