// A table read page by page without holding it: for what is too long to keep whole (a backup).
#pragma once
#include <functional>
#include <string_view>

#include "frame/result.h"
#include "frame/value.h"

namespace qz {

// Every row of a table in ascending order of a unique key, page after page from the last key read
// (select must include the key), each page handed to `pagina` and let go before the next is read:
// a table too long to hold whole costs one page of memory. `pagina` returns false to stop. Fails
// when a page cannot be read; the pages before it have been handed out.
Status recorrerPorClave(std::string_view table, std::string_view select, std::string_view clave, int pageSize,
                        const std::function<bool(Rows&)>& pagina);

}  // namespace qz
