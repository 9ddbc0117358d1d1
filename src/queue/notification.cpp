#include "queue/notification.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "database/schema.h"
#include "device/codes_fax.h"
#include "queue/detenteur.h"
#include "queue/fax_envoye.h"
#include "queue/rapport_emission.h"
#include "settings/ini.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/fichier_temporaire.h"
#include "util/horloge.h"
#include "util/lancement.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr int kTailleResultat = 255;
constexpr int kTailleCorrespondant = 64;

// What this process knows of the rows it owes, by database and row: those
// whose program runs, and those whose program ended but whose row could not
// be removed yet (the database closed meanwhile).
struct Suivi {
    std::set<std::string> en_cours;
    std::set<std::string> finies;
    AnnonceIssue annonce;
};
Suivi& SuiviProcessus() {
    static Suivi s;
    return s;
}

std::string Cle(const dao::Database& base, int32_t numero) {
    return base.Name() + "|" + std::to_string(numero);
}

// This process as the rows store it.
Detenteur Moi() {
    Detenteur moi = DetenteurCourant();
    moi.poste = PosteStocke(moi.poste);
    return moi;
}

dao::TableDef DefinitionNotifications() {
    dao::TableDef def;
    def.Name = kTableNotifications;
    const struct {
        const char* nom;
        int type;
        int taille;
    } champs[] = {
        {"Numero", dao::dbLong, 4},
        {"IdFax", dao::dbLong, 4},
        {"TableJournal", dao::dbText, 20},
        {"Resultat", dao::dbText, kTailleResultat},
        {"NumFax", dao::dbText, static_cast<int>(TailleChamp("ListeFax", "NumFax"))},
        {"Page", dao::dbInteger, 2},
        {"Correspondant", dao::dbText, kTailleCorrespondant},
        {"Poste", dao::dbText, kTaillePoste},
        {"Pid", dao::dbLong, 4},
        {"Demarrage", dao::dbText, 40},
        {"Bail", dao::dbDate, 8},
    };
    for (const auto& c : champs) {
        dao::Field f = def.CreateField(c.nom, c.type, c.taille);
        if (c.type == dao::dbText) f.AllowZeroLength = true;
        // Its own number: an IdFax may come back (a job put back in the
        // queue), its earlier notification still owed.
        if (std::string_view(c.nom) == "Numero")
            f.Attributes = dao::dbFixedField + dao::dbAutoIncrField;
        def.Fields.Append(f);
    }
    dao::Index cle = def.CreateIndex("Numero");
    cle.Primary = cle.Unique = true;
    cle.Fields.Append(cle.CreateField("Numero"));
    def.Indexes.Append(cle);
    return def;
}

struct Due {
    int32_t numero = 0;
    Detenteur detenteur;
    Valeur bail;
    Notification n;
};

Due LireDue(dao::Recordset& rs) {
    Due d;
    d.numero = ValeurChamp(rs, "Numero").EnLong();
    d.detenteur.poste = ValeurChamp(rs, "Poste").EnTexte();
    d.detenteur.pid = ValeurChamp(rs, "Pid").EnLong();
    d.detenteur.demarrage = ValeurChamp(rs, "Demarrage").EnTexte();
    d.bail = rs.GetField("Bail");
    d.n.id_fax = ValeurChamp(rs, "IdFax").EnLong();
    d.n.table = ValeurChamp(rs, "TableJournal").EnTexte();
    d.n.resultat = ValeurChamp(rs, "Resultat").EnTexte();
    d.n.numero = ValeurChamp(rs, "NumFax").EnTexte();
    d.n.pages = ValeurChamp(rs, "Page").EnEntier();
    d.n.correspondant = ValeurChamp(rs, "Correspondant").EnTexte();
    return d;
}

// The time leases are written and compared with: the database's shared
// clock where it has one, this machine's otherwise.
DateHeure HeureDesBaux(dao::Database& base) {
    const std::optional<DateHeure> commune = base.HeureCommune();
    return commune ? *commune : HorlogeCourante().Maintenant();
}

void PoserDetenteur(dao::Recordset& rs, const Detenteur& d, const DateHeure& heure_des_baux) {
    rs.SetField("Poste", Valeur(d.poste));
    rs.SetField("Pid", Valeur(d.pid));
    rs.SetField("Demarrage", Valeur(d.demarrage));
    rs.SetField("Bail", FinDuBail(heure_des_baux));
}

std::shared_ptr<dao::Recordset> SurLigne(dao::Database& base, int32_t numero) {
    auto rs = base.OpenRecordset(kTableNotifications);
    rs->SetIndex("Numero");
    rs->Seek("=", Valeur(numero));
    return rs;
}

// Takes row `numero` over from `ancien`, gone: whether it is ours now.
bool Reprendre(dao::Database& base, int32_t numero, const Detenteur& ancien) {
    try {
        dao::GardeTransaction transaction(base);
        auto rs = SurLigne(base, numero);
        if (rs->NoMatch()) return false;
        const Due d = LireDue(*rs);
        if (d.detenteur != ancien) return false;  // taken over by someone else first
        rs->Edit();
        PoserDetenteur(*rs, Moi(), HeureDesBaux(base));
        rs->Update();
        transaction.Valider();
        return true;
    } catch (const ErreurVesko& e) {
        SignalerPanne(
            Priorite::Avertissement, std::string("reprise d'une notification : ") + e.what(),
            "notification " + std::to_string(numero) + " non reprise pour l'instant : " + e.what());
        return false;
    }
}

// Removes row `numero` once its program ended; false when it cannot be now.
bool Supprimer(dao::Database& base, int32_t numero) {
    if (!base.IsOpen()) return false;
    try {
        auto rs = SurLigne(base, numero);
        if (!rs->NoMatch()) rs->Delete();
        rs->Close();
        return true;
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Avertissement,
                      std::string("suppression d'une notification faite : ") + e.what(),
                      "notification " + std::to_string(numero) +
                          " faite, non retirée pour l'instant : " + e.what());
        return false;
    }
}

// The transmission report of job `id_fax`'s outcome, written for the program
// beside the fax file kept for the job; its path, or empty when it cannot be
// written (said once for that reason).
std::string RapportPourProgramme(dao::Database& base, const std::string& repert, int32_t id_fax) {
    const std::string id = std::to_string(id_fax);
    std::string provisoire;
    std::string raison;
    // A reason that names the job (its row purged, what went out no longer
    // kept) comes back for every job alike: said once by its number.
    std::string cle;
    try {
        if (!FichierTemp(provisoire, repert)) {
            raison = std::string("fichier temporaire non créé : ") + std::strerror(errno);
        } else if (!EcrireRapportEmission(base, repert, id_fax, provisoire)) {
            // Put back in the queue (relancer) before its notification ran.
            raison = "le fax est de nouveau dans la file";
        } else if (ConserverRapportEnvoye(repert, id_fax, provisoire)) {
            return CheminRapportEnvoye(repert, id_fax);
        } else {
            raison = "non rangé dans " + std::string(kDossierEnvoyes);
        }
    } catch (const ErreurVesko& e) {
        raison = e.what();
        cle = std::to_string(e.Numero());
    } catch (const std::exception& e) {
        raison = e.what();
    }
    if (!provisoire.empty() && ::unlink(provisoire.c_str()) != 0 && errno != ENOENT)
        IgnorerErreur("suppression de " + provisoire, std::strerror(errno));
    SignalerPanne(Priorite::Avertissement,
                  "rapport pour la notification : " + (cle.empty() ? raison : cle),
                  "fax " + id + " : rapport non écrit pour la notification, VESKO_RAPPORT vide : " +
                      TexteExterieur(raison),
                  {{"IDFAX", id}});
    return "";
}

void Lancer(const std::shared_ptr<dao::Database>& base, const std::string& repert, const Due& d,
            const ReglagesNotification& reglages) {
    const std::string cle = Cle(*base, d.numero);
    const std::string id = std::to_string(d.n.id_fax);
    std::vector<std::pair<std::string, std::string>> variables = {
        {"VESKO_IDFAX", id},
        {"VESKO_TABLE", d.n.table},
        {"VESKO_RESULTAT", d.n.resultat},
        {"VESKO_NUMERO", d.n.numero},
        {"VESKO_PAGES", std::to_string(d.n.pages)},
        {"VESKO_CORRESPONDANT", d.n.correspondant},
    };
    if (reglages.rapport)
        variables.emplace_back("VESKO_RAPPORT", RapportPourProgramme(*base, repert, d.n.id_fax));
    std::string erreur;
    SuiviProcessus().en_cours.insert(cle);
    const int32_t numero = d.numero;
    const pid_t pid = LancerProgramme(
        reglages.commande, variables, reglages.delai_s * 1000,
        [base, numero, cle, id, reglages](const FinProgramme& fin) {
            SuiviProcessus().en_cours.erase(cle);
            if (!fin.Reussi()) {
                // A program that fails fails for every outcome: said once.
                SignalerPanne(
                    Priorite::Avertissement,
                    "notification : " + reglages.commande + " : " + fin.Texte(reglages.delai_s),
                    "fax " + id + " : la notification " + TexteExterieur(reglages.commande) +
                        " a échoué (" + fin.Texte(reglages.delai_s) + ")",
                    {{"IDFAX", id}});
            }
            // Done, well or not: it is not run again, but by a server that
            // stops before the row is gone.
            if (!Supprimer(*base, numero)) SuiviProcessus().finies.insert(cle);
        },
        erreur);
    if (pid != 0) return;
    SuiviProcessus().en_cours.erase(cle);
    // The row stays: a later pass tries again.
    SignalerPanne(Priorite::Erreur, "notification : lancement : " + erreur,
                  "fax " + id + " : notification " + TexteExterieur(reglages.commande) +
                      " non lancée pour l'instant : " + erreur,
                  {{"IDFAX", id}});
}

}  // namespace

Notification NotificationDeLIssue(const LigneJob& ligne, const IssueEnvoi& issue) {
    Notification n;
    n.id_fax = ligne.id_fax;
    n.table = TableDuJournal(ligne, issue);
    n.resultat = issue.texte;
    n.numero = ligne.num_fax;
    n.pages = issue.pages < 0 ? 0 : issue.pages;
    n.correspondant = issue.correspondant;
    return n;
}

bool NotificationsActives() { return !LireReglagesNotification().commande.empty(); }

void CreerTableNotificationsSiAbsente(dao::Database& base) {
    if (auto rs = OuvrirTableSiPresente(base, kTableNotifications)) {
        rs->Close();
        return;
    }
    try {
        base.AppendTableDef(DefinitionNotifications());
        base.RefreshTableDefs();
    } catch (const ErreurVesko& e) {
        // Made by another workstation in the meantime.
        if (e.Numero() != dao::kErrTableExists) throw;
    }
}

void EcrireNotificationDue(dao::Recordset& rs, const Notification& n,
                           const DateHeure& heure_des_baux) {
    rs.AddNew();
    rs.SetField("IdFax", Valeur(n.id_fax));
    rs.SetField("TableJournal", Valeur(n.table));
    rs.SetField("Resultat", Valeur(DebutUtf8(n.resultat, kTailleResultat)));
    rs.SetField("NumFax", Valeur(DebutUtf8(n.numero, TailleChamp("ListeFax", "NumFax"))));
    rs.SetField("Page", Valeur(static_cast<int16_t>(n.pages)));
    rs.SetField("Correspondant", Valeur(DebutUtf8(n.correspondant, kTailleCorrespondant)));
    PoserDetenteur(rs, Moi(), heure_des_baux);
    rs.Update();
}

void LancerNotificationsDues(const std::shared_ptr<dao::Database>& base,
                             const std::string& repert) {
    if (!base || !base->IsOpen()) return;
    const ReglagesNotification reglages = LireReglagesNotification();
    // Without a program that may run here, the rows wait for a workstation
    // whose may (or for this one, mended): nothing owed is dropped.
    if (reglages.commande.empty()) return;
    const std::string refus = RaisonRefusProgramme(reglages.commande);
    if (!refus.empty()) {
        SignalerPanne(Priorite::Erreur, "notification refusée : " + reglages.commande + refus,
                      "[Notification] Commande=" + TexteExterieur(reglages.commande) +
                          " refusée : " + refus + " ; les notifications attendent",
                      {{"KELINI", CheminKelIni()}});
        return;
    }
    std::vector<Due> dues;
    DateHeure heure_des_baux;
    try {
        auto rs = OuvrirTableSiPresente(*base, kTableNotifications);
        if (!rs) return;
        for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) dues.push_back(LireDue(*rs));
        rs->Close();
        heure_des_baux = HeureDesBaux(*base);
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Avertissement,
                      std::string("lecture des notifications dues : ") + e.what(),
                      std::string("notifications dues illisibles pour l'instant : ") + e.what());
        return;
    }
    Suivi& suivi = SuiviProcessus();
    const Detenteur moi = Moi();
    for (const Due& d : dues) {
        const std::string cle = Cle(*base, d.numero);
        if (d.detenteur == moi) {
            if (suivi.en_cours.count(cle) != 0) continue;
            if (suivi.finies.count(cle) != 0) {
                if (Supprimer(*base, d.numero)) suivi.finies.erase(cle);
                continue;
            }
        } else if (!DetenteurDisparu(d.detenteur, d.bail, heure_des_baux) ||
                   !Reprendre(*base, d.numero, d.detenteur)) {
            continue;
        }
        Lancer(base, repert, d, reglages);
    }
}

bool NotificationDue(dao::Database& base, int32_t id_fax) {
    auto rs = OuvrirTableSiPresente(base, kTableNotifications);
    if (!rs) return false;
    // Rows go once their program has ended: the table holds few.
    bool due = false;
    for (rs->MoveFirst(); !rs->Eof() && !due; rs->MoveNext())
        due = ValeurChamp(*rs, "IdFax").EnLong() == id_fax;
    rs->Close();
    return due;
}

size_t NotificationsEnCours() { return SuiviProcessus().en_cours.size(); }

void DefinirAnnonceIssue(AnnonceIssue annonce) { SuiviProcessus().annonce = std::move(annonce); }

void AnnoncerIssue(const Notification& n) {
    if (SuiviProcessus().annonce) SuiviProcessus().annonce(n.id_fax, n.table, n.resultat);
}

}  // namespace vesko
