// Test support: small ZIP archives built in memory (CDRs, uploads).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include <zip.h>

namespace qztest {

// The archive of the (name, bytes) entries in order; "" when libzip fails.
inline std::string zipOf(const std::vector<std::pair<std::string, std::string>>& entries) {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* mem = zip_source_buffer_create(nullptr, 0, 0, &ze);
    zip_t* za = mem ? zip_open_from_source(mem, ZIP_TRUNCATE, &ze) : nullptr;
    if (!za) return "";
    zip_source_keep(mem);
    for (const auto& [name, bytes] : entries) {
        zip_source_t* s = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        if (!s || zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8) < 0) {
            zip_discard(za);
            zip_source_free(mem);
            return "";
        }
    }
    if (zip_close(za) < 0) {
        zip_discard(za);
        zip_source_free(mem);
        return "";
    }
    std::string out;
    if (zip_source_open(mem) == 0) {
        zip_source_seek(mem, 0, SEEK_END);
        zip_int64_t size = zip_source_tell(mem);
        zip_source_seek(mem, 0, SEEK_SET);
        out.resize(static_cast<size_t>(size));
        zip_source_read(mem, out.data(), out.size());
        zip_source_close(mem);
    }
    zip_source_free(mem);
    zip_error_fini(&ze);
    return out;
}

}  // namespace qztest
