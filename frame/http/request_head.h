// A request head as sent, read as RFC 9112 asks before cpp-httplib parses it, and the framing of
// a chunked body checked as it passes.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qz {

// The fields of one request head, in order: each name as sent, each value as sent without the
// whitespace around it (never percent-decoded).
using HeadFields = std::vector<std::pair<std::string, std::string>>;

// The fields of a head (its request line first, up to and including its blank line), or nothing
// when the head is one a server must refuse: a NUL or a CR not ending a line, a line folded onto
// the previous one, a line without a colon, a field name that is not a token (whitespace before
// the colon), more than one Host, or a Content-Length that is not one same unsigned number.
std::optional<HeadFields> readRequestHead(std::string_view head);

// The end of the head that starts at `from` (just after its blank line), or npos while the blank
// line has not arrived.
size_t requestHeadEnd(std::string_view bytes, size_t from);

// Follows a chunked body byte by byte: sizes in hexadecimal digits (with optional extensions),
// each chunk's data and its line end, the last chunk and its trailer lines. A size that is not
// hexadecimal (a sign, a space before the digits) or is too large fails at once, so a peer's
// malformed size is refused instead of awaited.
class ChunkedFraming {
public:
    enum class Step { More, Done, Bad };
    // Takes the next byte of the body.
    Step take(char c);
    bool done() const { return state_ == State::Done; }

private:
    enum class State { Size, Extension, SizeLf, Data, DataCr, DataLf, Trailer, TrailerLf, TrailerText, Done };
    State state_ = State::Size;
    uint64_t size_ = 0;
    int digits_ = 0;
    bool lastChunk() const { return size_ == 0; }
};

}  // namespace qz
