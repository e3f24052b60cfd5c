// The order export folder: choosing it once, remembering it, and saving a saved order's PDF and
// workbook together into it without overwriting anything.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "frame/http/http.h"
#include "frame/result.h"

namespace qz {

inline constexpr std::string_view kArchivoCarpetaOrdenes = "carpeta_exportacion_ordenes.txt";
inline constexpr size_t kMaxArchivoCarpeta = 32768;
inline constexpr size_t kLimiteCuerpoPar = 4096;
inline constexpr size_t kMaxNroPar = 150;

// The remembered-folder file's path (localDataDir joined with kArchivoCarpetaOrdenes unless
// something else is put in its place; set at start, read afterwards).
extern std::function<std::string()> orderFolderSettingsPath;

// The gate of both interfaces: session, method and header, then the dialog lock by try-lock.
// With a lock the caller goes on and releases it after answering; without, an answer was written.
std::optional<std::unique_lock<std::mutex>> folderRequestV54(Response& w, const Request& r);

// The native folder dialog starting at the given folder: the chosen path, "" when cancelled.
// Ended after 600 s or when the request's client goes away.
Result<std::string> nativeOrderFolderV54(const Request& r, const std::string& start);
using OrderFolderPicker = std::function<Result<std::string>(const Request&, const std::string&)>;
extern OrderFolderPicker nativeOrderFolderFn;

bool validOrderFolderV54(const std::string& path);
std::string lastOrderFolderV54();
void rememberOrderFolderV54(const std::string& path);

// Writes both files or neither; "" or the error the user sees.
std::string writeOrderPairV54(const std::string& folder, const std::string& base, std::string_view pdf,
                              std::string_view xlsx);

// POST /api/ordenes/carpeta and POST /api/ordenes/guardar-ambos (no route guard: the gate checks the session).
void handleOrderFolderV54(Response& w, const Request& r);
void handleOrderPairV54(Response& w, const Request& r);

// Test hook: the dialog limit (600 s unless changed).
void setOrderFolderDialogLimitForTest(std::chrono::milliseconds limit);

}  // namespace qz
