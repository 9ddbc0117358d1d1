#include "conversion/apercu_pages.h"

#include <filesystem>

#include "conversion/png_ecriture.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/tiff_fax.h"
#include "device/loopback/ligne_loopback.h"
#include "device/transmission.h"
#include "util/erreur.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ErreurFax(int code) {
    throw ErreurVesko(code, TexteErreurFax(static_cast<int16_t>(code)));
}

// The pages of the fax file `tiff` written into `sortie` (created when
// missing) as apercu-<IdFax>-<n>.png, one page at a time: a thousand-page
// document would take half a gigabyte held whole.
std::vector<std::string> EcrirePages(const std::string& tiff, int id_fax,
                                     const std::string& sortie) {
    LecteurTiffFax recu;
    if (int code = recu.Ouvrir(tiff); code != 0) ErreurFax(code);

    std::error_code ec;
    fs::create_directories(sortie, ec);
    if (ec) throw ErreurVesko(kErreurAccesChemin, sortie + " : " + ec.message());
    std::vector<std::string> fichiers;
    for (int i = 0; i < recu.NombrePages(); ++i) {
        ImageBinaire page;
        if (int code = recu.LirePage(i, page); code != 0) ErreurFax(code);
        const std::string chemin = (fs::path(sortie) / ("apercu-" + std::to_string(id_fax) + "-" +
                                                        std::to_string(i + 1) + ".png"))
                                       .string();
        EcrirePng(chemin, page);
        fichiers.push_back(chemin);
    }
    return fichiers;
}

}  // namespace

std::vector<std::string> RendreApercu(const DemandeApercu& d) {
    if (!d.envoye.empty()) return EcrirePages(d.envoye, d.id_fax, d.sortie);
    const std::string tiff = (fs::path(d.temporaire) / "apercu.tif").string();
    // Full-length pages, as the devices convert them; the call fits them.
    if (int code = ConvertirImageEnFax(d.image, tiff, LongueurPage::kIllimitee); code != 0)
        ErreurFax(code);

    loopback::OptionsAppel o;
    o.fichier_fax = tiff;
    o.repertoire = d.temporaire;
    o.numero = d.numero;
    o.apercu = true;
    o.fax_speed = kFaxSpeedParDefaut;
    o.entete = d.entete;
    o.identite = d.identite;
    o.nom_entete = d.nom_entete;
    const loopback::ResultatAppel r = loopback::AppelerLoopback(o, [] { return false; });
    if (r.fax_error != 0) ErreurFax(r.fax_error);
    if (r.fichier_recu.empty()) ErreurFax(kFaxEchecEmission);
    return EcrirePages(r.fichier_recu, d.id_fax, d.sortie);
}

}  // namespace vesko
