// Rows read with only some columns: for the suites that show a page asking for a few columns of a
// table gets what it would get from whole rows.
#pragma once
#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "frame/value.h"

namespace qztest {

// The names of a select list ("a,b,c").
inline std::vector<std::string> columnasDe(std::string_view lista) {
    std::vector<std::string> out;
    for (size_t i = 0; i <= lista.size();) {
        const size_t fin = std::min(lista.find(',', i), lista.size());
        out.emplace_back(lista.substr(i, fin - i));
        i = fin + 1;
    }
    return out;
}

// The columns of the select list `requeridas` that `lista` lacks, in their order there.
inline std::vector<std::string> faltanColumnas(const std::vector<std::string>& lista, std::string_view requeridas) {
    std::vector<std::string> out;
    for (std::string& c : columnasDe(requeridas))
        if (std::find(lista.begin(), lista.end(), c) == lista.end()) out.push_back(std::move(c));
    return out;
}

// A whole row of the given columns, each holding a text of its own ("columna N"), the numeric ones
// a number of their own; the values given over it.
inline qz::Row filaEntera(const std::vector<std::string>& columnas, int64_t n, const qz::Row& valores,
                          std::initializer_list<const char*> numericas = {}) {
    qz::Row r = qz::Row::object();
    for (const std::string& c : columnas) r[c] = c + " " + std::to_string(n);
    for (const char* c : numericas) r[c] = static_cast<double>(n) + 0.5;
    r["id"] = n;
    for (const auto& [k, v] : valores.items()) r[k] = v;
    return r;
}

// The rows with only the given columns, as a read that selects them answers.
inline qz::Rows soloColumnas(const qz::Rows& filas, const std::vector<std::string>& columnas) {
    qz::Rows out;
    for (const qz::Row& r : filas) {
        qz::Row p = qz::Row::object();
        for (const std::string& c : columnas)
            if (r.contains(c)) p[c] = r.at(c);
        out.push_back(std::move(p));
    }
    return out;
}

}  // namespace qztest
