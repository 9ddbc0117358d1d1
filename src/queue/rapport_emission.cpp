/*
 * Builds the list of label and value lines for one finished job's report and has the converter
 * draw them into a PDF. The data is gathered in stages: the queue is checked first, then the link
 * to the outcome leads to the log row, then the attempts and the kept fax file are looked up. Each
 * stage can end the work, by returning false or by raising, and the drawing comes last, so a
 * refusal in an earlier stage leaves the target path untouched. The log row supplies the outcome,
 * while the last attempt supplies the call's figures.
 */
#include "queue/rapport_emission.h"

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "device/codes_fax.h"
#include "device/image/convertisseur.h"
#include "queue/fax_envoye.h"
#include "queue/issue_job.h"
#include "queue/ligne_job.h"
#include "queue/tentative_job.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/texte.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

std::string Fax(int32_t id) { return "fax " + std::to_string(id); }

// Empty and null both become "", so the fallbacks further down need only test for an empty string.
std::string Texte(const Valeur& v) {
    if (v.EstVide() || v.EstNul()) return "";
    if (v.Genre() == GenreValeur::Date) return v.EnDate().TexteJma();
    return v.EnTexte();
}

// What the report says, in its order.
using Lignes = decltype(DemandeRapport::lignes);

}  // namespace

bool EcrireRapportEmission(dao::Database& base, const std::string& repert, int32_t id,
                           const std::string& chemin) {
    // Checked before the link, so a job waiting in the queue gets no report even if an earlier
    // outcome of it is still linked. Without a ListeFax table the check is skipped.
    if (auto file = OuvrirTableSiPresente(base, "ListeFax")) {
        file->SetIndex("IdFax");
        file->Seek("=", Valeur(id));
        const bool en_file = !file->NoMatch();
        file->Close();
        if (en_file) return false;
    }
    const auto lien = LireLienIssue(base, id);
    if (!lien)
        throw ErreurVesko(dao::kErrNoCurrentRecord,
                          "Le " + Fax(id) + " est inconnu (ni dans la file, ni dans les journaux)");
    auto rs = base.OpenRecordset(lien->table);
    // The link holds a row position, not a key: a failure to move there is taken to mean the row
    // is gone, and the engine's own error is replaced by that message.
    try {
        rs->SetBookmark(dao::Bookmark{lien->ligne});
    } catch (const ErreurVesko&) {
        throw ErreurVesko(dao::kErrRecordDeleted,
                          "La ligne de " + lien->table + " du " + Fax(id) +
                              " a été purgée : son rapport n'est plus gardé");
    }
    // The log tables are not read alike: for a mailing, number and attempts stay empty and the
    // date comes from the link; the duration is read from Journal only. What stays empty here is
    // filled in or left blank below.
    const bool mailing = EgauxSansCasse(lien->table, "ResultatMailing");
    const bool journal = EgauxSansCasse(lien->table, "Journal");
    const std::string resultat = Texte(rs->GetField("Resultat"));
    const std::string num_fax = mailing ? "" : Texte(rs->GetField("NumFax"));
    const std::string quand = mailing ? Texte(lien->quand) : Texte(rs->GetField("DateHeureEnv"));
    const std::string essais = mailing ? "" : Texte(rs->GetField("Tentative"));
    const std::string duree_journal = journal ? Texte(rs->GetField("Duree")) : "";
    rs->Close();

    const std::vector<TentativeJob> tentatives = LireTentatives(base, id);
    const std::string envoye = CheminFaxEnvoye(repert, id);
    bool jamais_garde = false;
    if (!tentatives.empty()) {
        // Not there: gone with its days ([Rapports] Conserver), or never
        // kept, its call cut before its end (the process stopped or was
        // killed during it; what went out is kept once the call is over).
        // The latter still has its report, its page said missing.
        jamais_garde =
            !fs::is_regular_file(envoye) && tentatives.back().resultat == kTexteEnvoiInterrompu;
        if (!fs::is_regular_file(envoye) && !jamais_garde)
            throw ErreurVesko(kErreurFichierIntrouvable,
                              "Ce qui est parti pour le " + Fax(id) +
                                  " n'est plus gardé ([Rapports] Conserver dans KEL.ini) : son "
                                  "rapport n'est plus gardé");
    }

    const IdentitePoste poste = LireIdentitePoste();
    Lignes lignes = {{"Émetteur", poste.nom_entete}, {"Identité", poste.identite}};
    if (!tentatives.empty()) {
        const TentativeJob& t = tentatives.back();
        lignes.push_back({"Numéro composé", t.numero_compose});
        lignes.push_back(
            {"Correspondant", t.correspondant.empty() ? "identité non reçue" : t.correspondant});
        lignes.push_back({"Date et heure", quand.empty() ? t.fin.TexteJma() : quand});
        // Journal's own duration wins; otherwise it is the attempt's end minus its start, so 100
        // to 163 gives "63 s".
        lignes.push_back({"Durée", (journal && !duree_journal.empty()
                                        ? duree_journal
                                        : std::to_string(t.fin.secondes - t.debut.secondes)) +
                                       " s"});
        // The plural starts at two: "1 envoyée sur 3", but "2 envoyées sur 3"; zero stays
        // singular.
        lignes.push_back({"Pages", std::to_string(t.pages_envoyees) + " envoyée" +
                                       (t.pages_envoyees > 1 ? "s" : "") + " sur " +
                                       std::to_string(t.pages)});
        // An unknown speed keeps its label with a blank value.
        lignes.push_back({"Vitesse", t.debit > 0 ? std::to_string(t.debit) + " bit/s" : ""});
        lignes.push_back({"ECM", t.ecm ? "oui" : "non"});
    } else {
        // Never dialled (a number or a picture refused before the call).
        lignes.push_back({"Numéro composé", num_fax.empty() ? "" : PrefixePoste() + num_fax});
        lignes.push_back({"Correspondant", "pas d'appel"});
        lignes.push_back({"Date et heure", quand});
    }
    lignes.push_back({"Résultat", resultat});
    // The log row's count comes first; when it is empty, as for a mailing, the recorded attempts
    // are counted.
    lignes.push_back({"Tentatives", essais.empty() ? std::to_string(tentatives.size()) : essais});
    lignes.push_back({"Poste", lien->poste});
    if (jamais_garde)
        lignes.push_back({"Première page", "pas gardée : l'appel s'est arrêté avant sa fin"});

    DemandeRapport demande;
    demande.id_fax = id;
    demande.lignes = std::move(lignes);
    // The converter reads the first page; a kept file that does not read
    // (damaged since, or a device that keeps no picture) still leaves the
    // report its figures, the page said unreadable.
    if (!tentatives.empty() && !jamais_garde) demande.fax_envoye = envoye;
    DessinerRapport(demande, chemin);
    return true;
}

}  // namespace vesko
