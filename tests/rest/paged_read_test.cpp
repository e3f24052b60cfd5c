// Whole-table reads through the real gateway (1,000-row cap): parallel pages, each row exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "frame/loose.h"
#include "frame/rest.h"
#include "tests/support/stack.h"

using namespace qz;

namespace {

constexpr int kFilas = 12345;

class PagedRead : public ::testing::Test {
protected:
    void SetUp() override {
        auto& db = qztest::LocalDb::shared();
        ASSERT_TRUE(db.ready());
        db.useGateway();
        db.truncate({"bd_auditoria"});
        db.sql("INSERT INTO bd_auditoria (id, modulo, accion, detalle_cambio) OVERRIDING SYSTEM VALUE "
               "SELECT i, 'PRUEBA', 'LECTURA', 'original' FROM generate_series(1, " + std::to_string(kFilas) + ") i;"
               "SELECT setval(pg_get_serial_sequence('bd_auditoria', 'id'), " + std::to_string(kFilas) + ");");
    }
};

// Ids read and how often each came.
std::map<long long, int> countIds(const Rows& rows) {
    std::map<long long, int> seen;
    for (const auto& r : rows) seen[anyInt64(r.value("id", Value()))]++;
    return seen;
}

TEST_F(PagedRead, EveryRowOnceInKeyOrder) {
    auto rows = fetchFilteredRows("bd_auditoria", "id,detalle_cambio", "id.asc", 1000);
    ASSERT_TRUE(rows) << rows.error();
    ASSERT_EQ(rows->size(), static_cast<size_t>(kFilas));
    for (int i = 0; i < kFilas; ++i) ASSERT_EQ(anyInt64((*rows)[i]["id"]), i + 1) << "posición " << i;
}

TEST_F(PagedRead, EveryRowOnceWhileAnotherClientWrites) {
    // Another client inserts rows and rewrites existing ones for as long as the reads run.
    std::atomic<bool> done{false};
    std::atomic<int> inserted{0}, updated{0};
    std::thread writer([&] {
        for (long long n = 0; !done; ++n) {
            if (postJSON("bd_auditoria", Value{{"modulo", "PRUEBA"}, {"accion", "NUEVA"}, {"detalle_cambio", "nueva"}}))
                ++inserted;
            const long long id = 1 + (n * 7919) % kFilas;
            if (patchJSON("bd_auditoria?id=eq." + std::to_string(id), Value{{"detalle_cambio", "cambiada " + std::to_string(n)}}))
                ++updated;
        }
    });
    std::vector<Result<Rows>> reads;
    for (int i = 0; i < 3; ++i) reads.push_back(fetchFilteredRows("bd_auditoria", "id,detalle_cambio", "id.asc", 1000));
    done = true;
    writer.join();
    EXPECT_GT(inserted.load(), 0);
    EXPECT_GT(updated.load(), 0);

    for (const auto& rows : reads) {
        ASSERT_TRUE(rows) << rows.error();
        auto seen = countIds(*rows);
        for (long long id = 1; id <= kFilas; ++id) ASSERT_EQ(seen[id], 1) << "id " << id;
        for (const auto& [id, times] : seen) ASSERT_EQ(times, 1) << "id " << id;  // new rows too, at most once
        EXPECT_EQ(seen.size(), rows->size());
    }
}

}  // namespace
