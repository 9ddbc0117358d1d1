#include "queue/resultat.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "device/transmission.h"
#include "etat/etat.h"
#include "settings/ini.h"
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
    // Only a plain name inside the data directory is ever deleted.
    if (!EstNomFichierSimple(fichier)) return;
    const std::string chemin = repert + fichier;
    if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) {
        IgnorerErreur("suppression de l'image " + chemin, std::strerror(errno));
    }
}

void DecompterMailing(const std::string& fichier_app) {
    // The count lives in the settings file of the client that queued the
    // job, which may not be the one of the moment.
    const std::string ancien = FichierApp;
    FichierApp = fichier_app;
    EssayerEtape("décompte de NbFax", [] {
        const double reste = ValeurNum(Valeur(LireIniApp("Mailing", "NbFax"))) - 1;
        EcrireIniApp("Mailing", "NbFax", Valeur(Borne16(reste)));
    });
    FichierApp = ancien;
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
    if (issue.interrompue) return;  // the picture stays for a person to decide
    const bool supprimer = l.mailing || issue.texte == kTexteSucces;
    if (supprimer && !image_partagee) SupprimerFichierFax(repert, l.fichier_pcx);
    if (l.mailing) DecompterMailing(fichier_app);
}

}  // namespace vesko
