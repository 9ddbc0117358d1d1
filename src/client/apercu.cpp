#include "client/apercu.h"

#include <glib.h>

#include <cerrno>
#include <filesystem>

#include "client/dossier_temporaire.h"
#include "client/png_ecriture.h"
#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/ouverture.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/tiff_fax.h"
#include "device/loopback/ligne_loopback.h"
#include "device/nom_image.h"
#include "device/transmission.h"
#include "device/type_peripherique.h"
#include "queue/fax_envoye.h"
#include "queue/issue_job.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/nom_fichier.h"
#include "util/signalement.h"

namespace vesko::client {
namespace {

namespace fs = std::filesystem;

// A number with no special ending: a fax machine that takes every length,
// for a port whose far end is known only during the call.
constexpr const char* kNumeroToutesLongueurs = "0";

[[noreturn]] void ErreurFax(int code) {
    throw ErreurVesko(code, TexteErreurFax(static_cast<int16_t>(code)));
}

struct JobApercu {
    std::string image;     // the picture's path
    std::string numero;    // NumFax
    bool termine = false;  // not in the queue: its outcome is recorded
};

// The job of the queue, or (termine) one that left it with an outcome.
JobApercu LireJob(const std::string& repert, int id_fax) {
    const std::string chemin_base = CheminBaseFax(repert);
    if (ConnexionBase().empty() && !fs::is_regular_file(chemin_base))
        throw ErreurVesko(dao::kErrNoCurrentRecord, "Pas de base " + chemin_base);
    auto base = OuvrirBaseFax(repert, false);
    auto rs = base->OpenRecordset("ListeFax");
    std::string fichier, numero;
    bool trouve = false;
    for (rs->MoveFirst(); !rs->Eof() && !trouve; rs->MoveNext()) {
        if (rs->GetField("IdFax").EnLong() != id_fax) continue;
        const Valeur v = rs->GetField("FichierPCX");
        fichier = v.EstNul() || v.EstVide() ? "" : v.EnTexte();
        const Valeur n = rs->GetField("NumFax");
        numero = n.EstNul() || n.EstVide() ? "" : n.EnTexte();
        trouve = true;
    }
    rs->Close();
    const bool termine = !trouve && LireLienIssue(*base, id_fax).has_value();
    base->Close();
    if (termine) return {"", "", true};
    if (!trouve)
        throw ErreurVesko(dao::kErrNoCurrentRecord,
                          "Le fax " + std::to_string(id_fax) + " n'est pas dans la file");
    // The same rule as a send: a name inside the data directory, no link.
    if (!NomImageAdmis(AvecSeparateurFinal(repert), fichier)) ErreurFax(kFaxNomFichierInvalide);
    return {(fs::path(repert) / fichier).string(), numero};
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

ReglagesApercu LireReglagesApercu() {
    ReglagesApercu r;
    r.entete = EntetesPoste();
    const IdentitePoste identite = LireIdentitePoste();
    r.identite = identite.identite;
    r.nom_entete = identite.nom_entete;
    r.prefixe = PrefixePoste();
    // The server's own line, the first PORT lists.
    const std::vector<LignePoste> lignes = LignesPoste();
    const std::string peripherique =
        lignes.empty() ? std::string() : PeripheriqueDuPort(lignes.front().port);
    r.longueur_connue = TypePeripherique(peripherique).genre == GenrePeripherique::Loopback;
    return r;
}

std::vector<std::string> FaireApercu(const std::string& repert, int id_fax,
                                     const std::string& sortie, const ReglagesApercu& reglages,
                                     bool* parti) {
    const JobApercu job = LireJob(repert, id_fax);
    if (parti != nullptr) *parti = job.termine;
    if (job.termine) {
        const std::string envoye = CheminFaxEnvoye(repert, id_fax);
        if (!fs::is_regular_file(envoye))
            throw ErreurVesko(dao::kErrNoCurrentRecord,
                              "Le fax " + std::to_string(id_fax) +
                                  " est terminé et ce qui est parti n'est pas gardé ([Rapports] "
                                  "Conserver dans KEL.ini)");
        return EcrirePages(envoye, id_fax, sortie);
    }
    DossierTemporaire tmp;
    const std::string tiff = tmp.Sous("apercu.tif");
    // Full-length pages, as the devices convert them; the call fits them.
    if (int code = ConvertirImageEnFax(job.image, tiff, LongueurPage::kIllimitee); code != 0)
        ErreurFax(code);

    loopback::OptionsAppel o;
    o.fichier_fax = tiff;
    o.repertoire = tmp.Chemin();
    // The number as the queue dials it, so that the far end declares the
    // length the job's own far end declares.
    o.numero = reglages.longueur_connue ? reglages.prefixe + job.numero : kNumeroToutesLongueurs;
    o.apercu = true;
    o.fax_speed = kFaxSpeedParDefaut;
    o.entete = reglages.entete;
    o.identite = reglages.identite;
    o.nom_entete = reglages.nom_entete;
    const loopback::ResultatAppel r = loopback::AppelerLoopback(o, [] { return false; });
    if (r.fax_error != 0) ErreurFax(r.fax_error);
    if (r.fichier_recu.empty()) ErreurFax(kFaxEchecEmission);

    return EcrirePages(r.fichier_recu, id_fax, sortie);
}

}  // namespace vesko::client
