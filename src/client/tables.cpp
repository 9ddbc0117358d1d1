// vesko-client lister: a table as aligned columns, newest first, reading only
// the rows it shows (the date index of the table is walked from its newest
// end), laid out for the terminal's width: what a person looks for first
// whole, empty columns left out, the rest where it fits.
#include "client/tables.h"

#include <algorithm>
#include <iostream>
#include <optional>
#include <sstream>

#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/ouverture.h"
#include "database/records.h"
#include "queue/issue_job.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/texte.h"

namespace vesko::client {
namespace {

// The header of the column holding a log row's own number, apart from its
// job's.
constexpr const char* kEnteteLigne = "Ligne";

std::string EnTexte(const Valeur& v) {
    switch (v.Genre()) {
        case GenreValeur::Vide:
        case GenreValeur::Nul:
            return "";
        case GenreValeur::Date:
            return v.EnDate().TexteIso();
        case GenreValeur::Booleen:
            return v.EnBooleen() ? "oui" : "non";
        default: {
            std::string t = v.EnTexte();
            // One row, one line: control characters are shown as '?'.
            for (char& c : t)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            return t;
        }
    }
}

// The index that orders a table by date, newest first; none for
// ResultatMailing, which has no date.
const char* IndexDate(const std::string& table) {
    if (EgauxSansCasse(table, "Journal")) return "DateHeureEnv";
    if (EgauxSansCasse(table, "Erreur") || EgauxSansCasse(table, "ListeFax")) return "Date";
    return nullptr;
}

// Shrinks the widest of `largeurs` until they fit `largeur` with their
// separators (3 characters per column at least).
void Ajuster(std::vector<size_t>& largeurs, size_t largeur) {
    if (largeur == 0 || largeurs.empty()) return;
    auto total = [&] {
        size_t t = 3 * (largeurs.size() - 1);
        for (size_t l : largeurs) t += l;
        return t;
    };
    while (total() > largeur) {
        auto it = std::max_element(largeurs.begin(), largeurs.end());
        if (*it <= 3) break;
        --*it;
    }
}

// The columns of a table in the order a person reads them: first those always
// shown (the job, the number, the date, the result), then the others by use;
// a column not named here comes after them, in the table's order.
struct Disposition {
    const char* table;
    std::vector<const char*> toujours, ensuite;
};
const Disposition& DispositionDe(const std::string& table) {
    static const Disposition dispositions[] = {
        {"ListeFax",
         {"IdFax", "NumFax", "DateHeureEnv"},
         {"NomTiers", "TitreFax", "EnCours", "Concepteur", "FichierPCX", "Mailing", "IdTiers",
          "DateHeureCreat"}},
        {"Journal",
         {"IdFax", "NumFax", "DateHeureEnv", "Resultat"},
         {"Page", "NomTiers", "TitreFax", "Tentative", "Debit", "Duree", "Concepteur", "IdTiers",
          "DateHeureCreat", kEnteteLigne}},
        {"Erreur",
         {"IdFax", "NumFax", "DateHeureEnv", "Resultat"},
         {"Tentative", "NomTiers", "TitreFax", "FichierPCX", "Concepteur", "IdTiers", "EnCours",
          "DateHeureCreat", kEnteteLigne}},
        {"ResultatMailing",
         {"IdFax", "IdTiers", "Resultat"},
         {"NomTiers", "TitreFax", "Utilisateur"}},
    };
    for (const auto& d : dispositions)
        if (EgauxSansCasse(d.table, table)) return d;
    static const Disposition aucune{"", {}, {}};
    return aucune;
}

// What is shown of a table: its columns (indices in the rows), in order,
// each with its width, and the columns that had something to show but no room.
struct Colonnes {
    std::vector<size_t> montrees, largeurs;
    std::vector<std::string> omises;
};

// Lays out `lignes` (the headers first) in `largeur` characters (0: no
// limit). The columns always shown come first, whole while they fit, cut
// (the widest first) only when they alone do not; a column empty in every row
// is left out; then each other column is shown whole where it fits, or named
// among those left out.
Colonnes Disposer(const std::string& table, const std::vector<std::vector<std::string>>& lignes,
                  size_t largeur) {
    const std::vector<std::string>& entetes = lignes[0];
    const Disposition& d = DispositionDe(table);
    std::vector<size_t> ordre;
    size_t nombre_toujours = 0;
    auto placer = [&](const std::string& nom) {
        for (size_t i = 0; i < entetes.size(); ++i) {
            if (!EgauxSansCasse(entetes[i], nom)) continue;
            if (std::find(ordre.begin(), ordre.end(), i) == ordre.end()) ordre.push_back(i);
            return true;
        }
        return false;
    };
    for (const char* nom : d.toujours) nombre_toujours += placer(nom) ? 1 : 0;
    for (const char* nom : d.ensuite) placer(nom);
    for (const auto& nom : entetes) placer(nom);

    auto largeur_naturelle = [&](size_t i) {
        size_t l = 0;
        for (const auto& ligne : lignes) l = std::max(l, LongueurUtf8(ligne[i]));
        return l;
    };
    auto vide = [&](size_t i) {
        for (size_t r = 1; r < lignes.size(); ++r)
            if (!lignes[r][i].empty()) return false;
        return true;
    };

    Colonnes c;
    for (size_t k = 0; k < nombre_toujours; ++k) {
        c.montrees.push_back(ordre[k]);
        c.largeurs.push_back(largeur_naturelle(ordre[k]));
    }
    Ajuster(c.largeurs, largeur);
    size_t pris = 0;
    for (size_t l : c.largeurs) pris += l + 3;
    for (size_t k = nombre_toujours; k < ordre.size(); ++k) {
        const size_t i = ordre[k];
        if (vide(i)) continue;
        const size_t l = largeur_naturelle(i);
        if (largeur == 0 || pris + l <= largeur) {
            c.montrees.push_back(i);
            c.largeurs.push_back(l);
            pris += l + 3;
        } else {
            c.omises.push_back(entetes[i]);
        }
    }
    return c;
}

}  // namespace

int CompterJobs(const std::string& repert) {
    auto base = OuvrirBaseClient(repert, false);
    auto rs = base->OpenRecordset("ListeFax");
    int n = 0;
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) ++n;
    rs->Close();
    base->Close();
    return n;
}

void AfficherTables(std::ostream& sortie, const std::string& repert,
                    const std::vector<std::string>& tables, const FiltreListe& filtre) {
    // One opening for every table: on PostgreSQL it is a connection.
    auto base = OuvrirBaseClient(repert, false);
    const std::vector<dao::TableDef> defs = base->TableDefs();
    for (const auto& table : tables) AfficherTable(sortie, *base, defs, table, filtre);
    base->Close();
}

void AfficherTable(std::ostream& sortie, dao::Database& base_ouverte,
                   const std::vector<dao::TableDef>& defs, const std::string& table,
                   const FiltreListe& filtre) {
    dao::Database* base = &base_ouverte;
    std::vector<std::string> noms;
    for (const auto& def : defs) {
        if (!EgauxSansCasse(def.Name, table)) continue;
        for (const auto& f : def.Fields) noms.push_back(f.Name);
    }
    if (noms.empty()) throw ErreurVesko(dao::kErrTableNotFound, "Table introuvable : " + table);

    // Every row is shown by its job's IdFax, the number every command takes.
    // A Journal or Erreur row numbers itself too: that number is shown apart,
    // as the row's ("Ligne"), never as the job's.
    const bool propre_numero =
        (EgauxSansCasse(table, "Journal") || EgauxSansCasse(table, "Erreur")) &&
        std::any_of(noms.begin(), noms.end(),
                    [](const std::string& n) { return EgauxSansCasse(n, "IdFax"); });
    const bool mailing = EgauxSansCasse(table, "ResultatMailing");
    std::vector<std::string> entetes = noms;
    if (propre_numero) entetes.push_back(kEnteteLigne);
    if (mailing) entetes.insert(entetes.begin(), "IdFax");
    std::optional<JobsDesLignes> jobs;
    if (propre_numero) jobs.emplace(*base, table);
    auto job_texte = [](int32_t id) { return id > 0 ? std::to_string(id) : std::string(); };

    std::vector<std::vector<std::string>> lignes{entetes};
    // `id_job`: the job's IdFax when known already (through its link); 0:
    // looked up by the row's own number.
    auto ajouter = [&](dao::Recordset& rs, int32_t id_job = 0) {
        std::vector<std::string> l;
        if (mailing) l.push_back(job_texte(id_job));
        Valeur propre;
        if (propre_numero) {
            propre = rs.GetField("IdFax");
            if (id_job == 0 && propre.Genre() != GenreValeur::Vide &&
                propre.Genre() != GenreValeur::Nul)
                id_job = jobs->IdFax(propre.EnLong());
        }
        for (const auto& n : noms)
            l.push_back(propre_numero && EgauxSansCasse(n, "IdFax") ? job_texte(id_job)
                                                                    : EnTexte(rs.GetField(n)));
        if (propre_numero) l.push_back(EnTexte(propre));
        lignes.push_back(std::move(l));
    };
    auto rs = base->OpenRecordset(table);
    const char* index = IndexDate(table);
    bool plus = false;            // rows left out by the limit
    bool ordre_ecriture = false;  // shown oldest first
    if (filtre.id != 0) {
        // One job: the queue's own row, or the log row its outcome left.
        if (EgauxSansCasse(table, "ListeFax")) {
            rs->SetIndex("IdFax");
            rs->Seek("=", Valeur(static_cast<int32_t>(filtre.id)));
            if (!rs->NoMatch()) ajouter(*rs);
        } else if (auto lien = LireLienIssue(*base, filtre.id);
                   lien && EgauxSansCasse(lien->table, table)) {
            try {
                rs->SetBookmark(dao::Bookmark{lien->ligne});
                ajouter(*rs, lien->id_fax);
            } catch (const ErreurVesko&) {
                // The log row was purged since: nothing to show.
            }
        }
    } else if (index != nullptr) {
        rs->SetIndex(index);
        // The descending date index from its newest end; rows without a date
        // come last.
        rs->Seek(">=", Valeur(DateHeure::DepuisElements(9999, 12, 31, 23, 59, 59)));
        for (bool fin = rs->NoMatch(); !fin; rs->MoveNext(), fin = rs->Eof()) {
            const Valeur quand = rs->GetField("DateHeureEnv");
            if (filtre.depuis &&
                (quand.Genre() != GenreValeur::Date || quand.EnDate() < *filtre.depuis))
                break;
            if (static_cast<int>(lignes.size()) > filtre.limite) {
                plus = true;
                break;
            }
            ajouter(*rs);
        }
    } else {
        // ResultatMailing has no date of its own: its latest rows are found
        // through the links the outcomes left (vesko_issue).
        const auto liens = DerniersLiens(*base, table, filtre.limite + 1, filtre.depuis);
        if (liens.empty() && !filtre.depuis) {
            // Rows written before the links existed: the first ones, in the
            // order they were written.
            for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
                if (static_cast<int>(lignes.size()) > filtre.limite) {
                    plus = true;
                    break;
                }
                ajouter(*rs);
            }
            ordre_ecriture = true;
        }
        for (const auto& lien : liens) {
            if (static_cast<int>(lignes.size()) > filtre.limite) {
                plus = true;
                break;
            }
            try {
                rs->SetBookmark(dao::Bookmark{lien.ligne});
                ajouter(*rs, lien.id_fax);
            } catch (const ErreurVesko&) {
                // Purged since.
            }
        }
    }
    rs->Close();

    const Colonnes colonnes = Disposer(table, lignes, static_cast<size_t>(filtre.largeur));
    const std::vector<size_t>& montrees = colonnes.montrees;
    const std::vector<size_t>& largeurs = colonnes.largeurs;

    auto ecrire = [&](std::string ligne) {
        // Columns already at their narrowest: the columns that do not fit go.
        if (filtre.largeur > 0 && LongueurUtf8(ligne) > static_cast<size_t>(filtre.largeur))
            ligne = DebutUtf8(ligne, static_cast<size_t>(filtre.largeur));
        while (!ligne.empty() && ligne.back() == ' ') ligne.pop_back();
        sortie << ligne << '\n';
    };
    ecrire(table + " (" + std::to_string(lignes.size() - 1) + " ligne" +
           (lignes.size() == 2 ? "" : "s") +
           (ordre_ecriture ? (plus ? ", les premières écrites" : "")
                           : (plus ? ", les plus récentes" : "")) +
           ")");
    for (size_t r = 0; r < lignes.size(); ++r) {
        std::ostringstream out;
        for (size_t k = 0; k < montrees.size(); ++k) {
            std::string cellule = lignes[r][montrees[k]];
            if (LongueurUtf8(cellule) > largeurs[k])
                cellule = DebutUtf8(cellule, largeurs[k] - 1) + "…";
            out << (k ? " | " : "") << cellule
                << std::string(largeurs[k] - LongueurUtf8(cellule), ' ');
        }
        ecrire(out.str());
        if (r == 0) {
            std::ostringstream tirets;
            for (size_t k = 0; k < montrees.size(); ++k)
                tirets << (k ? "-+-" : "") << std::string(largeurs[k], '-');
            ecrire(tirets.str());
        }
    }
    if (!colonnes.omises.empty()) {
        std::string omises;
        for (const auto& n : colonnes.omises) omises += (omises.empty() ? "" : ", ") + n;
        ecrire("(colonnes omises faute de place : " + omises + ")");
    }
    sortie << '\n';
}

}  // namespace vesko::client
