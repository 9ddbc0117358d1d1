#include "client/suivi.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "client/sorties.h"
#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/ouverture.h"
#include "database/records.h"
#include "device/t30/capacites.h"
#include "device/transmission.h"
#include "queue/fax_envoye.h"
#include "queue/issue_job.h"
#include "queue/notification.h"
#include "queue/reclamation.h"
#include "queue/relance.h"
#include "queue/tentative_job.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/lancement.h"
#include "util/nom_fichier.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko::client {
namespace {

namespace fs = std::filesystem;

// Rows deleted per transaction by purger, so that a server waiting for the
// database never waits long.
constexpr int kLot = 1000;

std::string Texte(const Valeur& v) {
    if (v.EstVide() || v.EstNul()) return "";
    if (v.Genre() == GenreValeur::Date) return v.EnDate().TexteIso();
    return v.EnTexte();
}

std::string Fax(int id) { return "fax " + std::to_string(id); }

// A cursor on `table` standing on the row of `id` in index `index`; nullptr
// when there is none (or no such table).
std::shared_ptr<dao::Recordset> Chercher(dao::Database& base, const char* table, const char* index,
                                         int id) {
    std::shared_ptr<dao::Recordset> rs = OuvrirTableSiPresente(base, table);
    if (!rs) return nullptr;
    rs->SetLockEdits(false);
    rs->SetIndex(index);
    rs->Seek("=", Valeur(static_cast<int32_t>(id)));
    if (rs->NoMatch()) return nullptr;
    return rs;
}

// Who holds job `id`, in words ("poste P, processus N, en ligne"); empty when
// no claim row says it.
std::string QuiLeTient(dao::Database& base, int id) {
    auto rs = Chercher(base, kTableReclamations, "IdFax", id);
    if (rs == nullptr) return "";
    const std::string etape = Texte(rs->GetField("Etape"));
    std::string stade = etape == "ligne"      ? "le fax a peut-être atteint la ligne"
                        : etape == "resultat" ? "résultat connu, pas encore écrit"
                                              : "réclamé, pas encore composé";
    return "poste " + Texte(rs->GetField("Poste")) + ", processus " + Texte(rs->GetField("Pid")) +
           ", " + stade;
}

// The picture `fichier` of `repert` deleted, unless a queued job names it.
void SupprimerImageSiLibre(std::ostream& out, const std::string& repert, dao::Database& base,
                           const std::string& fichier) {
    if (fichier.empty() || fichier.front() == '/') return;
    // One look-up, as the server makes it, never a walk of the queue.
    if (base.ContientTexte("ListeFax", "FichierPCX", fichier)) {
        out << "image " << fichier << " gardée : un autre fax de la file la nomme\n";
        return;
    }
    // As the server does: only a file inside the data directory, reached
    // without links (a subfolder is fine).
    const std::string chemin = (fs::path(repert) / fichier).string();
    const int e = SupprimerSousRepertoire(AvecSeparateurFinal(repert), fichier);
    if (e != 0 && e != ENOENT && e != EINVAL && e != ELOOP)
        out << "image " << chemin << " non supprimée : " << std::strerror(e) << "\n";
}

// What each attempt of job `id` that reached the line did, one line each.
void DireTentatives(std::ostream& out, dao::Database& base, int id) {
    for (const TentativeJob& t : LireTentatives(base, id)) {
        out << "  essai " << t.numero << " le " << t.debut.TexteIso() << " ("
            << (t.fin.secondes - t.debut.secondes) << " s) : " << t.resultat;
        out << " ; correspondant " << (t.correspondant.empty() ? "inconnu" : t.correspondant);
        out << " ; " << t.pages_envoyees << " page" << (t.pages_envoyees > 1 ? "s" : "") << " sur "
            << t.pages;
        if (t.debit > 0) out << " ; " << t.debit << " bit/s";
        out << " ; " << (t.ecm ? "ECM" : "sans ECM");
        if (!t.compression.empty()) out << " ; " << t.compression;
        if (t.statut_t30 >= 0) out << " ; T.30 " << t.statut_t30 << " " << t.resultat_t30;
        // What the attempt asked for, and what error correction cost.
        if (t.debit_demande > 0)
            out << " ; demandé " << t30::Palier(t.palier).nom << " " << t.debit_demande << " bit/s";
        if (!t.media.empty()) out << " ; " << t.media;
        if (!t.ecm_demande) out << " ; ECM non proposé";
        if (t.descente) out << " ; repli après l'échec de l'essai précédent";
        if (t.trames_reemises > 0) out << " ; " << t.trames_reemises << " trames ECM réémises";
        out << " ; " << t.peripherique << " port " << t.port << " ; poste " << t.poste << "\n";
    }
}

// Whether the job's notification is still owed, and what holds it up when
// this workstation's program may not run: a notification refused is said
// in the server's journal only, where the person following the job does not
// look.
void DireNotification(std::ostream& out, dao::Database& base, int id) {
    if (!NotificationDue(base, id)) return;
    out << "  notification due, pas encore faite";
    const std::string commande = LireReglagesNotification().commande;
    if (commande.empty()) {
        out << " (pas de [Notification] Commande sur ce poste)\n";
        return;
    }
    const std::string refus = RaisonRefusProgramme(commande);
    if (refus.empty())
        out << "\n";
    else
        out << " : [Notification] Commande=" << TexteExterieur(commande)
            << " refusée sur ce poste : " << refus << "\n";
}

// One look at job `id`: its state on `out`, the exit status it means.
int Regarder(std::ostream& out, const std::string& repert, int id) {
    auto base = OuvrirBaseClient(repert, false);
    if (auto job = Chercher(*base, "ListeFax", "IdFax", id)) {
        const std::string numero = Texte(job->GetField("NumFax"));
        const Valeur quand = job->GetField("DateHeureEnv");
        // Read as the queue reads it: a job without a planned time goes at
        // once, one whose planned time is no date never goes.
        std::optional<DateHeure> prevu;
        bool illisible = false;
        if (!quand.EstNul() && !quand.EstVide()) {
            try {
                prevu = quand.EnDate();
            } catch (const ErreurVesko&) {
                illisible = true;
            }
        }
        // Put back after a failed attempt, its retry waiting ([Relances]).
        std::optional<Relance> relance;
        if (auto rs = Chercher(*base, kTableRelances, "IdFax", id)) relance = LireRelance(*rs, id);
        const DateHeure maintenant = HorlogeCourante().Maintenant();
        if (Texte(job->GetField("EnCours")) == "O") {
            const std::string qui = QuiLeTient(*base, id);
            out << Fax(id) << " vers " << numero << " : en cours d'envoi ("
                << (qui.empty() ? "poste inconnu" : qui) << ")\n";
        } else if (!illisible && relance && maintenant < relance->pas_avant &&
                   (!prevu || *prevu < relance->pas_avant)) {
            out << Fax(id) << " vers " << numero << " : en file, prochain essai le "
                << relance->pas_avant.TexteIso() << "\n";
        } else if (illisible) {
            out << Fax(id) << " vers " << numero
                << " : en file, jamais envoyé : DateHeureEnv n'est pas une date (« "
                << TexteExterieur(Texte(quand)) << " »)\n";
        } else if (!prevu || *prevu <= HorlogeCourante().Maintenant()) {
            out << Fax(id) << " vers " << numero << " : en file, à envoyer dès que possible"
                << (prevu ? " (prévu le " + prevu->TexteIso() + ")" : "") << "\n";
        } else {
            out << Fax(id) << " vers " << numero << " : en file, prévu le " << prevu->TexteIso()
                << "\n";
        }
        if (relance)
            out << "  tentatives déjà faites " << relance->tentatives
                << ", la dernière : " << relance->resultat << " (poste " << relance->poste << ")\n";
        DireTentatives(out, *base, id);
        base->Close();
        return kSortieEnAttente;
    }
    const auto lien = LireLienIssue(*base, id);
    if (!lien) {
        base->Close();
        out << Fax(id) << " : inconnu (ni dans la file, ni dans les journaux)\n";
        return kSortieEchec;
    }
    auto rs = base->OpenRecordset(lien->table);
    bool present = true;
    try {
        rs->SetBookmark(dao::Bookmark{lien->ligne});
    } catch (const ErreurVesko&) {
        present = false;
    }
    const bool journal = EgauxSansCasse(lien->table, "Journal");
    const bool mailing = EgauxSansCasse(lien->table, "ResultatMailing");
    if (!present) {
        out << Fax(id) << " : résultat écrit dans " << lien->table << " le " << Texte(lien->quand)
            << " par le poste " << lien->poste << ", ligne purgée depuis\n";
        DireTentatives(out, *base, id);
        DireNotification(out, *base, id);
        base->Close();
        return journal ? kSortieSucces : kSortieEchec;
    }
    const std::string resultat = Texte(rs->GetField("Resultat"));
    const bool envoye = journal || (mailing && resultat == kTexteSucces);
    if (mailing) {
        out << Fax(id) << " (mailing, tiers " << Texte(rs->GetField("IdTiers"))
            << ") : " << (envoye ? "envoyé" : "échec") << " le " << Texte(lien->quand) << " : "
            << resultat << " (poste " << lien->poste << ")\n";
    } else {
        out << Fax(id) << " vers " << Texte(rs->GetField("NumFax")) << " : "
            << (envoye ? "envoyé" : "échec") << " le " << Texte(rs->GetField("DateHeureEnv"))
            << " : " << resultat << "\n";
        out << "  tentatives " << Texte(rs->GetField("Tentative"));
        if (journal) {
            out << ", pages " << Texte(rs->GetField("Page")) << ", débit "
                << Texte(rs->GetField("Debit")) << " bit/s, durée " << Texte(rs->GetField("Duree"))
                << " s";
        } else {
            out << ", image " << Texte(rs->GetField("FichierPCX"));
        }
        out << ", poste " << lien->poste << ", ligne " << lien->ligne << " de " << lien->table
            << "\n";
    }
    rs->Close();
    DireTentatives(out, *base, id);
    DireNotification(out, *base, id);
    base->Close();
    return envoye ? kSortieSucces : kSortieEchec;
}

// The job `id` of ListeFax, in a transaction, refused when a workstation
// holds it.
std::shared_ptr<dao::Recordset> JobLibre(dao::Database& base, int id) {
    auto job = Chercher(base, "ListeFax", "IdFax", id);
    if (job == nullptr)
        throw ErreurVesko(dao::kErrNoCurrentRecord,
                          "Le " + Fax(id) + " n'est pas dans la file (vesko-client suivre --id " +
                              std::to_string(id) + " dit où il est)");
    const std::string qui = QuiLeTient(base, id);
    if (Texte(job->GetField("EnCours")) == "O" || !qui.empty())
        throw ErreurVesko(dao::kErrLockedByOther, "Le " + Fax(id) + " est en cours d'envoi (" +
                                                      (qui.empty() ? "poste inconnu" : qui) +
                                                      ") : rien n'est changé");
    return job;
}

}  // namespace

int Suivre(std::ostream& out, const std::string& repert, int id, const OptionsSuivi& o) {
    const auto debut = std::chrono::steady_clock::now();
    std::string precedent;
    for (;;) {
        std::ostringstream etat;
        int statut = kSortieEchec;
        try {
            statut = Regarder(etat, repert, id);
        } catch (const ErreurVesko& e) {
            // While waiting, a database busy for a moment is looked at again.
            if (!o.attendre) throw;
            statut = kSortieEnAttente;
            etat << Fax(id) << " : base occupée (" << e.Description() << ")\n";
        }
        if (etat.str() != precedent) out << etat.str() << std::flush;
        precedent = etat.str();
        if (statut != kSortieEnAttente || !o.attendre) return statut;
        if (o.delai_s > 0 &&
            std::chrono::steady_clock::now() - debut >= std::chrono::seconds(o.delai_s)) {
            out << Fax(id) << " : délai de " << o.delai_s << " s dépassé, toujours en attente\n";
            return kSortieEnAttente;
        }
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

void Annuler(std::ostream& out, const std::string& repert, int id) {
    auto base = OuvrirBaseClient(repert, false);
    std::string fichier;
    {
        dao::GardeTransaction transaction(*base);
        auto job = JobLibre(*base, id);
        fichier = Texte(job->GetField("FichierPCX"));
        job->Delete();
        job->Close();
        // A retry it waited for goes with it.
        if (auto relance = Chercher(*base, kTableRelances, "IdFax", id)) relance->Delete();
        transaction.Valider();
    }
    out << Fax(id) << " annulé\n";
    SupprimerImageSiLibre(out, repert, *base, fichier);
    base->Close();
}

void Reporter(std::ostream& out, const std::string& repert, int id, const DateHeure& quand) {
    auto base = OuvrirBaseClient(repert, false);
    {
        dao::GardeTransaction transaction(*base);
        auto job = JobLibre(*base, id);
        job->Edit();
        job->SetField("DateHeureEnv", Valeur(quand));
        job->Update();
        job->Close();
        transaction.Valider();
    }
    base->Close();
    out << Fax(id) << " reporté au " << quand.TexteIso() << "\n";
}

void Relancer(std::ostream& out, const std::string& repert, int id,
              const std::optional<DateHeure>& quand) {
    auto base = OuvrirBaseClient(repert, true);
    CreerTableIssuesSiAbsente(*base);
    const auto lien = LireLienIssue(*base, id);
    if (Chercher(*base, "ListeFax", "IdFax", id) != nullptr)
        throw ErreurVesko(dao::kErrDuplicateKey, "Le " + Fax(id) + " est déjà dans la file");
    if (!lien || !EgauxSansCasse(lien->table, "Erreur"))
        throw ErreurVesko(dao::kErrNoCurrentRecord,
                          "Le " + Fax(id) + " n'a pas de résultat dans Erreur : rien à relancer" +
                              (lien ? " (son résultat est dans " + lien->table + ")" : ""));
    {
        dao::GardeTransaction transaction(*base);
        auto erreur = base->OpenRecordset("Erreur");
        erreur->SetLockEdits(false);
        try {
            erreur->SetBookmark(dao::Bookmark{lien->ligne});
        } catch (const ErreurVesko&) {
            throw ErreurVesko(dao::kErrRecordDeleted, "La ligne d'Erreur du " + Fax(id) +
                                                          " a été purgée : rien à relancer");
        }
        const std::string fichier = Texte(erreur->GetField("FichierPCX"));
        const fs::path image = fs::path(repert) / fichier;
        if (EtatImage(AvecSeparateurFinal(repert), fichier) != 0)
            throw ErreurVesko(kErreurFichierIntrouvable,
                              "L'image du " + Fax(id) + " n'est plus là : " + image.string());
        auto job = base->OpenRecordset("ListeFax");
        job->AddNew();
        // The job keeps its number: scripts go on following it by that number.
        job->SetField("IdFax", Valeur(static_cast<int32_t>(id)));
        for (const char* champ : {"NumFax", "DateHeureCreat", "Concepteur", "FichierPCX", "IdTiers",
                                  "NomTiers", "TitreFax"}) {
            job->SetField(champ, erreur->GetField(champ));
        }
        job->SetField("DateHeureEnv", Valeur(quand ? *quand : HorlogeCourante().Maintenant()));
        job->SetField("EnCours", Valeur("N"));
        job->SetField("Mailing", Valeur(false));
        job->Update();
        erreur->Delete();
        auto liens = base->OpenRecordset(kTableIssues);
        liens->SetIndex("IdFax");
        SupprimerLienIssue(*liens, id);
        transaction.Valider();
    }
    base->Close();
    out << Fax(id) << " remis dans la file"
        << (quand ? " pour le " + quand->TexteIso() : std::string(", à envoyer dès que possible"))
        << "\n";
}

void Purger(std::ostream& out, const std::string& repert, const OptionsPurge& o) {
    const bool tout = !o.journal && !o.erreur && !o.mailing;
    auto base = OuvrirBaseClient(repert, false);
    std::vector<std::string> images;  // of purged Erreur rows

    // Journal and Erreur are walked on their date index from `avant` down.
    struct Cible {
        const char* table;
        const char* index;
        bool choisie;
    };
    for (const Cible& c : {Cible{"Journal", "DateHeureEnv", tout || o.journal},
                           Cible{"Erreur", "Date", tout || o.erreur}}) {
        if (!c.choisie) continue;
        long total = 0;
        for (bool reste = true; reste;) {
            dao::GardeTransaction transaction(*base);
            auto rs = base->OpenRecordset(c.table);
            rs->SetIndex(c.index);
            rs->Seek(">", Valeur(o.avant));
            int n = 0;
            while (!rs->NoMatch() && !rs->Eof() && n < kLot) {
                const Valeur quand = rs->GetField("DateHeureEnv");
                // Rows without a date come last in the index: they are kept.
                if (quand.Genre() != GenreValeur::Date) break;
                if (std::string_view(c.table) == "Erreur")
                    images.push_back(Texte(rs->GetField("FichierPCX")));
                rs->Delete();
                rs->MoveNext();
                ++n;
            }
            rs->Close();
            transaction.Valider();
            total += n;
            reste = n == kLot;
        }
        out << c.table << " : " << total << " ligne" << (total > 1 ? "s" : "") << " antérieure"
            << (total > 1 ? "s" : "") << " au " << o.avant.TexteIso() << " supprimée"
            << (total > 1 ? "s" : "") << "\n";
    }

    // The links of the rows purged go too; ResultatMailing rows go with theirs.
    try {
        base->OpenRecordset(kTableIssues)->Close();
    } catch (const ErreurVesko& e) {
        if (e.Numero() != dao::kErrTableNotFound) throw;
        for (const auto& f : images) SupprimerImageSiLibre(out, repert, *base, f);
        base->Close();
        return;
    }
    long mailing = 0;
    std::vector<int32_t> jobs;  // whose links went: their kept fax files go too
    for (bool reste = true; reste;) {
        dao::GardeTransaction transaction(*base);
        auto liens = base->OpenRecordset(kTableIssues);
        // The attempts of each job go with its log row, in the same transaction.
        auto tentatives = OuvrirTableSiPresente(*base, kTableTentatives);
        if (tentatives) tentatives->SetIndex("IdFax");
        liens->SetIndex("DateHeure");
        liens->Seek(">", Valeur(o.avant));
        std::shared_ptr<dao::Recordset> lignes_mailing;
        int n = 0;
        while (!liens->NoMatch() && !liens->Eof() && n < kLot) {
            const Valeur quand = liens->GetField("DateHeure");
            if (quand.Genre() != GenreValeur::Date) break;
            const std::string table = Texte(liens->GetField("TableJournal"));
            const bool est_mailing = EgauxSansCasse(table, "ResultatMailing");
            const bool choisie = tout || (est_mailing && o.mailing) ||
                                 (EgauxSansCasse(table, "Journal") && o.journal) ||
                                 (EgauxSansCasse(table, "Erreur") && o.erreur);
            if (!choisie) {
                liens->MoveNext();
                continue;
            }
            if (est_mailing) {
                if (!lignes_mailing) lignes_mailing = base->OpenRecordset("ResultatMailing");
                try {
                    lignes_mailing->SetBookmark(
                        dao::Bookmark{std::stoll("0" + Texte(liens->GetField("Ligne")))});
                    lignes_mailing->Delete();
                    ++mailing;
                } catch (const ErreurVesko&) {
                    // Already gone.
                }
            }
            const int32_t id = ValeurChamp(*liens, "IdFax").EnLong();
            if (tentatives) SupprimerTentatives(*tentatives, id);
            jobs.push_back(id);
            liens->Delete();
            liens->MoveNext();
            ++n;
        }
        transaction.Valider();
        reste = n == kLot;
    }
    if (tout || o.mailing)
        out << "ResultatMailing : " << mailing << " ligne" << (mailing > 1 ? "s" : "")
            << " supprimée" << (mailing > 1 ? "s" : "") << "\n";
    size_t envoyes = 0;
    for (const int32_t id : jobs) envoyes += SupprimerFaxEnvoye(repert, id) ? 1 : 0;
    if (envoyes > 0)
        out << envoyes << " fax envoyé" << (envoyes > 1 ? "s" : "") << " conservé"
            << (envoyes > 1 ? "s" : "") << " supprimé" << (envoyes > 1 ? "s" : "") << "\n";
    for (const auto& f : images) SupprimerImageSiLibre(out, repert, *base, f);
    base->Close();
}

}  // namespace vesko::client
