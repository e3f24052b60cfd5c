// Calls of database functions that must answer one JSON object.
#include "inventory/funcion_bd.h"

#include "frame/clave_envio.h"
#include "frame/loose.h"
#include "frame/rest.h"

namespace qz {

namespace {

constexpr size_t kExcerpt = 2048;

}  // namespace

std::expected<Value, FalloFuncion> llamarFuncionObjeto(std::string_view function, const Value& params) {
    const std::string name(function);
    const std::string body = params.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto a = supabaseRequest("POST", "rpc/" + queryEscape(name), body, "return=representation");
    if (!a) return std::unexpected(FalloFuncion{false, a.error(), escrituraSinRespuesta(), {}});
    if (a->status < 200 || a->status > 299) {
        FalloFuncion f{false, "Supabase RPC " + name + " HTTP " + std::to_string(a->status) + ": " + a->body.substr(0, kExcerpt),
                       escrituraSinRespuesta(), {}};
        // A refusal reaches staff in the function's own words, not wrapped in the wire's JSON.
        if (a->status == 400 || a->status == 409) f.mensaje = mensajeDeLaBase(a->body);
        return std::unexpected(std::move(f));
    }
    auto v = parseLoose(a->body);
    if (!v || !v->is_object())
        return std::unexpected(FalloFuncion{true, std::string(kErrRespuestaInvalida), escrituraSinRespuesta(), {}});
    return std::move(*v);
}

}  // namespace qz
