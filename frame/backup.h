// The logical backup: the page and the streamed ZIP of the business tables.
#pragma once
#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "frame/http/http.h"
#include "frame/result.h"
#include "frame/value.h"
#include "frame/zip_stream.h"

namespace qz {

// The tables of the backup, in the order of the page, the manifest and the ZIP. The last two are
// written by the program as well (kardex movements, the company profile), so the backup holds them.
inline constexpr std::array<std::string_view, 16> kBackupTables = {
    "bd_usuarios",   "bd_maestros",        "bd_direcciones_ruc",  "bd_proyectos",          "bd_control",
    "bd_guias",      "bd_pagos",           "bd_almacen_movimientos", "bd_devoluciones",    "bd_auditoria",
    "periodos_estado", "rrhh_colaboradores", "rrhh_planilla_mensual", "rrhh_distribucion_cc",
    "bd_kardex_movimientos", "bd_perfil_empresa",
};

// "/admin/backup": the page (administrators only).
void handleBackupPage(Response& w, const Request& r);
// "/admin/backup.zip": the ZIP, streamed while it is built (administrators only).
void handleBackupZIP(Response& w, const Request& r);

// JSON indented with two blanks per level, keys in ascending order, wire escaping of texts and numbers.
std::string indentedJSON(const Value& v);
// The text of one table's entry: the indented rows, "null" without rows, {"error":…} when the read failed.
std::string backupEntryText(std::string_view table, const Result<Rows>& rows);
std::string backupErrorText(const std::string& error);

// The text of one table's entry made page by page: the rows of each page as they come, then the
// array's end ("null" when no page had rows). The same text as backupEntryText over all the rows.
class BackupEntryRows {
public:
    explicit BackupEntryRows(std::function<void(std::string_view)> out);
    void page(std::string_view table, Rows& rows);  // the rows may be changed (legacy passwords dropped)
    void end();

private:
    std::function<void(std::string_view)> out_;
    size_t rows_ = 0;
};

}  // namespace qz
