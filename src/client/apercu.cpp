#include "client/apercu.h"

#include <glib.h>

#include <cerrno>
#include <filesystem>

#include "client/dossier_temporaire.h"
#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/ouverture.h"
#include "device/codes_fax.h"
#include "device/image/demande_apercu.h"
#include "device/nom_image.h"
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
    DemandeApercu demande;
    demande.sortie = sortie;
    demande.id_fax = id_fax;
    if (job.termine) {
        demande.envoye = CheminFaxEnvoye(repert, id_fax);
        if (!fs::is_regular_file(demande.envoye))
            throw ErreurVesko(dao::kErrNoCurrentRecord,
                              "Le fax " + std::to_string(id_fax) +
                                  " est terminé et ce qui est parti n'est pas gardé ([Rapports] "
                                  "Conserver dans KEL.ini)");
        return DemanderApercu(demande);
    }
    DossierTemporaire tmp;
    demande.temporaire = tmp.Chemin();
    demande.image = job.image;
    // The number as the queue dials it, so that the far end declares the
    // length the job's own far end declares.
    demande.numero =
        reglages.longueur_connue ? reglages.prefixe + job.numero : kNumeroToutesLongueurs;
    demande.entete = reglages.entete;
    demande.identite = reglages.identite;
    demande.nom_entete = reglages.nom_entete;
    return DemanderApercu(demande);
}

}  // namespace vesko::client
