// ZIP entries deflated into a stream as they are written, with their sizes after the data.
#include "frame/zip_stream.h"

#include <zlib.h>

#include "frame/localtime.h"

namespace qz {

namespace {

// Builds a ZIP package in one forward pass, never going back to fill in a header. Every byte goes
// out through emit, whose running count gives the offsets of the entries and of the directory. An
// entry runs begin, write, end: begin sends a local header with zero sizes, write feeds zlib while
// adding up checksum and size, and end sends the totals after the data and lists the entry. close
// turns that list into the central directory, so it belongs after the last end.
void putU16(std::string& s, uint32_t v) {
    s += static_cast<char>(v & 0xff);
    s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first, so the whole number is little-endian: 0x04034b50 goes out as the bytes 50 4b 03
// 04.
void putU32(std::string& s, uint32_t v) {
    putU16(s, v & 0xffff);
    putU16(s, v >> 16);
}

}  // namespace

ZipStreamWriter::ZipStreamWriter(std::function<bool(std::string_view)> out, std::optional<std::time_t> made)
    : out_(std::move(out)) {
    if (!made) return;
    // MS-DOS form: seconds in 2-second steps; years from 1980.
    const std::tm t = limaTime(*made);
    // Hours, minutes and half seconds packed in 5, 6 and 5 bits: 13:45:30 gives 26624 + 1440 + 15
    // = 28079.
    dosTime_ = static_cast<uint16_t>((t.tm_hour << 11) | (t.tm_min << 5) | (t.tm_sec / 2));
    dosDate_ = static_cast<uint16_t>(((t.tm_year + 1900 - 1980) << 9) | ((t.tm_mon + 1) << 5) | t.tm_mday);
}

ZipStreamWriter::~ZipStreamWriter() {
    // Frees zlib's state when an entry was left open; end resets z_, so it is never freed twice.
    if (z_) deflateEnd(z_.get());
}

void ZipStreamWriter::emit(std::string_view bytes) {
    // Counted even after out_ has refused; ok_ then stays false and out_ is not called again.
    written_ += bytes.size();
    if (ok_ && !out_(bytes)) ok_ = false;
}

Status ZipStreamWriter::begin(const std::string& name) {
    if (z_) return Err(std::string("una entrada sigue abierta"));
    z_ = std::make_unique<z_stream>();
    // Negative window bits ask for raw deflate, without zlib's own header and trailer, which a ZIP
    // entry must not carry.
    if (deflateInit2(z_.get(), 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        z_.reset();
        return Err(std::string("no se pudo comprimir la entrada"));
    }
    // The offset is taken before the header is sent, because the directory must point at the
    // header and not at the data.
    current_ = Entry{name, 8, 0, 0, 0, static_cast<uint32_t>(written_)};
    crc_ = crc32(0, nullptr, 0);
    // The sizes and the checksum are not known yet: they follow the data (flag 3).
    std::string h;
    putU32(h, 0x04034b50);
    putU16(h, 20);        // version needed
    putU16(h, kConDescriptor);
    putU16(h, current_.method);
    putU16(h, dosTime_);
    putU16(h, dosDate_);
    putU32(h, 0);
    putU32(h, 0);
    putU32(h, 0);
    putU16(h, static_cast<uint32_t>(name.size()));
    putU16(h, 0);
    h += name;
    emit(h);
    return {};
}

bool ZipStreamWriter::deflar(std::string_view data, int flush) {
    z_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->avail_in = static_cast<uInt>(data.size());
    char buf[64 << 10];
    for (;;) {
        z_->next_out = reinterpret_cast<Bytef*>(buf);
        z_->avail_out = sizeof buf;
        const int rc = deflate(z_.get(), flush);
        // Z_BUF_ERROR is let through: it only means a further call had nothing to do, as when the
        // previous output exactly filled buf.
        if (rc == Z_STREAM_ERROR) return false;
        const size_t n = sizeof buf - z_->avail_out;
        current_.compressed += static_cast<uint32_t>(n);
        if (n) emit({buf, n});
        // Without finishing, done once the input is taken and nothing waits; finishing, at the stream's end.
        if (flush == Z_FINISH ? rc == Z_STREAM_END : z_->avail_out != 0) return true;
    }
}

void ZipStreamWriter::write(std::string_view data) {
    if (!z_) return;
    // Fed in slices that zlib's counters hold, whatever the size given.
    for (size_t at = 0; at < data.size(); at += 1u << 30) {
        const std::string_view slice = data.substr(at, 1u << 30);
        crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(slice.data()), static_cast<uInt>(slice.size()));
        current_.size += static_cast<uint32_t>(slice.size());
        // Kept until end, since write returns nothing; the entry then fails and is not listed.
        if (!deflar(slice, Z_NO_FLUSH)) failed_ = true;
    }
}

Status ZipStreamWriter::end(bool listed) {
    if (!z_) return Err(std::string("no hay una entrada abierta"));
    // Finishing comes first because it still adds to the compressed size written below.
    const bool done = deflar({}, Z_FINISH) && !failed_;
    deflateEnd(z_.get());
    // Cleared before any return, so a new entry can begin even after this one failed.
    z_.reset();
    failed_ = false;
    current_.crc = static_cast<uint32_t>(crc_);
    std::string d;
    putU32(d, 0x08074b50);
    putU32(d, current_.crc);
    putU32(d, current_.compressed);
    putU32(d, current_.size);
    emit(d);
    if (!done) return Err(std::string("no se pudo comprimir la entrada"));
    if (listed) entries_.push_back(std::move(current_));
    return {};
}

Status ZipStreamWriter::end() { return end(true); }

void ZipStreamWriter::abandon() { (void)end(false); }

Status ZipStreamWriter::add(const std::string& name, std::string_view data) {
    if (auto st = begin(name); !st) return st;
    write(data);
    return end();
}

void ZipStreamWriter::close() {
    // The directory's offset, read before emit moves the count past it.
    uint64_t start = written_;
    std::string cd;
    for (auto& e : entries_) {
        putU32(cd, 0x02014b50);
        putU16(cd, 20);  // made by
        putU16(cd, 20);  // needed
        putU16(cd, kConDescriptor);
        putU16(cd, e.method);
        putU16(cd, dosTime_);
        putU16(cd, dosDate_);
        putU32(cd, e.crc);
        putU32(cd, e.compressed);
        putU32(cd, e.size);
        putU16(cd, static_cast<uint32_t>(e.name.size()));
        putU16(cd, 0);  // extra
        putU16(cd, 0);  // comment
        putU16(cd, 0);  // disk
        putU16(cd, 0);  // internal attributes
        putU32(cd, 0);  // external attributes
        putU32(cd, e.offset);
        cd += e.name;
    }
    std::string end;
    putU32(end, 0x06054b50);
    putU16(end, 0);
    putU16(end, 0);
    putU16(end, static_cast<uint32_t>(entries_.size()));
    putU16(end, static_cast<uint32_t>(entries_.size()));
    putU32(end, static_cast<uint32_t>(cd.size()));
    putU32(end, static_cast<uint32_t>(start));
    putU16(end, 0);
    emit(cd + end);
}

}  // namespace qz
