// One cycle of the send queue.
//
// The walk goes from the most recent due job backwards on the index "Date"
// of the cycle's cursor (RsListeFax) and sends each job of a served user
// that nobody holds and that waits for no retry (relance.h). Before the walk
// the cycle settles what earlier sends left: outcomes still waiting to be
// written (attente.h), the claims of processes that are gone
// (reclamation.h), the retries of jobs that left the queue, and the
// notifications owed (notification.h).
//
// Invariants the cycle keeps, checked in debug builds:
//   - the cursor it walks is the queue's cursor, RsListeFax; a nested call
//     that closes or replaces it ends the walk;
//   - on leaving, TraitementActif is false and IdFaxEnCours is 0, whatever
//     happened, so the next tick can start a cycle.
// A row that cannot be read is skipped for this cycle with one line, so one
// bad row never holds the jobs behind it. Planned times written in another
// form than the engine's are read as the instants they name, wherever their
// text sorts (EnvoyerDatesAutreForme).
#include "queue/traite_file.h"

#include <cassert>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "database/records.h"
#include "etat/etat.h"
#include "queue/attente.h"
#include "queue/detenteur.h"
#include "queue/envoi.h"
#include "queue/notification.h"
#include "queue/reclamation.h"
#include "queue/resultat.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

AnnonceEnvoi& Annonce() {
    static AnnonceEnvoi annonce;
    return annonce;
}

// A job may be re-examined after a claim that did not take effect; a bound
// keeps a record that keeps changing from holding the cycle.
constexpr int kReexamensMax = 3;

bool EstDu(const DateHeure& date_env, const DateHeure& maintenant) {
    return maintenant.secondes - date_env.secondes > 0;
}

bool EstEligible(dao::Recordset& rs, const std::string& liste_util) {
    const std::string concepteur = ValeurChamp(rs, "Concepteur").EnTexte();
    const std::string en_cours = ValeurChamp(rs, "EnCours").EnTexte();
    return UtilisateurServi(liste_util, concepteur) && en_cours != "O";
}

std::string IdentifiantDeLigne(dao::Recordset& rs) {
    try {
        return TexteExterieur(ValeurChamp(rs, "IdFax").EnTexte());
    } catch (const ErreurVesko&) {
        return "?";
    }
}

void SignalerLigneIllisible(dao::Recordset& rs, const ErreurVesko& e) {
    SignalerPanne(
        Priorite::Avertissement, std::string("ligne illisible : ") + e.what(),
        "fax " + IdentifiantDeLigne(rs) + " illisible, laissé pour ce cycle : " + e.what(),
        {{"IDFAX", IdentifiantDeLigne(rs)}});
}

// When the job the cursor stands on may go, against the clock as it is now.
enum class Echeance {
    Du,            // its planned time has passed, or it has none
    CetteSeconde,  // planned in the current second
    PlusTard,      // planned later
    Illisible      // its planned time does not read (said)
};

Echeance EcheanceJob(dao::Recordset& rs) {
    try {
        const Valeur date_env = ValeurChamp(rs, "DateHeureEnv");
        // A job without a planned time counts as due.
        if (date_env.EstVide() || date_env.EstNul()) return Echeance::Du;
        const DateHeure prevu = date_env.EnDate();
        const DateHeure maintenant = HorlogeCourante().Maintenant();
        if (EstDu(prevu, maintenant)) return Echeance::Du;
        return prevu == maintenant ? Echeance::CetteSeconde : Echeance::PlusTard;
    } catch (const ErreurVesko& e) {
        SignalerLigneIllisible(rs, e);
        return Echeance::Illisible;
    }
}

// A planned time that is not a date, the walk does not meet (it sorts above
// the present), is said once with its job, so that a job stuck for ever
// does not stay silent.
void SignalerDateIllisible(dao::Recordset& rs, const dao::DateStockee& date) {
    static std::set<std::string> signalees;  // data directory and record
    if (!signalees.insert(RepertApp + "|" + std::to_string(date.ligne.rowid)).second) return;
    std::string id = "?";
    EssayerEtape("lecture d'un fax à la date illisible", [&] {
        rs.SetBookmark(date.ligne);
        id = IdentifiantDeLigne(rs);
    });
    Signaler(Priorite::Avertissement,
             "fax " + id + " jamais envoyé : DateHeureEnv n'est pas une date (« " +
                 TexteExterieur(date.texte) + " »)",
             {{"IDFAX", id}});
}

// A job whose claim fails at every look (a value that never reads back as
// stored, such as a blob in a text field, makes the guarded update refuse
// it) is left; it is reported once, not at every cycle.
void SignalerLigneInstable(dao::Recordset& rs) {
    static std::set<std::string> signalees;
    const std::string id = IdentifiantDeLigne(rs);
    if (!signalees.insert(RepertApp + "|" + id).second) return;
    Signaler(Priorite::Avertissement,
             "fax " + id +
                 " jamais envoyé : sa ligne ne se relit pas comme elle est écrite (un champ "
                 "binaire ?), la réclamation échoue",
             {{"IDFAX", id}});
}

// What the walk does after a due job.
enum class Suite {
    Suivant,     // goes on to the next job
    Reexaminer,  // the claim did not take effect: the same job again
    Fin          // the cycle ends (queue released, cursor lost, file replaced)
};

// The due job the cursor stands on: claimed and sent when it is of a
// served user and nobody holds it.
Suite TraiterJob(const std::shared_ptr<dao::Recordset>& rs, const std::string& liste_util,
                 const FournisseurFax& fax, Reclamations& reclamations) {
    try {
        if (!EstEligible(*rs, liste_util)) return Suite::Suivant;
        IdFaxEnCours = ValeurChamp(*rs, "IdFax").EnLong();
    } catch (const ErreurVesko& e) {
        SignalerLigneIllisible(*rs, e);
        return Suite::Suivant;
    }
    // Put back after a failure, its retry not due yet (its DateHeureEnv
    // stays the application's).
    if (reclamations.AttendRelance(IdFaxEnCours)) {
        IdFaxEnCours = 0;
        return Suite::Suivant;
    }
    if (!reclamations.Base()->EstToujoursLeMemeFichier()) {
        // Deleted or replaced under the cycle (an application compacting
        // or restoring its database): the rest of this queue is nobody's
        // any more. The next tick opens the file that has the name now.
        Signaler(Priorite::Avertissement,
                 TexteExterieur(reclamations.Base()->Name()) +
                     " supprimé ou remplacé pendant le cycle : ses fax suivants ne sont pas "
                     "envoyés, le cycle suivant ouvre le nouveau fichier",
                 {{"BASE", reclamations.Base()->Name()}});
        IdFaxEnCours = 0;
        return Suite::Fin;
    }
    FinEnvoi fin = FinEnvoi::NonReclame;
    const int32_t id_fax = IdFaxEnCours;
    if (Annonce()) Annonce()(id_fax, true, false);
    try {
        fin = EnvoiJob(rs, fax, reclamations);
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Avertissement, std::string("envoi laissé : ") + e.what(),
                      "fax " + std::to_string(IdFaxEnCours) + " laissé pour ce cycle : " + e.what(),
                      {{"IDFAX", std::to_string(IdFaxEnCours)}});
    }
    IdFaxEnCours = 0;
    if (Annonce())
        Annonce()(id_fax, false, fin != FinEnvoi::NonReclame && fin != FinEnvoi::PrisAilleurs);
    if (PortFax.empty()) return Suite::Fin;
    if (fin == FinEnvoi::CurseurPerdu || fin == FinEnvoi::Interrompu || rs != RsListeFax ||
        !rs->IsOpen()) {
        return Suite::Fin;
    }
    return fin == FinEnvoi::NonReclame ? Suite::Reexaminer : Suite::Suivant;
}

// Planned times other programs wrote in a form of their own. The index
// "Date" orders the stored texts, and the walk below trusts that order: the
// engine's own form 'YYYY-MM-DD HH:MM:SS' sorts as the instants do. Other
// forms do not always: a 'T' for the blank sorts after every time of its
// day, an offset from UTC moves the instant hours away from where its text
// sorts. Such a row that sorts before the present is met by the walk, which
// goes past it while it is not due. One that sorts after the present, where
// the walk never looks, is found here, by one query: the index range after
// the present, keeping only the texts not in the engine's form (future jobs
// in that form cost the query an index entry each, not a row read). Each
// text is read here; only a due one costs a look at its row, and is sent.
// A text there that is no date is said once.
Suite EnvoyerDatesAutreForme(const std::shared_ptr<dao::Recordset>& rs,
                             const std::string& liste_util, const FournisseurFax& fax,
                             Reclamations& reclamations) {
    std::vector<dao::DateStockee> dates;
    EssayerEtape("recherche des dates écrites sous une autre forme", [&] {
        dates = rs->DatesAutreForme("DateHeureEnv", HorlogeCourante().Maintenant());
    });
    for (const dao::DateStockee& date : dates) {
        const std::optional<DateHeure> prevu = DateHeure::Lire(date.texte);
        if (!prevu) {
            SignalerDateIllisible(*rs, date);
            continue;
        }
        if (!EstDu(*prevu, HorlogeCourante().Maintenant())) continue;
        try {
            rs->SetBookmark(date.ligne);
        } catch (const ErreurVesko&) {
            continue;  // gone since the query: sent or cancelled meanwhile
        }
        if (EcheanceJob(*rs) != Echeance::Du) continue;  // changed since the query
        // A claim that did not take effect is left to the next cycle.
        if (TraiterJob(rs, liste_util, fax, reclamations) == Suite::Fin) return Suite::Fin;
    }
    return Suite::Suivant;
}

// The walk over the due jobs, from the most recent backwards on the index
// "Date" (latest planned time first): each job of a served user that nobody
// holds is claimed and sent. It ends at the end of the index, at a job of
// the current second, or when a send released the queue or lost the cursor.
// A job planned later that it meets is one written in another form than the
// engine's, which sorts before the instant it names: the walk goes past it.
void ParcourirFile(const std::string& liste_util, const FournisseurFax& fax,
                   Reclamations& reclamations) {
    const std::shared_ptr<dao::Recordset> rs = RsListeFax;
    if (!rs || !rs->IsOpen()) return;

    if (EnvoyerDatesAutreForme(rs, liste_util, fax, reclamations) == Suite::Fin) return;
    rs->Seek(">=", Valeur(HorlogeCourante().Maintenant().TexteJma()));
    if (rs->NoMatch()) return;

    int reexamens = 0;
    for (;;) {
        assert(rs == RsListeFax && "the walk is on the queue's own cursor");
        const Echeance echeance = EcheanceJob(*rs);
        if (echeance == Echeance::CetteSeconde) return;
        if (echeance == Echeance::Du) {
            const Suite suite = TraiterJob(rs, liste_util, fax, reclamations);
            if (suite == Suite::Fin) return;
            if (suite == Suite::Reexaminer && ++reexamens < kReexamensMax) continue;
            if (suite == Suite::Reexaminer) SignalerLigneInstable(*rs);
        }
        reexamens = 0;
        rs->MoveNext();
        if (rs->Eof()) return;
    }
}

// What earlier sends left: pending outcomes, then claims of vanished holders.
void ReglerLePasse(Reclamations& reclamations, const std::string& liste_util) {
    NettoyerTemporaires(RepertApp);
    ReglerEnAttente(reclamations, RepertApp, [&reclamations](const Reglement& r) {
        if (!r.remise)
            ApresEnregistrement(reclamations, r.detenteur, r.ligne, r.issue, r.repert,
                                r.fichier_app);
    });
    for (const auto& r : reclamations.Recuperer(liste_util)) {
        // Counted down in the file the job was claimed under, when the claim
        // says it (older claims do not).
        const std::string& fichier_app = r.fichier_app.empty() ? FichierApp : r.fichier_app;
        if (r.decompte_du) {
            const Ecriture fait = r.ligne.mailing
                                      ? SolderMailing(reclamations, r.detenteur, r.ligne.id_fax,
                                                      r.ligne.fichier_pcx, RepertApp, fichier_app)
                                      : SolderImage(reclamations, r.detenteur, r.ligne.id_fax,
                                                    r.ligne.fichier_pcx, RepertApp);
            if (fait == Ecriture::Faite && !(r.detenteur == DetenteurCourant()))
                Signaler(Priorite::Notice,
                         "fax " + std::to_string(r.ligne.id_fax) +
                             (r.ligne.mailing ? " : décompte du mailing repris au poste "
                                              : " : suppression de l'image reprise au poste ") +
                             r.detenteur.poste + " (processus " + std::to_string(r.detenteur.pid) +
                             " disparu)",
                         {{"IDFAX", std::to_string(r.ligne.id_fax)}, {"POSTE", r.detenteur.poste}});
        } else if (!r.issue.texte.empty()) {
            ApresEnregistrement(reclamations, r.detenteur, r.ligne, r.issue, RepertApp,
                                fichier_app);
        }
    }
    reclamations.NettoyerRelances();
    // Notifications owed by a process that stopped after its outcome's commit.
    LancerNotificationsDues(reclamations.Base(), RepertApp);
    reclamations.RenouvelerBaux();
}

}  // namespace

void DefinirAnnonceEnvoi(AnnonceEnvoi annonce) { Annonce() = std::move(annonce); }

int JobsDisponibles(int plafond) {
    if (plafond <= 0 || !BaseInitialisee || !BaseFax || !BaseFax->IsOpen() || !BaseFax->Joignable())
        return 0;
    int n = 0;
    EssayerEtape("décompte des fax dus", [&] {
        const std::string liste_util = UtilisateursPoste();
        if (liste_util.empty()) return;
        Reclamations reclamations(BaseFax);
        auto rs = BaseFax->OpenRecordset("ListeFax");
        rs->SetIndex("Date");
        rs->Seek(">=", Valeur(HorlogeCourante().Maintenant().TexteJma()));
        for (bool fin = rs->NoMatch(); !fin && n < plafond; rs->MoveNext(), fin = rs->Eof()) {
            const Echeance echeance = EcheanceJob(*rs);
            if (echeance == Echeance::CetteSeconde) break;
            if (echeance != Echeance::Du) continue;
            try {
                if (!EstEligible(*rs, liste_util)) continue;
                if (reclamations.AttendRelance(ValeurChamp(*rs, "IdFax").EnLong())) continue;
            } catch (const ErreurVesko&) {
                continue;  // the cycle that meets it says it
            }
            ++n;
        }
        rs->Close();
    });
    return n;
}

void TraiteFile(const FournisseurFax& fax) {
    if (TraitementActif) return;
    if (PortFax.empty()) {
        if (BaseInitialisee) SignalerPosteInutilisable();
        return;
    }
    if (!BaseInitialisee) return;
    TraitementActif = true;

    try {
        const std::string liste_util = RelireReglagesCycle();
        if (liste_util.empty())
            SignalerPosteInutilisable();
        else
            OublierPosteInutilisable();
        // A database server that stopped answering: the cycle waits for it
        // quietly (its silence was reported once) while it is reconnected.
        if (BaseFax && BaseFax->IsOpen() && BaseFax->Joignable()) {
            Reclamations reclamations(BaseFax);
            ReglerLePasse(reclamations, liste_util);
            ParcourirFile(liste_util, fax, reclamations);
        }
    } catch (const std::exception& e) {
        Signaler(Priorite::Erreur, std::string("cycle de la file interrompu : ") + e.what());
    }

    // Whatever happened, the next tick must be able to start a cycle.
    IdFaxEnCours = 0;
    TraitementActif = false;
    assert(!EnvoiEnCours() && "no send outlives its cycle");
}

}  // namespace vesko
