// Loads localdb/sql into a scratch PostgreSQL cluster and checks the tables, constraints, seed row
// and gateway rights that the program relies on, and that loading the files again converges.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <postgresql/libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Outcome {
  int rc = -1;
  std::string out;  // stdout and stderr together
};

std::string shellQuote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

Outcome run(const std::string& cmd) {
  Outcome r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
  int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// libpq is opened at run time: the test executables are linked against the project's libraries
// only, and starting psql for every statement costs more than the statements themselves.
class Libpq {
 public:
  static const Libpq& get() {
    static const Libpq lib;
    return lib;
  }
  bool ok() const { return connectdb && exec; }

  decltype(&PQconnectdb) connectdb = nullptr;
  decltype(&PQstatus) status = nullptr;
  decltype(&PQerrorMessage) errorMessage = nullptr;
  decltype(&PQexec) exec = nullptr;
  decltype(&PQresultStatus) resultStatus = nullptr;
  decltype(&PQresultErrorMessage) resultErrorMessage = nullptr;
  decltype(&PQntuples) ntuples = nullptr;
  decltype(&PQnfields) nfields = nullptr;
  decltype(&PQgetvalue) getvalue = nullptr;
  decltype(&PQclear) clear = nullptr;
  decltype(&PQfinish) finish = nullptr;

 private:
  Libpq() {
    void* h = ::dlopen("libpq.so.5", RTLD_NOW);
    if (!h) return;
    auto load = [h](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(h, name));
    };
    load(status, "PQstatus");
    load(errorMessage, "PQerrorMessage");
    load(resultStatus, "PQresultStatus");
    load(resultErrorMessage, "PQresultErrorMessage");
    load(ntuples, "PQntuples");
    load(nfields, "PQnfields");
    load(getvalue, "PQgetvalue");
    load(clear, "PQclear");
    load(finish, "PQfinish");
    load(exec, "PQexec");
    load(connectdb, "PQconnectdb");
  }
};

// Runs statements on a connection of their own (a database can only be dropped while nobody is
// connected to it) and answers like psql -tA: rows on lines, fields split by '|'.
Outcome query(const std::string& conninfo, const std::string& statements) {
  Outcome r;
  const Libpq& pq = Libpq::get();
  if (!pq.ok()) {
    r.out = "libpq.so.5 no disponible";
    return r;
  }
  PGconn* conn = pq.connectdb(conninfo.c_str());
  if (pq.status(conn) != CONNECTION_OK) {
    r.out = pq.errorMessage(conn);
    pq.finish(conn);
    return r;
  }
  PGresult* res = pq.exec(conn, statements.c_str());
  ExecStatusType st = pq.resultStatus(res);
  if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) {
    r.rc = 0;
    for (int i = 0; i < pq.ntuples(res); ++i) {
      if (i > 0) r.out += '\n';
      for (int j = 0; j < pq.nfields(res); ++j) {
        if (j > 0) r.out += '|';
        r.out += pq.getvalue(res, i, j);
      }
    }
  } else {
    r.rc = 1;
    r.out = pq.resultErrorMessage(res);
  }
  pq.clear(res);
  pq.finish(conn);
  return r;
}

const std::string kSource = QZ_SOURCE_DIR;
const std::string kCluster = kSource + "/localdb/cluster.sh";
const std::string kApply = kSource + "/localdb/apply-sql.sh";

// One cluster for the whole suite: starting PostgreSQL is the slow part.
class Schema : public ::testing::Test {
 protected:
  static inline std::string dir_;
  static inline std::string port_;
  static inline std::string super_;  // conninfo of the owner role
  // The gateway role as the REST layer switches it: the scripts' service role, for what the
  // schema holds whoever writes; and a signed-in active user, for what a user may do.
  static inline std::string rest_;
  static inline std::string usuario_;
  static inline std::string setupError_;

  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qz-schema-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      setupError_ = "mkdtemp";
      return;
    }
    dir_ = tmpl;
    Outcome port = run("bash " + shellQuote(kCluster) + " freeport");
    port_ = trimmed(port.out);
    const std::string c = "bash " + shellQuote(kCluster) + " ";
    const std::string d = shellQuote(dir_);
    for (const std::string& step : {c + "init " + d, c + "start " + d + " " + port_,
                                    c + "create-db " + d + " " + port_,
                                    c + "apply " + d + " " + port_,  // first load
                                    c + "apply " + d + " " + port_}) {  // re-run must converge
      Outcome r = run(step);
      if (r.rc != 0) {
        setupError_ = step + ": " + r.out;
        return;
      }
    }
    super_ = trimmed(run(c + "conninfo " + d + " " + port_ + " superuser").out);
    const std::string gateway = trimmed(run(c + "conninfo " + d + " " + port_ + " rest").out);
    rest_ = gateway;
    usuario_ = gateway + " ";  // the same connection, told apart by sql()
    // A signed-in user holds a live session of the database, which his claims name.
    Outcome made = sql(super_, "INSERT INTO bd_usuarios (usuario, rol, estado) VALUES ('ESQUEMA', 'LOGISTICA', 'ACTIVO') "
                               "ON CONFLICT (usuario) DO NOTHING; "
                               "INSERT INTO quirsola_interno.sesiones (id, usuario_id, usuario, vence, token_vence, secreto_huella) "
                               "SELECT 'sesion-esquema', id, usuario, now() + interval '12 hours', now(), '' FROM bd_usuarios "
                               "WHERE usuario = 'ESQUEMA' ON CONFLICT (id) DO NOTHING");
    if (made.rc != 0) setupError_ = made.out;
  }

  static void TearDownTestSuite() {
    if (dir_.empty()) return;
    run("bash " + shellQuote(kCluster) + " stop " + shellQuote(dir_));
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void SetUp() override {
    ASSERT_TRUE(setupError_.empty()) << setupError_;
  }

  static Outcome sql(const std::string& conninfo, const std::string& statements) {
    // The gateway role switches as the REST layer does before each statement.
    if (conninfo == rest_)
      return query(conninfo, "SET ROLE service_role; SELECT set_config('request.jwt.claims', '{\"role\":\"service_role\"}', false); " +
                                 statements);
    if (conninfo == usuario_)
      return query(conninfo, "SET ROLE authenticated; SELECT set_config('request.jwt.claims', "
                             "'{\"role\":\"authenticated\",\"usuario\":\"ESQUEMA\",\"session_id\":\"sesion-esquema\"}', false); " + statements);
    return query(conninfo, statements);
  }
  static std::string value(const std::string& conninfo, const std::string& query) {
    Outcome r = sql(conninfo, query);
    EXPECT_EQ(r.rc, 0) << query << "\n" << r.out;
    return trimmed(r.out);
  }
  static Outcome applyAll() {
    return run("PGPASSFILE=" + shellQuote(dir_ + "/pgpass") + " bash " + shellQuote(kApply) + " " +
               shellQuote(super_));
  }
};

// Columns the program reads, writes or filters on, with the type it relies on (dd/mm/yyyy dates
// are text, amounts double precision, flags boolean).
struct TableSpec {
  const char* table;
  const char* columns;  // "name type, ..."
};

const TableSpec kTables[] = {
    {"bd_usuarios",
     "id bigint, usuario text, nombre_completo text, rol text, estado text, clave text, "
     "created_at timestamptz"},
    {"bd_auditoria",
     "id bigint, fecha_hora text, usuario text, nombre_completo text, modulo text, accion text, "
     "documento_ref text, detalle_cambio text, created_at timestamptz"},
    {"bd_perfil_empresa",
     "ruc text, razon_social text, direccion text, version_nube text, url_actualizacion text, "
     "firma_actualizacion text, actualizado_en timestamptz, created_at timestamptz"},
    {"periodos_estado", "ruc text, periodo text, estado text, mod_total_mes float8, gif_total_mes float8"},
    {"rrhh_colaboradores",
     "id bigint, nombres_apellidos text, cargo text, contratacion text, fecha_ingreso text, "
     "sueldo_base float8, asig_familiar float8, movilidad_fija float8, refrigerio_fijo float8, "
     "jefe_sugerido text, activo boolean"},
    {"rrhh_planilla_mensual", "id bigint, created_at timestamptz"},
    {"rrhh_distribucion_cc", "id bigint, created_at timestamptz"},
    {"bd_maestros",
     "id bigint, tipo_registro text, ruc text, razon_social text, domicilio_fiscal text, "
     "contacto text, telefono text, codigo_prod text, descripcion text, proveedor text, um text, "
     "modelo_medida text, created_at timestamptz"},
    {"bd_proyectos",
     "id bigint, nro text, cc text, ruc_dni text, cliente text, proyecto_hvac text, vendedor text, "
     "responsable text, tipo_mercado text, dolares float8, soles float8, total_ventas float8, "
     "margen_inicial float8, margen_final float8, fecha_venta text, fecha_creacion_cc text, "
     "orden_compra_servicio text, created_at timestamptz"},
    {"bd_direcciones_ruc",
     "id bigint, ruc text, razon_social text, tipo text, direccion text, ubigeo text, fuente text, "
     "es_fiscal boolean, actualizado_en timestamptz, created_at timestamptz"},
    {"bd_pagos",
     "id bigint, fecha text, nro_orden text, moneda text, total_oc float8, monto_abonado float8, "
     "saldo_pendiente float8, nro_operacion text, observacion text, tipo_movimiento text, "
     "medio_pago text, porcentaje_tributario float8, monto_neto_proveedor float8, "
     "monto_retencion_detraccion float8, estado text, usuario text, creado_en timestamptz, "
     "created_at timestamptz"},
    {"bd_guias",
     "id bigint, nro_guia text, fecha text, nro_oc_asociada text, codigo_producto text, "
     "cantidad_despachada float8, bd_control_id bigint, estado text, estado_sunat text, "
     "ticket_sunat text, cdr_codigo text, cdr_mensaje text, punto_partida text, punto_llegada text, "
     "destinatario_ruc text, destinatario_nombre text, proyecto text, centro_costo text, "
     "motivo_traslado text, peso_total float8, fecha_entrega text, modalidad_transporte text, "
     "transportista_ruc text, transportista_razon text, transportista_mtc text, placa text, "
     "conductor_doc text, detalle_json jsonb, created_at timestamptz"},
    {"bd_devoluciones",
     "id bigint, guia_origen_id bigint, guia_devolucion text, emisor_devolucion text, "
     "cantidad_devuelta float8, reingreso_kardex boolean, fecha text, nro_oc text, "
     "codigo_producto text, created_at timestamptz"},
    {"bd_almacen_movimientos",
     "id bigint, nia text, fecha text, fecha_hora text, nro_oc text, bd_control_id bigint, "
     "ruc_proveedor text, proveedor text, guia_proveedor text, factura_proveedor text, "
     "centro_costo text, proyecto text, codigo_producto text, descripcion text, um text, "
     "cantidad float8, costo_unitario float8, moneda text, responsable text, estado text, "
     "motivo_reversion text, creado_por text, creado_en timestamptz, created_at timestamptz"},
    {"bd_kardex_movimientos",
     "id bigint, documento text, tipo text, vinculo_directo text, item_nro integer, fecha text, "
     "nro_oc text, bd_control_id bigint, ruc_proveedor text, proveedor text, guia_proveedor text, "
     "factura_proveedor text, centro_costo text, proyecto text, destino text, "
     "codigo_producto text, descripcion text, um text, cantidad float8, costo_unitario float8, "
     "moneda text, responsable text, observacion text, estado text, creado_por text, "
     "creado_en timestamptz, created_at timestamptz"},
};

// The 44 columns every reader of order lines asks for, in their order.
const char* kOrderLine[] = {
    "id", "item_nro", "nro_oc", "fecha", "ruc", "cliente", "proyecto", "centro_costo",
    "cc_referencia", "cod_prod", "descripcion", "um", "cant_pedida", "cant_despachada",
    "saldo_pendiente_despacho", "contacto", "cond_pago", "lugar_entrega", "lugar_entrega_ubigeo",
    "proveedor_ubigeo", "proveedor_direccion", "cliente_final", "cliente_final_ruc",
    "cc_responsable", "tipo_orden", "sin_igv", "no_kardex", "observacion", "moneda", "garantia",
    "tiempo_entrega", "modelo_codigo", "valor_unitario", "codigo_cot", "total_pagado",
    "saldo_pendiente_pago", "estado_pago", "descuento", "total_con_igv", "telefono_cab",
    "oferta_cotizacion", "responsable", "solicitante", "telefono_pie"};

std::vector<std::string> splitLines(const std::string& s) {
  std::vector<std::string> out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

// table -> column -> short type name
std::map<std::string, std::map<std::string, std::string>> liveColumns(const std::string& conninfo) {
  Outcome r = query(conninfo,
                    "SELECT table_name || ' ' || column_name || ' ' || CASE data_type "
                    "WHEN 'timestamp with time zone' THEN 'timestamptz' "
                    "WHEN 'double precision' THEN 'float8' ELSE data_type END "
                    "FROM information_schema.columns WHERE table_schema = 'public'");
  std::map<std::string, std::map<std::string, std::string>> m;
  for (const std::string& line : splitLines(r.out)) {
    std::istringstream f(line);
    std::string t, c, ty, rest;
    f >> t >> c >> ty;
    std::getline(f, rest);
    m[t][c] = ty + rest;
  }
  return m;
}

// One cluster start costs seconds and CTest runs every test in a process of its own, so the
// checks are grouped into two tests: the data model, and the rights with the loading script.
TEST_F(Schema, TablesConstraintsAndSeedRow) {
  auto live = liveColumns(super_);
  for (const TableSpec& want : kTables) {
    SCOPED_TRACE(want.table);
    ASSERT_TRUE(live.count(want.table)) << "falta la tabla " << want.table;
    std::istringstream cols(want.columns);
    for (std::string item; std::getline(cols, item, ',');) {
      std::istringstream f(item);
      std::string name, type;
      f >> name >> type;
      auto& t = live[want.table];
      ASSERT_TRUE(t.count(name)) << "falta la columna " << want.table << "." << name;
      EXPECT_EQ(t[name], type) << want.table << "." << name;
    }
  }

  // The order line holds exactly the 44 columns and created_at.
  std::vector<std::string> want(std::begin(kOrderLine), std::end(kOrderLine));
  ASSERT_EQ(want.size(), 44u);
  want.push_back("created_at");
  auto got = splitLines(value(super_,
                              "SELECT column_name FROM information_schema.columns "
                              "WHERE table_schema = 'public' AND table_name = 'bd_control' "
                              "ORDER BY ordinal_position"));
  EXPECT_EQ(got, want);

  // Through the gateway role, as the program inserts: no id, no created_at.
  std::string filled = value(rest_,
                          "INSERT INTO bd_auditoria (fecha_hora, usuario, modulo, accion) "
                          "VALUES ('05/03/2026 14:07:09', 'ADMIN', 'SEGURIDAD', 'PRUEBA') "
                          "RETURNING id > 0, created_at IS NOT NULL");
  EXPECT_EQ(filled, "t|t");

  // Each case stores a first row, then tries a second that must be refused (or accepted).
  struct UniqueCase {
    const char* name;
    const char* first;
    const char* second;
    bool secondRefused;
  };
  const UniqueCase cases[] = {
      {"usuario repetido", "INSERT INTO bd_usuarios (usuario, estado) VALUES ('UNICO', 'ACTIVO')",
       "INSERT INTO bd_usuarios (usuario, estado) VALUES ('UNICO', 'BLOQUEADO')", true},
      {"otro usuario", "INSERT INTO bd_usuarios (usuario) VALUES ('UNO')",
       "INSERT INTO bd_usuarios (usuario) VALUES ('DOS')", false},
      {"C.C. repetido", "INSERT INTO bd_proyectos (cc) VALUES ('1-ABC-2026')",
       "INSERT INTO bd_proyectos (cc, cliente) VALUES ('1-ABC-2026', 'OTRO')", true},
      {"perfil de la misma empresa",
       "INSERT INTO bd_perfil_empresa (ruc) VALUES ('20111111111')",
       "INSERT INTO bd_perfil_empresa (ruc) VALUES ('20111111111')", true},
      // Two saves that derived the same order number: the second bulk insert fails as a whole.
      {"número de orden ya guardado",
       "INSERT INTO bd_control (nro_oc, item_nro) VALUES ('OC-2026-00077', 1), ('OC-2026-00077', 2)",
       "INSERT INTO bd_control (nro_oc, item_nro) VALUES ('OC-2026-00077', 1), ('OC-2026-00077', 2), "
       "('OC-2026-00077', 3)",
       true},
      {"siguiente número", "INSERT INTO bd_control (nro_oc, item_nro) VALUES ('OC-2026-00078', 1)",
       "INSERT INTO bd_control (nro_oc, item_nro) VALUES ('OC-2026-00079', 1)", false},
  };
  for (const UniqueCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome first = sql(rest_, c.first);
    ASSERT_EQ(first.rc, 0) << first.out;
    Outcome second = sql(rest_, c.second);
    if (c.secondRefused) {
      EXPECT_NE(second.rc, 0);
      EXPECT_NE(second.out.find("duplicate key"), std::string::npos) << second.out;
    } else {
      EXPECT_EQ(second.rc, 0) << second.out;
    }
  }
  // The refused insert left nothing behind: the order keeps its own two lines.
  EXPECT_EQ(value(rest_, "SELECT count(*) FROM bd_control WHERE nro_oc = 'OC-2026-00077'"), "2");

  // The firm's profile is seeded once, and a re-run keeps a published update record.
  ASSERT_EQ(sql(super_, "UPDATE bd_perfil_empresa SET version_nube = '2026.12.56' "
                        "WHERE ruc = '20555000123'").rc,
            0);
  Outcome again = applyAll();
  ASSERT_EQ(again.rc, 0) << again.out;
  EXPECT_EQ(value(rest_,
                  "SELECT count(*), min(razon_social), min(direccion), min(version_nube), "
                  "min(url_actualizacion), min(firma_actualizacion) "
                  "FROM bd_perfil_empresa WHERE ruc = '20555000123'"),
            "1|DERVANTIA S.A.C.|JR. ANCASH 1100|2026.12.56||");
  // The firm's fiscal address and its ubigeo, once, for guides that leave from the company.
  EXPECT_EQ(value(rest_,
                  "SELECT count(*), min(direccion), min(ubigeo) FROM bd_direcciones_ruc "
                  "WHERE ruc = '20555000123' AND es_fiscal"),
            "1|JR. ANCASH 1100|150101");
  ASSERT_EQ(sql(super_, "UPDATE bd_perfil_empresa SET version_nube = '2026.12.55' "
                        "WHERE ruc = '20555000123'").rc,
            0);
}

TEST_F(Schema, GatewayRightsAndTheApplyScript) {
  struct RightCase {
    const char* name;
    const char* statement;
    bool allowed;
  };
  const RightCase cases[] = {
      {"leer filas", "SELECT count(*) FROM bd_control", true},
      // A signed-in user writes the business tables only through the functions.
      {"insertar directo",
       "INSERT INTO bd_maestros (tipo_registro, ruc, razon_social) "
       "VALUES ('PROVEEDOR', '20100000001', 'ACME') RETURNING id",
       false},
      {"actualizar directo", "UPDATE bd_maestros SET telefono = '999' WHERE ruc = '20100000001'", false},
      {"borrar directo", "DELETE FROM bd_maestros WHERE ruc = '20100000001'", false},
      {"escribir la auditoría directo", "INSERT INTO bd_auditoria (modulo, accion) VALUES ('X', 'Y')", false},
      {"crear tabla en public", "CREATE TABLE public.intrusa (a int)", false},
      {"crear esquema", "CREATE SCHEMA intruso", false},
      {"crear tabla en el esquema interno", "CREATE TABLE quirsola_interno.intrusa (a int)", false},
      {"vaciar tabla", "TRUNCATE bd_auditoria", false},
      {"leer pg_authid", "SELECT rolpassword FROM pg_authid", false},
      {"cambiar el contador de ids", "SELECT setval(pg_get_serial_sequence('bd_control', 'id'), 1)",
       false},
  };
  for (const RightCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = sql(usuario_, c.statement);
    if (c.allowed) {
      EXPECT_EQ(r.rc, 0) << r.out;
    } else {
      EXPECT_NE(r.rc, 0) << r.out;
      EXPECT_NE(r.out.find("permission denied"), std::string::npos) << r.out;
    }
  }
  // What a function writes: the database's own ids, a JSON object kept as one in detalle_json.
  EXPECT_EQ(value(rest_, "INSERT INTO bd_maestros (tipo_registro, ruc, razon_social) "
                         "VALUES ('PROVEEDOR', '20100000001', 'ACME') RETURNING id > 0"),
            "t");
  EXPECT_EQ(value(rest_, "INSERT INTO bd_guias (nro_guia, detalle_json) VALUES ('T001-1', '{\"origen\":\"EG07 XML\"}') "
                         "RETURNING detalle_json->>'origen'"),
            "EG07 XML");

  // A table that is not on the exposed list, even if someone granted it by hand, and functions
  // added by later files: the grants file decides, on every run.
  ASSERT_EQ(sql(super_,
                "CREATE TABLE IF NOT EXISTS qz_interno (a int); "
                "GRANT ALL ON qz_interno TO quirsola_rest; "
                "CREATE OR REPLACE FUNCTION quirsola_prueba_grants() RETURNS int "
                "LANGUAGE sql AS 'SELECT 7'; "
                "GRANT EXECUTE ON FUNCTION quirsola_prueba_grants() TO PUBLIC")
                .rc,
            0);
  Outcome again = applyAll();
  ASSERT_EQ(again.rc, 0) << again.out;

  EXPECT_EQ(value(rest_, "SELECT quirsola_prueba_grants()"), "7");
  Outcome hidden = sql(rest_, "SELECT * FROM qz_interno");
  EXPECT_NE(hidden.rc, 0) << hidden.out;
  // Only the gateway role executes the entry points, not every role of the cluster.
  EXPECT_EQ(value(super_,
                  "SELECT bool_or(a.grantee = 0) FROM pg_proc p, aclexplode(p.proacl) a "
                  "WHERE p.proname = 'quirsola_prueba_grants'"),
            "f");
  ASSERT_EQ(sql(super_, "DROP TABLE qz_interno; DROP FUNCTION quirsola_prueba_grants()").rc, 0);

  // Loading again converges: no index, constraint or column is added twice.
  const std::string snapshot =
      "SELECT string_agg(x, ',' ORDER BY x) FROM ("
      " SELECT indexname AS x FROM pg_indexes WHERE schemaname = 'public'"
      " UNION ALL SELECT conname FROM pg_constraint c JOIN pg_namespace n ON n.oid = c.connamespace"
      "  WHERE n.nspname = 'public'"
      " UNION ALL SELECT table_name || '.' || column_name FROM information_schema.columns"
      "  WHERE table_schema = 'public'"
      " UNION ALL SELECT c.relname || ':' || coalesce(c.relacl::text, '') FROM pg_class c"
      "  WHERE c.relnamespace = 'public'::regnamespace"
      " UNION ALL SELECT p.oid::regprocedure::text || ':' || coalesce(p.proacl::text, '')"
      "  FROM pg_proc p WHERE p.pronamespace = 'public'::regnamespace) s";
  std::string before = value(super_, snapshot);
  Outcome third = applyAll();
  ASSERT_EQ(third.rc, 0) << third.out;
  EXPECT_EQ(value(super_, snapshot), before);

  // A failing file is named, rolled back whole, and the files after it are not run.
  ASSERT_EQ(sql(super_, "CREATE DATABASE qz_apply_prueba").rc, 0);
  std::string scratch = super_;
  scratch.replace(scratch.find("dbname=quirsola"), std::string("dbname=quirsola").size(),
                  "dbname=qz_apply_prueba");
  fs::path sqldir = fs::path(dir_) / "sql-prueba";
  fs::create_directories(sqldir);
  std::ofstream(sqldir / "001_bien.sql") << "CREATE TABLE t_bien (a int);\n";
  // The table is created and then the file fails: its own transaction must take the table back.
  std::ofstream(sqldir / "002_mal.sql") << "CREATE TABLE t_mal (a int);\nSELECT 1/0;\n";
  std::ofstream(sqldir / "003_despues.sql") << "CREATE TABLE t_despues (a int);\n";

  Outcome r = run("PGPASSFILE=" + shellQuote(dir_ + "/pgpass") + " bash " + shellQuote(kApply) + " " +
              shellQuote(scratch) + " " + shellQuote(sqldir.string()));
  EXPECT_NE(r.rc, 0);
  EXPECT_NE(r.out.find("002_mal.sql"), std::string::npos) << r.out;
  EXPECT_EQ(value(scratch,
                  "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
                  "WHERE schemaname = 'public'"),
            "t_bien");
  EXPECT_EQ(sql(super_, "DROP DATABASE qz_apply_prueba").rc, 0);
}

}  // namespace
