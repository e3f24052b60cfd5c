// Two writes of one guide's rows that cross, through the real gateway: an UPDATE of both rows locks
// them in the order it finds them on disk, the guide functions lock them in id order. The database
// ends the deadlock by rolling one back; the client asks again and both writes land.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "frame/rest.h"
#include "tests/support/stack.h"

using namespace qz;
using namespace std::chrono_literals;

namespace {

TEST(TransaccionDeshecha, UnaEscrituraQueCruzaOtraSePideDeNuevoYLlega) {
    auto& db = qztest::LocalDb::shared();
    ASSERT_TRUE(db.ready());
    db.useGateway();
    db.truncate({"bd_guias"});
    // The second row first on disk, as rows end up once they have been rewritten a few times.
    db.sql("INSERT INTO bd_guias (id, nro_guia, estado, estado_sunat, cdr_mensaje) SELECT i, 'T001-900', "
           "'REGISTRADA INTERNA', 'NO ENVIADA', 'inicial' FROM generate_series(2, 1, -1) i");

    // The other write holds the first row, waits until the UPDATE below waits for it (having taken
    // the second), then locks both in id order: each waits for the other.
    std::string otra;
    std::thread ordenada([&] {
        otra = db.trySql(
            "SET application_name = 'qz_ordenada'; BEGIN; SELECT 1 FROM bd_guias WHERE id = 1 FOR UPDATE; "
            "DO $$ BEGIN FOR i IN 1..1200 LOOP EXIT WHEN EXISTS (SELECT 1 FROM pg_locks WHERE NOT granted); "
            "PERFORM pg_sleep(0.05); END LOOP; END $$; "
            "SELECT 1 FROM bd_guias WHERE nro_guia = 'T001-900' ORDER BY id FOR UPDATE; "
            "UPDATE bd_guias SET cdr_codigo = 'orden' WHERE nro_guia = 'T001-900'; COMMIT");
    });
    bool retenida = false;
    for (int i = 0; i < 1200 && !retenida; ++i) {
        retenida = db.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'qz_ordenada' AND "
                             "wait_event = 'PgSleep'") == "1";
        if (!retenida) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(retenida);

    auto st = patchJSON("bd_guias?nro_guia=eq.T001-900&estado=eq.REGISTRADA%20INTERNA", Value{{"cdr_mensaje", "cambiada"}});
    ordenada.join();
    EXPECT_TRUE(st) << st.error();
    EXPECT_EQ(otra, "");
    EXPECT_EQ(db.sql("SELECT string_agg(DISTINCT coalesce(cdr_mensaje, '∅') || '|' || coalesce(cdr_codigo, '∅'), ';') "
                     "FROM bd_guias WHERE nro_guia = 'T001-900'"),
              "cambiada|orden");
}

}  // namespace
