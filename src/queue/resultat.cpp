#include "queue/resultat.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "device/transmission.h"
#include "etat/etat.h"
#include "settings/reglages_poste.h"
#include "util/horloge.h"
#include "util/nom_fichier.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

int16_t DebitDepuisCode(int code) {
    static const int16_t debits[] = {2400, 4800, 7200, 9600, 12000, 14400};
    return code >= 0 && code <= 5 ? debits[code] : 0;
}

void SupprimerFichierFax(const std::string& repert, const std::string& fichier) {
    // Only a file inside the data directory, reached without links, is
    // ever deleted; a name that would leave it was never sent either.
    if (fichier.empty() || fichier.front() == '/') return;
    const int e = SupprimerSousRepertoire(repert, fichier);
    if (e != 0 && e != ENOENT && e != EINVAL && e != ELOOP) {
        IgnorerErreur("suppression de l'image " + TexteExterieur(repert + fichier),
                      std::strerror(e));
    }
}

// The outcome as an event: what an administrator reads in the journal. The
// number and the result text are business data the client already sees in
// the log tables; the picture file name is not given.
void SignalerResultat(const LigneJob& l, const IssueEnvoi& issue) {
    const bool envoye = !issue.interrompue && issue.texte == kTexteSucces;
    const std::string id = std::to_string(l.id_fax);
    const int pages = issue.pages < 0 ? 0 : issue.pages;
    std::string message = "fax " + id + " vers " + l.num_fax + " : " + issue.texte + " (" +
                          std::to_string(issue.tentatives) + " essai" +
                          (issue.tentatives > 1 ? "s" : "");
    if (envoye) {
        message += ", " + std::to_string(pages) + " page" + (pages > 1 ? "s" : "") + ", " +
                   std::to_string(issue.debit) + " bit/s, " + std::to_string(issue.duree) + " s";
    }
    message += ")";
    Signaler(envoye ? Priorite::Info : Priorite::Avertissement, message,
             {{"IDFAX", id},
              {"NUMFAX", l.num_fax},
              {"RESULTAT", issue.texte},
              {"ENVOYE", envoye ? "1" : "0"},
              {"TENTATIVES", std::to_string(issue.tentatives)},
              {"PAGES", std::to_string(pages)},
              {"DEBIT", std::to_string(issue.debit)},
              {"DUREE", std::to_string(issue.duree)},
              {"MAILING", l.mailing ? "1" : "0"},
              {"CONCEPTEUR", l.concepteur}});
}

}  // namespace

int16_t DureeDepuis(double debut) {
    const double d = std::round(HorlogeCourante().Monotone() - debut);
    if (d <= 0) return 0;
    return d >= 32767 ? 32767 : static_cast<int16_t>(d);
}

void LireIssueDuControle(FaxPlus* fax, IssueEnvoi& issue) {
    if (fax == nullptr || issue.texte != kTexteSucces) return;
    // The control keeps the figures of its last transmission; one that is
    // gone (the form was unloaded meanwhile) has none to give.
    EssayerEtape("vitesse de la transmission", [&] {
        issue.debit = DebitDepuisCode(fax->GetProperty(kDispidCodeVitesse).EnEntier());
    });
    EssayerEtape("pages de la transmission",
                 [&] { issue.pages = fax->GetProperty(kDispidPages).EnEntier(); });
}

void ApresEnregistrement(const LigneJob& l, const IssueEnvoi& issue, const std::string& repert,
                         const std::string& fichier_app, bool image_partagee) {
    SignalerResultat(l, issue);
    // A mailing job, whatever its outcome (an interrupted send included):
    // its picture goes and the application's count goes down, as the
    // application expects of every mailing fax. A single fax cut off keeps
    // its picture for a person to decide, with its Erreur row.
    if (l.mailing) {
        if (!image_partagee) SupprimerFichierFax(repert, l.fichier_pcx);
        DecompterNbFaxMailing(fichier_app);
        return;
    }
    if (issue.interrompue) return;
    if (issue.texte == kTexteSucces && !image_partagee) SupprimerFichierFax(repert, l.fichier_pcx);
}

}  // namespace vesko
