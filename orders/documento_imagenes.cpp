// The firm's pictures of the official order document (company logo, banner strip and the two
// signatures) come from the embedded assets: the firm's own pictures replace them by swapping the
// files under assets/img/.
#include "orders/documento.h"

#include <string>
#include <string_view>

#include "frame/assets.h"
#include "frame/password.h"

namespace qz {

namespace {

std::string dataURL(std::string_view mime, std::string_view relPath) {
    return "data:" + std::string(mime) + ";base64," + base64Encode(asset(relPath));
}

}  // namespace

// Built anew for every document: nothing of one request's record is shared with another.
void ponerImagenesDocumento(officialOrderDoc& d) {
    d.LogoData = dataURL("image/png", "img/company-logo.png");
    d.BannerData = dataURL("image/png", "img/order-banner.png");
    d.FirmaGGData = dataURL("image/jpeg", "img/signature-general-manager.jpg");
    d.FirmaLogData = dataURL("image/jpeg", "img/signature-logistics.jpg");
}

}  // namespace qz
