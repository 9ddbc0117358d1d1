#include "settings/ini.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "etat/etat.h"
#include "settings/profile.h"
#include "util/texte.h"

namespace vesko {

std::string CheminKelIni() {
    // Looked up on every call: the place may change while the server runs.
    const char* env = std::getenv("VESKO_SYSTEM_DIR");
    std::string dossier = env != nullptr && *env != '\0' ? env : "/etc/vesko";
    Remplace(dossier, std::string_view("\0", 1), "");
    const size_t debut = dossier.find_first_not_of(' ');
    const size_t fin = dossier.find_last_not_of(' ');
    dossier = debut == std::string::npos ? "" : dossier.substr(debut, fin - debut + 1);
    if (dossier.empty() || dossier.back() != '/') dossier += '/';
    return dossier + "KEL.ini";
}

std::string LireIniKel(const std::string& section, const std::string& cle) {
    return LireProfil(CheminKelIni(), section, cle, "", kTailleTamponKel);
}

std::string LireIniApp(const std::string& section, const std::string& cle) {
    return LireProfil(FichierApp, section, cle, "", kTailleTamponApp);
}

// A failed write goes unnoticed: the key simply keeps its old value.
void EcrireIniApp(const std::string& section, const std::string& cle, const Valeur& valeur) {
    (void)EcrireProfil(FichierApp, section, cle, valeur.EnTexte());
}

namespace {

// The lock on the folder of `fichier_app`, waited for; -1 when the folder
// cannot be opened (the count then goes without it). Closing it releases it.
int VerrouillerDossier(const std::string& fichier_app) {
    const size_t barre = fichier_app.rfind('/');
    const std::string dossier = barre == std::string::npos ? "." : fichier_app.substr(0, barre + 1);
    const int verrou = ::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (verrou >= 0) {
        while (::flock(verrou, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    return verrou;
}

int16_t NbFaxMoinsUn(const std::string& fichier_app) {
    return Borne16(
        ValeurNum(Valeur(LireProfil(fichier_app, "Mailing", "NbFax", "", kTailleTamponApp))) - 1);
}

}  // namespace

DecompteNbFax::DecompteNbFax(std::string fichier_app, const std::string& jeton)
    : fichier_app_(std::move(fichier_app)),
      nom_(".vesko-decompte-" + jeton),
      verrou_(VerrouillerDossier(fichier_app_)),
      dossier_absent_(verrou_ < 0 && (errno == ENOENT || errno == ENOTDIR)) {}

DecompteNbFax::~DecompteNbFax() {
    if (verrou_ >= 0) ::close(verrou_);  // releases the lock
}

bool DecompteNbFax::Prepare() const { return ProfilPrepare(fichier_app_, nom_); }

bool DecompteNbFax::Preparer() {
    valeur_ = NbFaxMoinsUn(fichier_app_);
    return PreparerProfil(fichier_app_, "Mailing", "NbFax", Valeur(valeur_).EnTexte(), nom_);
}

bool DecompteNbFax::Remplacer() { return RemplacerParPrepare(fichier_app_, nom_); }

void DecompteNbFax::Abandonner() { (void)AbandonnerPrepare(fichier_app_, nom_); }

void EcrireIniKel(const std::string& section, const std::string& cle, const Valeur& valeur) {
    (void)EcrireProfil(CheminKelIni(), section, cle, valeur.EnTexte());
}

}  // namespace vesko
