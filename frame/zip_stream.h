// A ZIP package written to a stream as its entries come: the backup and the streamed workbooks.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame/result.h"

struct z_stream_s;

namespace qz {

// Writes ZIP entries to a stream as they come (Deflate, no folders), then the central directory.
// An entry's data is deflated into the stream as it is written, its sizes and checksum after it
// (a data descriptor), so an entry of any length costs the writer a buffer. Every entry is dated
// `made` in Lima's time (ZIP dates are wall-clock times without a zone), or carries zero date and
// time fields without it, so that the same content gives the same bytes. A failed write stops the
// output; the writer keeps accepting entries.
class ZipStreamWriter {
public:
    ZipStreamWriter(std::function<bool(std::string_view)> out, std::optional<std::time_t> made);
    ~ZipStreamWriter();
    ZipStreamWriter(const ZipStreamWriter&) = delete;
    ZipStreamWriter& operator=(const ZipStreamWriter&) = delete;
    Status add(const std::string& name, std::string_view data);
    // One entry in parts: begin, any number of writes, then end (listed in the directory) or
    // abandon (its bytes stay in the stream, but no reader finds them).
    Status begin(const std::string& name);
    void write(std::string_view data);
    Status end();
    void abandon();
    void close();
    bool ok() const { return ok_; }

private:
    static constexpr uint16_t kConDescriptor = 0x0008;  // general purpose flag 3: sizes after the data
    struct Entry {
        std::string name;
        uint16_t method = 0;
        uint32_t crc = 0, compressed = 0, size = 0, offset = 0;
    };
    void emit(std::string_view bytes);
    bool deflar(std::string_view data, int flush);
    Status end(bool listed);
    std::function<bool(std::string_view)> out_;
    std::vector<Entry> entries_;
    Entry current_;
    std::unique_ptr<z_stream_s> z_;
    unsigned long crc_ = 0;
    bool failed_ = false;
    uint16_t dosTime_ = 0, dosDate_ = 0;
    uint64_t written_ = 0;
    bool ok_ = true;
};

}  // namespace qz
