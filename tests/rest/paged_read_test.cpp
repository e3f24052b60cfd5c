// Whole-table reads through the real gateway (1,000-row cap): parallel pages, each row exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "frame/loose.h"
#include "frame/rest.h"
#include "frame/tabla.h"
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


// Reads by id: every row once in the order asked, whether the ids run on or leave gaps (wide ones
// too, where a range holds no row or many pages of them), filtered or not, and with the page size
// above the gateway's cap.
TEST_F(PagedRead, ByIdEveryRowOnceInTheOrderAsked) {
    auto& db = qztest::LocalDb::shared();
    struct Caso {
        const char* que;
        const char* borrar;  // rows removed before the read (a WHERE of bd_auditoria)
        bool descendente;
        int pagina;
        Filters filtros;
    } casos[] = {
        {"ids one after another, newest first", nullptr, true, 1000, {}},
        {"ids one after another, oldest first", nullptr, false, 1000, {}},
        {"every third id gone", "id % 3 = 0", true, 1000, {}},
        {"a wide gap in the middle and a crowded end", "id BETWEEN 2000 AND 9000", false, 1000, {}},
        {"only the first and the last rows left", "id BETWEEN 3 AND 12340", true, 1000, {}},
        {"a filter beside the ids", nullptr, true, 1000, {{"detalle_cambio", {"eq.original"}}, {"id", {"gt.500"}}}},
        {"a page above the gateway's cap", "id % 7 = 0", false, 5000, {}},
        {"small pages", "id % 2 = 1", true, 100, {}},
    };
    for (const Caso& c : casos) {
        SCOPED_TRACE(c.que);
        SetUp();
        if (c.borrar) db.sql(std::string("DELETE FROM bd_auditoria WHERE ") + c.borrar);
        std::string where = c.borrar ? std::string(" WHERE NOT (") + c.borrar + ")" : " WHERE true";
        if (!c.filtros.empty()) where += " AND id > 500";
        const std::string orden = c.descendente ? "DESC" : "ASC";
        std::string esperados = db.sql("SELECT string_agg(id::text, ',' ORDER BY id " + orden +
                                             ") FROM bd_auditoria" + where);
        while (!esperados.empty() && esperados.back() == '\n') esperados.pop_back();
        auto t = fetchTablaPorId("bd_auditoria", "id,detalle_cambio", c.descendente, c.pagina, c.filtros);
        ASSERT_TRUE(t) << t.error();
        std::string leidos;
        for (size_t i = 0; i < t->size(); ++i) leidos += (i ? "," : "") + std::to_string((*t)[i].entero("id"));
        EXPECT_EQ(leidos, esperados);
    }
}

TEST_F(PagedRead, ByIdAnEmptyTableAndAReadWithoutIds) {
    auto& db = qztest::LocalDb::shared();
    db.truncate({"bd_auditoria"});
    auto vacia = fetchTablaPorId("bd_auditoria", "id,detalle_cambio", true, 1000);
    ASSERT_TRUE(vacia) << vacia.error();
    EXPECT_EQ(vacia->size(), 0u);
    SetUp();
    auto sinIds = fetchTablaPorId("bd_auditoria", "detalle_cambio", true, 1000);
    EXPECT_FALSE(sinIds);
}

}  // namespace
