#include <unistd.h>

#include <cmath>
#include <iostream>

#include "database/records.h"
#include "device/transmission.h"
#include "queue/envoi.h"
#include "etat/etat.h"
#include "settings/ini.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/nom_fichier.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

// A null date of the job reads as Empty; it is copied as a null date.
void CopierChamp(dao::Recordset& dest, const char* champ_dest, dao::Recordset& job,
                 const char* champ_job) {
    Valeur v = ValeurChamp(job, champ_job);
    dest.SetField(champ_dest, v.EstVide() ? Valeur::Nulle() : v);
}

void SupprimerFichierFax(const std::string& fichier) {
    // Only a plain name inside the data directory is ever deleted.
    if (!EstNomFichierSimple(fichier)) return;
    ::unlink((RepertApp + fichier).c_str());
}

int DebitDepuisCode(int code) {
    static const int debits[] = {2400, 4800, 7200, 9600, 12000, 14400};
    return code >= 0 && code <= 5 ? debits[code] : 0;
}

void EcrireDebitEtPages(dao::Recordset& journal, const ResultatJob& r) {
    if (!r.Fax) return;
    try {
        const int debit = DebitDepuisCode(r.Fax->GetProperty(kDispidCodeVitesse).EnEntier());
        if (debit != 0) journal.SetField("Debit", Valeur(int16_t(debit)));
    } catch (const ErreurVesko&) {
        // The control is gone (the form was unloaded meanwhile): no speed to report.
    }
    try {
        journal.SetField("Page", Valeur(r.Fax->GetProperty(kDispidPages).EnEntier()));
    } catch (const ErreurVesko&) {
    }
}

int16_t DureeDepuis(double debut) {
    const double d = std::round(HorlogeCourante().Monotone() - debut);
    if (d <= 0) return 0;
    return d >= 32767 ? 32767 : static_cast<int16_t>(d);
}

// Saves a filled log row. A row that is not stored must keep the job in the
// queue, or its outcome would be lost.
bool SauverLigne(dao::Recordset& ligne, const char* table, dao::Recordset& job) {
    bool stocke = false;
    std::string raison = "verrouillage";
    try {
        stocke = MajEnreg(ligne);
    } catch (const ErreurVesko& e) {
        raison = e.what();
    }
    if (!stocke) {
        try {
            ligne.CancelUpdate();
        } catch (const ErreurVesko&) {
        }
        std::cerr << "vesko: ligne de " << table << " non enregistrée pour le fax "
                  << ValeurChamp(job, "IdFax").EnTexte() << " (" << raison
                  << ") ; le fax reste dans la file" << std::endl;
    }
    return stocke;
}

void DecompterMailing() {
    const double reste = ValeurNum(Valeur(LireIniApp("Mailing", "NbFax"))) - 1;
    EcrireIniApp("Mailing", "NbFax", Valeur(Borne16(reste)));
}

// Below: one event per send outcome, for the journal.
void SignalerResultat(dao::Recordset& job, const ResultatJob& r);

}  // namespace

bool EnregistreResultat(dao::Recordset& job, const ResultatJob& r, dao::Recordset& journal,
                        dao::Recordset& erreur, dao::Recordset& mailing) {
    const std::string fichier = ValeurChamp(job, "FichierPCX").EnTexte();
    SignalerResultat(job, r);

    if (ValeurChamp(job, "Mailing").EnBooleen()) {
        mailing.AddNew();
        CopierChamp(mailing, "IDTiers", job, "IdTiers");
        CopierChamp(mailing, "Utilisateur", job, "Concepteur");
        CopierChamp(mailing, "NomTiers", job, "NomTiers");
        CopierChamp(mailing, "TitreFax", job, "TitreFax");
        mailing.SetField("Resultat", Valeur(r.TexteResultat));
        if (!SauverLigne(mailing, "ResultatMailing", job)) return false;
        SupprimerFichierFax(fichier);
        SupprimeEnreg(job);
        DecompterMailing();
        return true;
    }

    const DateHeure maintenant = HorlogeCourante().Maintenant();
    if (r.TexteResultat == kTexteSucces) {
        journal.AddNew();
        CopierChamp(journal, "NumFax", job, "NumFax");
        CopierChamp(journal, "DateHeureCreat", job, "DateHeureCreat");
        journal.SetField("DateHeureEnv", Valeur(maintenant));
        CopierChamp(journal, "Concepteur", job, "Concepteur");
        EcrireDebitEtPages(journal, r);
        journal.SetField("Tentative", Valeur(r.NbEssais));
        journal.SetField("Duree", Valeur(DureeDepuis(r.Debut)));
        journal.SetField("Resultat", Valeur(r.TexteResultat));
        CopierChamp(journal, "NomTiers", job, "NomTiers");
        CopierChamp(journal, "TitreFax", job, "TitreFax");
        CopierChamp(journal, "IDTiers", job, "IdTiers");
        if (!SauverLigne(journal, "Journal", job)) return false;
        SupprimerFichierFax(fichier);
        SupprimeEnreg(job);
        return true;
    }

    erreur.AddNew();
    CopierChamp(erreur, "NumFax", job, "NumFax");
    CopierChamp(erreur, "DateHeureCreat", job, "DateHeureCreat");
    erreur.SetField("DateHeureEnv", Valeur(maintenant));
    CopierChamp(erreur, "Concepteur", job, "Concepteur");
    erreur.SetField("Tentative", Valeur(r.NbEssais));
    erreur.SetField("Resultat", Valeur(r.TexteResultat));
    CopierChamp(erreur, "NomTiers", job, "NomTiers");
    CopierChamp(erreur, "TitreFax", job, "TitreFax");
    CopierChamp(erreur, "IDTiers", job, "IdTiers");
    CopierChamp(erreur, "FichierPCX", job, "FichierPCX");
    if (!SauverLigne(erreur, "Erreur", job)) return false;
    SupprimeEnreg(job);
    return true;
}

namespace {

// The outcome of one job's sends as an event: what an administrator reads in
// the journal. The number and the result text are business data the client
// already sees in the log tables; the picture file name is not given.
void SignalerResultat(dao::Recordset& job, const ResultatJob& r) {
    const bool envoye = r.TexteResultat == kTexteSucces;
    const std::string id = ValeurChamp(job, "IdFax").EnTexte();
    const std::string numero = ValeurChamp(job, "NumFax").EnTexte();
    int debit = 0;
    int pages = 0;
    if (r.Fax) {
        EssayerEtape("vitesse du fax " + id, [&] {
            debit = DebitDepuisCode(r.Fax->GetProperty(kDispidCodeVitesse).EnEntier());
        });
        EssayerEtape("pages du fax " + id,
                     [&] { pages = r.Fax->GetProperty(kDispidPages).EnEntier(); });
    }
    const int duree = DureeDepuis(r.Debut);
    std::string message = "fax " + id + " vers " + numero + " : " + r.TexteResultat + " (" +
                          std::to_string(r.NbEssais) + " essai" + (r.NbEssais > 1 ? "s" : "");
    if (envoye) {
        message += ", " + std::to_string(pages) + " page" + (pages > 1 ? "s" : "") + ", " +
                   std::to_string(debit) + " bit/s, " + std::to_string(duree) + " s";
    }
    message += ")";
    Signaler(envoye ? Priorite::Info : Priorite::Avertissement, message,
             {{"IDFAX", id},
              {"NUMFAX", numero},
              {"RESULTAT", r.TexteResultat},
              {"ENVOYE", envoye ? "1" : "0"},
              {"TENTATIVES", std::to_string(r.NbEssais)},
              {"PAGES", std::to_string(pages)},
              {"DEBIT", std::to_string(debit)},
              {"DUREE", std::to_string(duree)},
              {"MAILING", ValeurChamp(job, "Mailing").EnBooleen() ? "1" : "0"},
              {"CONCEPTEUR", ValeurChamp(job, "Concepteur").EnTexte()}});
}

}  // namespace

}  // namespace vesko
