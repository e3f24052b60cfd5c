// A request head as sent, read as RFC 9112 asks before cpp-httplib parses it, and the framing of
// a chunked body checked as it passes.
#include "frame/http/request_head.h"

#include <strings.h>

namespace qz {

namespace {

// RFC 9110 §5.6.2: the characters of a token.
bool tokenChar(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    for (char t : std::string_view("!#$%&'*+-.^_`|~"))
        if (c == static_cast<unsigned char>(t)) return true;
    return false;
}

bool named(const std::string& name, const char* what) { return strcasecmp(name.c_str(), what) == 0; }

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
}

// Adds the numbers of one Content-Length value ("12", or a list "12, 12") to `seen`; false when
// one of them is not an unsigned decimal number.
bool lengthsOf(std::string_view value, std::string& seen) {
    for (;;) {
        size_t comma = value.find(',');
        std::string_view one = trimmed(value.substr(0, comma));
        if (one.empty() || one.size() > 18) return false;
        for (char c : one)
            if (c < '0' || c > '9') return false;
        one.remove_prefix(std::min(one.find_first_not_of('0'), one.size() - 1));
        if (!seen.empty() && seen != one) return false;
        seen = one;
        if (comma == std::string_view::npos) return true;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace

size_t requestHeadEnd(std::string_view bytes, size_t from) {
    for (size_t i = bytes.find('\n', from); i != std::string_view::npos; i = bytes.find('\n', i + 1)) {
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n') return i + 2;
        if (i + 2 < bytes.size() && bytes[i + 1] == '\r' && bytes[i + 2] == '\n') return i + 3;
    }
    return std::string_view::npos;
}

std::optional<HeadFields> readRequestHead(std::string_view head) {
    HeadFields fields;
    bool requestLine = true;
    int hosts = 0;
    std::string length;
    while (!head.empty()) {
        size_t lf = head.find('\n');
        std::string_view line = head.substr(0, lf);
        head.remove_prefix(lf == std::string_view::npos ? head.size() : lf + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) return std::nullopt;
        if (requestLine) {
            requestLine = false;
            continue;
        }
        if (line.empty()) break;
        // A folded line continues the previous field's value (obs-fold): refused, not joined.
        if (line.front() == ' ' || line.front() == '\t') return std::nullopt;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        for (char c : line.substr(0, colon))
            if (!tokenChar(static_cast<unsigned char>(c))) return std::nullopt;
        std::string name(line.substr(0, colon));
        std::string value(trimmed(line.substr(colon + 1)));
        if (named(name, "Host") && ++hosts > 1) return std::nullopt;
        if (named(name, "Content-Length") && !lengthsOf(value, length)) return std::nullopt;
        fields.emplace_back(std::move(name), std::move(value));
    }
    return fields;
}

ChunkedFraming::Step ChunkedFraming::take(char c) {
    auto hex = [](char d) {
        if (d >= '0' && d <= '9') return d - '0';
        if (d >= 'a' && d <= 'f') return d - 'a' + 10;
        if (d >= 'A' && d <= 'F') return d - 'A' + 10;
        return -1;
    };
    auto sizeRead = [this] {
        state_ = lastChunk() ? State::Trailer : State::Data;
        return Step::More;
    };
    switch (state_) {
        case State::Size:
            if (int d = hex(c); d >= 0) {
                if (++digits_ > 15) return Step::Bad;
                size_ = size_ * 16 + static_cast<uint64_t>(d);
                return Step::More;
            }
            if (digits_ == 0) return Step::Bad;
            if (c == ';' || c == ' ' || c == '\t') {
                state_ = State::Extension;
                return Step::More;
            }
            if (c == '\r') {
                state_ = State::SizeLf;
                return Step::More;
            }
            return Step::Bad;
        case State::Extension:
            if (c == '\0' || c == '\n') return Step::Bad;
            if (c == '\r') state_ = State::SizeLf;
            return Step::More;
        case State::SizeLf:
            if (c != '\n') return Step::Bad;
            return sizeRead();
        case State::Data:
            if (--size_ == 0) state_ = State::DataCr;
            return Step::More;
        case State::DataCr:
            if (c != '\r') return Step::Bad;
            state_ = State::DataLf;
            return Step::More;
        case State::DataLf:
            if (c != '\n') return Step::Bad;
            state_ = State::Size;
            digits_ = 0;
            return Step::More;
        case State::Trailer:
            if (c == '\r') {
                state_ = State::TrailerLf;
                return Step::More;
            }
            if (c == '\n' || c == '\0') return Step::Bad;
            state_ = State::TrailerText;
            return Step::More;
        case State::TrailerLf:
            if (c != '\n') return Step::Bad;
            state_ = State::Done;
            return Step::Done;
        case State::TrailerText:
            if (c == '\0') return Step::Bad;
            if (c == '\n') state_ = State::Trailer;
            return Step::More;
        case State::Done:
            return Step::Done;
    }
    return Step::Bad;
}

}  // namespace qz
