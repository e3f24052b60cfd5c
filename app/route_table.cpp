// The route table: every page and JSON interface of the ERP bound to its path and guard.
//
// Every route takes a JSON body of up to 1 MiB unless its row says otherwise (draft previews,
// the EG07 upload); the listener reads none before the route's guard has let the request through.
//
// Routes whose module is not built yet answer 501 through `pendiente`; they are all in this
// one table, so a module that lands replaces its rows here.
#include "app/route_table.h"

#include "frame/admin_users.h"
#include "frame/auth.h"
#include "frame/backup.h"
#include "frame/modules.h"
#include "frame/start.h"
#include "frame/update.h"
#include "guides/eg07.h"
#include "guides/gre_envio.h"
#include "guides/guias_lista.h"
#include "guides/registro.h"
#include "guides/regularizacion.h"
#include "guides/token_page.h"
#include "guides/vista_previa_guia.h"
#include "inventory/almacen.h"
#include "inventory/kardex.h"
#include "inventory/kardex_mov.h"
#include "inventory/tesoreria.h"
#include "masterdata/api_credentials.h"
#include "masterdata/catalogo.h"
#include "masterdata/cc_edicion_v55.h"
#include "masterdata/maestros.h"
#include "masterdata/padron.h"
#include "masterdata/productos.h"
#include "masterdata/proyectos.h"
#include "orders/cambios.h"
#include "orders/carpeta.h"
#include "orders/consultas.h"
#include "orders/creacion.h"
#include "orders/documento.h"
#include "orders/entrada.h"
#include "orders/libro_oficial.h"
#include "orders/lista.h"
#include "orders/numeracion.h"
#include "orders/reporte.h"
#include "orders/vista_previa.h"

namespace qz {

std::vector<RouteDef> routeTable() {
    const auto A = Guard::Auth;
    const auto S = Guard::AuthSaveAs;
    const auto N = Guard::None;
    // Routes without a guard whose handlers check the session first: the same check comes before the body.
    const BodyRule ownSession{.sessionCheck = [](Response& w, const Request& r) { return requireLogisticaSession(w, r).has_value(); }};
    // The module pages the dispatcher hands each key to.
    const Handler modulePages = moduleDispatcher({
        {"ordenes", handleOrdenes},
        {"guias", handleGuias},
        {"proyectos", handleCentrosCostos},
        {"tesoreria", handleTesoreria},
        {"almacen", handleAlmacen},
        {"kardex", handleKardex},
    });
    return {
        {"/", handleHome, N},
        {"/assets/erp-logo.png", handleERPLogo, N},
        {"/favicon.ico", handleFavicon, N},
        {"/manifest.webmanifest", handleManifest, N},
        {"/assets/company-logo.png", handleCompanyLogo, N},
        {"/dashboard", handleDashboard, A},
        {"/module/", modulePages, A},
        {"/api/login", handleLogin, N},
        {"/api/logout", handleLogout, N},
        {"/api/centros-costo", handleCentrosCostoAPI, A},
        {"/api/orden-info", handleOrdenInfoAPI, A},
        {"/api/ordenes-vigentes", handleOrdenesVigentesAPI, A},
        {"/api/proveedores", handleProveedoresAPI, A},
        {"/api/productos", handleProductosAPI, A},
        {"/api/productos/sugerir", handleProductoSugerirAPI, A},
        {"/api/productos/nuevo", handleCrearProductoAPI, A},
        {"/api/productos/editar", handleEditarProductoV47, A},
        {"/module/productos/export.xlsx", handleExportProductosV47, S},
        {"/module/productos", handleProductosPage, A},
        {"/api/ordenes/siguiente", handleSiguienteNroOrdenAPI, A},
        {"/api/ordenes/nueva", handleCrearOrdenAPI, A},
        {"/api/ordenes/vista-previa", handleOrderPreview, A, {kPreviewBodyLimit}},
        {"/api/guias/vista-previa", handleGuidePreview, A, {kPreviewBodyLimit}},
        {"/api/ordenes/anular", handleAnularOrdenAPI, A},
        {"/module/ordenes/imprimir", handleOfficialOrdenPrint, A},
        {"/module/ordenes/export.xlsx", handleOfficialOrdenXLSX, S},
        {"/module/ordenes/export.pdf", handleOfficialOrdenPDF, S},
        {"/api/ordenes/guardar-ambos", handleOrderPairV54, N, ownSession},
        {"/api/ordenes/carpeta", handleOrderFolderV54, N, ownSession},
        {"/module/ordenes/reporte", handleOrdenesReportePage, A},
        {"/module/ordenes/reporte.csv", handleOrdenesReporteCSV, S},
        {"/module/ordenes/reporte.xlsx", handleOrdenesReporteXLSX, S},
        {"/api/guias/nueva", handleCrearGuiaAPI, A},
        {"/api/guias/sunat", handleEmitirGuiaSunatAPI, A},
        {"/api/guias/anular", handleAnularGuiaAPI, A},
        {"/api/guias/regularizar", handleRegularizarGuiaAPI, A},
        {"/module/guias/gestionar", handleGestionGuiaPage, A},
        {"/api/devoluciones/nueva", handleCrearDevolucionAPI, A},
        {"/module/guias/devolucion", handleDevolucionPage, A},
        {"/api/gre/token", handleGreTokenAPI, A},
        {"/api/apisperu/credenciales", handleAPICredentials, A},
        {"/api/gre/diagnostico", handleGreDiagnosticoAPI, A},
        {"/module/guias/token", handleGreTokenPage, A},
        {"/module/guias/eg07", handleEG07Page, A},
        {"/api/guias/eg07/import", handleEG07ImportAPI, A, {kUploadBodyLimit}},
        {"/api/guias/excel", handleGuiaExcelV50, S},
        {"/api/guias/pdf", handleGuiaPDFAPI, S},
        {"/api/guias/xml", handleGuiaXMLAPI, S},
        {"/api/guias/cdr", handleGuiaCDRAPI, S},
        {"/api/guias/cdr-xml", handleGuiaCDRXMLAPI, S},
        {"/api/proyectos/nuevo", handleCrearProyectoAPI, A},
        {"/api/proyectos/sugerir-cc", handleSugerirCCAPI, A},
        {"/module/proyectos/nuevo", handleNuevoProyectoPage, A},
        {"/module/proyectos/editar", handleEditarProyectoPage, A},
        {"/api/proyectos/editar", handleEditarProyectoAPI, A},
        {"/module/proyectos/export.csv", handleProyectosExportCSV, S},
        {"/module/ordenes/nueva", handleNuevaOrdenPage, A},
        {"/module/guias/nueva", handleNuevaGuiaPage, A},
        {"/api/tesoreria/pago", handlePagoAPI, A},
        {"/api/tesoreria/ajuste", handlePagoAjusteAPI, A},
        {"/api/almacen/recepcion", handleRecepcionAPI, A},
        {"/api/almacen/revertir", handleRevertirRecepcionAPI, A},
        {"/module/almacen/nia", handleNiaPage, A},
        {"/module/kardex/movimientos", handleKardexMovimientosPage, A},
        {"/api/kardex/ordenes", handleKardexOrdenesAPI, A},
        {"/api/kardex/orden", handleKardexOrdenAPI, A},
        {"/api/kardex/movimiento", handleKardexMovimientoAPI, A},
        {"/module/kardex/movimiento/imprimir", handleKardexMovimientoPrint, A},
        {"/module/kardex/export.csv", handleKardexExportCSV, S},
        {"/module/kardex/12.1.xlsx", handleKardex121XLSX, S},
        {"/module/kardex/13.1.xlsx", handleKardex131XLSX, S},
        {"/module/kardex/libro.xlsx", handleKardexLibroXLSX, S},
        {"/module/tesoreria/voucher", handleTesoreriaVoucherPage, A},
        {"/admin/usuarios", handleAdminUsuariosPage, A},
        {"/api/admin/usuarios/guardar", handleAdminUsuarioGuardarAPI, A},
        {"/api/admin/usuarios/estado", handleAdminUsuarioEstadoAPI, A},
        {"/api/admin/usuarios/desbloquear", handleAdminUsuarioDesbloquearAPI, A},
        {"/admin/auditoria", handleAuditoriaPage, A},
        {"/admin/padron", handlePadronPage, A},
        {"/api/padron/consultar", handlePadronConsultarAPI, A},
        {"/api/padron/direcciones", handlePadronDireccionesAPI, A},
        {"/api/padron/token", handlePadronTokenAPI, A},
        {"/admin/backup", handleBackupPage, A},
        {"/admin/backup.zip", handleBackupZIP, A},
        {"/api/check-update", handleCheckUpdate, A},
        {"/api/update", handleUpdate, A},
        {"/api/exit", handleExit, A},
    };
}

}  // namespace qz
