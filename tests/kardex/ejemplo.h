// Rows of the kardex sources as the database holds them, and the worked example every kardex
// suite checks figure by figure.
#pragma once
#include <string>

#include "frame/tabla.h"
#include "inventory/kardex_motor.h"

namespace qzkardex {

using qz::Row;

// The five sources as loose rows, as a fixture writes them. The engine is handed them as the page
// reads them, each table compact; sueltas() gives the same rows loose, read through the same views.
struct Fuentes {
    qz::Rows lineas, guias, recepciones, internos, devoluciones;

    operator qz::FuentesKardex() const {  // NOLINT: fixtures pass for the page's sources
        return {qz::TablaFilas(lineas), qz::TablaFilas(guias), qz::TablaFilas(recepciones), qz::TablaFilas(internos),
                qz::TablaFilas(devoluciones)};
    }
    qz::VistasKardex sueltas() const { return {lineas, guias, recepciones, internos, devoluciones}; }
};

// A line of a current order (OC or OS by its number), 100 ordered, in soles.
inline Row linea(const std::string& nro, const std::string& codigo, double precio) {
    return Row{{"item_nro", 1},
               {"nro_oc", nro},
               {"fecha", "01/11/2026"},
               {"ruc", "20100070970"},
               {"cliente", "PROVEEDOR ANDINO S.A.C."},
               {"cod_prod", codigo},
               {"descripcion", "Material " + codigo},
               {"um", "UND"},
               {"centro_costo", "1-001-2026"},
               {"proyecto", "Torre Norte"},
               {"moneda", "SOLES"},
               {"valor_unitario", precio},
               {"cant_pedida", 100},
               {"cant_despachada", 0},
               {"garantia", ""},
               {"tipo_orden", nro.substr(0, 2)},
               {"estado_pago", "PENDIENTE"}};
}

inline Row recepcion(const std::string& nia, const std::string& fecha, const std::string& nro, const std::string& codigo,
                     double cantidad, double costo, const std::string& moneda, const std::string& estado = "ACTIVO") {
    return Row{{"nia", nia},
               {"fecha", fecha},
               {"nro_oc", nro},
               {"centro_costo", "1-001-2026"},
               {"proyecto", "Torre Norte"},
               {"codigo_producto", codigo},
               {"descripcion", "Material " + codigo},
               {"um", "UND"},
               {"cantidad", cantidad},
               {"costo_unitario", costo},
               {"moneda", moneda},
               {"estado", estado}};
}

// An internal note with blank texts, currency and cost: the order line fills them.
inline Row interno(const std::string& documento, const std::string& tipo, const std::string& nro,
                   const std::string& codigo, double cantidad, const std::string& vinculo,
                   const std::string& fecha = "08/12/2026") {
    return Row{{"documento", documento},
               {"tipo", tipo},
               {"vinculo_directo", vinculo},
               {"fecha", fecha},
               {"nro_oc", nro},
               {"centro_costo", ""},
               {"proyecto", ""},
               {"codigo_producto", codigo},
               {"descripcion", ""},
               {"um", ""},
               {"cantidad", cantidad},
               {"costo_unitario", 0},
               {"moneda", ""},
               {"estado", "ACTIVO"}};
}

inline Row guia(const std::string& nro, const std::string& oc, const std::string& codigo, double cantidad,
                const std::string& estado = "REGISTRADA", const std::string& fecha = "10/12/2026") {
    return Row{{"nro_guia", nro},
               {"fecha", fecha},
               {"nro_oc_asociada", oc},
               {"codigo_producto", codigo},
               {"cantidad_despachada", cantidad},
               {"estado", estado},
               {"centro_costo", "9-999-2026"},
               {"proyecto", "Obra de la guía"},
               {"destinatario_ruc", "20100070970"},
               {"destinatario_nombre", "CLIENTE FINAL S.A."},
               {"detalle_json", {{"descripcion", "Según guía"}, {"um", "KG"}}}};
}

inline Row devolucion(const std::string& guiaDevolucion, const std::string& nro, const std::string& codigo,
                      double cantidad, const qz::Value& reingreso, const std::string& fecha = "12/12/2026") {
    return Row{{"fecha", fecha},
               {"nro_oc", nro},
               {"guia_devolucion", guiaDevolucion},
               {"codigo_producto", codigo},
               {"cantidad_devuelta", cantidad},
               {"reingreso_kardex", reingreso}};
}

// Steel received twice (a third reception reverted), issued by an internal note with blank
// currency and by a guide (a second guide annulled), then partly returned; and a valve bought in
// dollars, received and partly issued.
inline Fuentes ejemplo() {
    Fuentes f;
    Row acero = linea("OC-2026-00010", "ACE-01", 40);
    acero["descripcion"] = "Acero corrugado 1/2\"";
    acero["um"] = "VAR";
    Row valvula = linea("OC-2026-00011", "VAL-02", 5);
    valvula["descripcion"] = "Válvula esférica 2\"";
    valvula["moneda"] = "DOLARES";
    f.lineas = {acero, valvula};
    f.recepciones = {recepcion("NIA-1", "28/11/2026", "OC-2026-00010", "ACE-01", 100, 40, "SOLES"),
                     recepcion("NIA-2", "05/12/2026", "OC-2026-00010", "ACE-01", 50, 46, "SOLES"),
                     recepcion("NIA-3", "06/12/2026", "OC-2026-00010", "ACE-01", 30, 50, "SOLES", "REVERTIDO"),
                     recepcion("NIA-4", "03/12/2026", "OC-2026-00011", "VAL-02", 10, 5, "USD")};
    f.internos = {interno("NS-2026-0001", "SALIDA", "OC-2026-00010", "ACE-01", 20, ""),
                  interno("NS-2026-0002", "SALIDA", "OC-2026-00011", "VAL-02", 4, "", "04/12/2026")};
    f.guias = {guia("T001-000123", "OC-2026-00010", "ACE-01", 60),
               guia("T001-000124", "OC-2026-00010", "ACE-01", 15, "ANULADA", "11/12/2026")};
    f.devoluciones = {devolucion("EG07-15", "OC-2026-00010", "ACE-01", 10, nullptr)};
    return f;
}

}  // namespace qzkardex
