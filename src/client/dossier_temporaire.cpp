#include "client/dossier_temporaire.h"

#include <glib.h>

#include <filesystem>

#include "util/erreur.h"
#include "util/signalement.h"

namespace vesko::client {

namespace fs = std::filesystem;

DossierTemporaire::DossierTemporaire() {
    GError* err = nullptr;
    gchar* c = g_dir_make_tmp("vesko-client-XXXXXX", &err);
    if (c == nullptr) {
        const std::string m = err != nullptr ? err->message : "?";
        g_clear_error(&err);
        throw ErreurVesko(kErreurAccesChemin, "Dossier temporaire impossible : " + m);
    }
    chemin_ = c;
    g_free(c);
}

DossierTemporaire::~DossierTemporaire() {
    std::error_code ec;
    fs::remove_all(chemin_, ec);
    if (ec) IgnorerErreur("suppression de " + chemin_, ec.message());
}

std::string DossierTemporaire::Sous(const std::string& nom) const {
    return (fs::path(chemin_) / nom).string();
}

}  // namespace vesko::client
