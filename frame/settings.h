// Settings of the program: a JSON file, each key overridable by an environment variable.
//
// The file is config.json in the local data directory, or the path in QUIRSOLA_CONFIG.
// Key "rest_url" is overridden by QUIRSOLA_REST_URL, and so on (upper-cased, "QUIRSOLA_" in front).
#pragma once
#include <string>
#include <string_view>

namespace qz {

// The value of a setting; its default when neither the environment nor the file sets it.
std::string setting(std::string_view key);
// Tests and tools put a value in place of everything else ("" removes the override).
void overrideSetting(std::string_view key, std::string value);
// Forgets the cached file so the next read loads it again (tests).
void reloadSettings();

// Known keys (defaults in settings.cpp):
//   rest_url            base address of the hosted database (an origin; "/rest/v1/" is appended)
//   rest_key            its API key
//   ca_file             an extra CA bundle for outbound TLS (the local stack's own CA)
//   gre_send_url        APIsPERU despatch send address
//   rucdni_base         APIsPERU RUC/DNI look-up base address
//   sunat_anexo_url     SUNAT's reduced-register annex download
//   sunat_sol_url       SUNAT Operaciones en Línea (SOL), opened from the guide management page
//   update_public_key   Ed25519 public key (PEM or Base64) that signs published program versions
//   browser             command that opens the application window (Linux)
//   dialog_helper       command that shows the native save and folder dialogs (Linux)
//   key_file            per-user key file of the local data protection (Linux)
//   documents_dir       the user's Documents folder (guide artefact folders live under it)
//   max_page_bytes      lowers the bound on one rendered page (bytes; by default a quarter of the memory)
//   prueba_desfase_reloj_s  tests only: seconds added to the program's clock where it stamps a send
//                       claim, to run a program whose clock is wrong (the database's clock decides)
//   prueba_suspension_s tests only: at each pause point of prueba_pausas the clock that bounds the
//                       start of a guide's send moves on this many seconds, as a PC suspended there

}  // namespace qz
