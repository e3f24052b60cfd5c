// Shared stack of the project suites: the real database behind the gateway, the real sandbox of
// the official look-ups over plain HTTP, a private local data folder with a stored RUC/DNI token.
#pragma once
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "frame/auth.h"
#include "frame/http/http.h"
#include "tests/support/orden_fixture.h"
#include "tests/support/requests.h"

namespace proyectostest {

using Json = nlohmann::json;

using qztest::tokenPadron;

struct Pila : qztest::PilaConsultas {
    Pila() : PilaConsultas("qzproyectos") {}
    static Pila& shared() {
        static Pila p;
        return p;
    }
};

// Users of the suites: one who may operate, one whose account is inactive.
inline qz::User operador() { return qz::User{"PROY1", "Pedro Proyectos", "OPERADOR", "ACTIVO"}; }
inline qz::User inactivo() { return qz::User{"BAJA1", "Beatriz Baja", "OPERADOR", "INACTIVO"}; }

class ConPila : public ::testing::Test {
protected:
    Pila& pila = Pila::shared();
    qztest::LocalDb& db = pila.db;
    std::string cookie;

    void SetUp() override {
        ASSERT_GT(pila.port, 0) << "quirsola-sandbox no arrancó";
        db.truncate({"bd_proyectos", "bd_maestros", "bd_direcciones_ruc", "bd_auditoria", "bd_control"});
        cookie = sesion(operador());
    }

    static std::string sesion(const qz::User& u) { return "quirsola_session=" + qz::addSessionForTest(u); }

    qz::Request req(const std::string& method, const std::string& path, const std::string& query = "",
                    const std::string& body = "", const std::string& conCookie = "<propia>") const {
        return qztest::jsonRequest(method, path, query, body, conCookie == "<propia>" ? cookie : conCookie);
    }
    std::string count(const std::string& table, const std::string& where = "true") const {
        return db.sql("SELECT count(*) FROM " + table + " WHERE " + where);
    }
};

inline Json cuerpo(const qz::Response& w) { return qztest::cuerpoJson(w.body); }

}  // namespace proyectostest
