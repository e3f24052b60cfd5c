// The HTML context tracker: follows the page as it is written and escapes each value for where it lands.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "frame/result.h"
#include "frame/value.h"

namespace qz::tmpl {

class HtmlContext {
public:
    // Advances over text that is part of the page (template text or already escaped output).
    void feed(std::string_view s);
    // The escaped form of a value at the current place, already fed; an error when the place
    // takes no value (tag or attribute names) or the value would change the page's structure.
    Result<std::string> emit(const Value& v);
    // Markup the engine itself made, standing in element text: it goes out as it is, so the page
    // takes it as a view of the value, already fed, with no copy; nothing for any other value or
    // place (emit then). An error when it would change the page's structure.
    Result<std::optional<std::string_view>> emitPropio(const Value& v);
    // True when the built-in escaper of that name does what the current place's escaper does,
    // so a pipeline ending in it is not escaped twice.
    bool equivalentEscaper(std::string_view name) const;
    // In element text, outside every tag (where a fragment may begin and end).
    bool inText() const { return st_ == St::Text && elem_ == Elem::None; }

    enum class St { Text, TagOpen, TagName, EndTagOpen, MarkupDecl, Comment, Bogus, Tag, AttrName, AfterAttrName, BeforeValue, AttrValue, RawText };
    enum class Elem { None, Script, Style, Title, Textarea };
    enum class Attr { Normal, Url, Js, Css };
    enum class Delim { None, Dq, Sq, Space };

private:
    // Feeds a value's escaped text; an error when the value would change the page's structure.
    Status feedValue(std::string_view out);
    struct Url {
        enum class Part { Start, PreQuery, Query } part = Part::Start;
        std::string probe;  // text before the first of ":/?#", to read the scheme
        bool decided = false, unsafe = false;
        void feed(char c);
        std::string escape(std::string_view text) const;
    };
    struct Js {
        enum class S { Expr, DqStr, SqStr, Tmpl, Regexp, LineComment, BlockComment } s = S::Expr;
        bool slashRegexp = true;  // whether a "/" here would open a regular expression
        bool escape = false, pendingSlash = false, inClass = false, star = false;
        std::string word;
        char lastPunct = 0;
        int punctRun = 0;
        void feed(char c);
        void endWord();
        Result<std::string> escapeValue(const Value& v) const;
    };
    struct Css {
        enum class S { Expr, DqStr, SqStr, Url, Comment } s = S::Expr;
        bool escape = false, pendingSlash = false, star = false, urlString = false, urlStart = false;
        std::string tail;
        HtmlContext::Url url;
        void feed(char c);
        std::string escapeValue(const Value& v) const;
    };

    void feedChar(char c);
    void closeTag();
    void startValue();
    void valueChar(char c);
    void subFeed(char c);
    void flushEntity();
    Result<std::string> subEscape(const Value& v) const;

    St st_ = St::Text;
    Elem elem_ = Elem::None;
    Attr attr_ = Attr::Normal;
    Delim delim_ = Delim::None;
    bool endTag_ = false;
    std::string tagName_, attrName_, markup_, entity_, rawEnd_;
    size_t rawMatch_ = 0;
    int dashes_ = 0;
    Url url_;
    Js js_;
    Css css_;
};

}  // namespace qz::tmpl
