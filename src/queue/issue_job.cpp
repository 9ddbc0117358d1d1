#include "queue/issue_job.h"

#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "queue/detenteur.h"
#include "queue/table_cachee.h"
#include "util/erreur.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

// The index that finds a log row's job: on the row named, the same number
// in each log table at most once (invariant 3), so a look-up reads at most
// one entry per log table.
constexpr const char* kIndexLigne = "Ligne";

dao::Index IndexLigne(const dao::TableDef& def) {
    dao::Index ligne = def.CreateIndex(kIndexLigne);
    ligne.Fields.Append(ligne.CreateField("Ligne"));
    return ligne;
}

dao::TableDef DefinitionIssues() {
    dao::TableDef def =
        DefinitionTableCachee(kTableIssues, {
                                                {"IdFax", dao::dbLong, 4},
                                                {"TableJournal", dao::dbText, 20},
                                                {"Ligne", dao::dbText, 20},
                                                {"DateHeure", dao::dbDate, 8},
                                                {"Poste", dao::dbText, kTaillePoste},
                                            });
    dao::Index date = def.CreateIndex("DateHeure");
    dao::Field champ = date.CreateField("DateHeure");
    champ.Attributes = dao::dbDescending;
    date.Fields.Append(champ);
    def.Indexes.Append(date);
    def.Indexes.Append(IndexLigne(def));
    return def;
}

LienIssue LireLien(dao::Recordset& rs) {
    LienIssue l;
    l.id_fax = ValeurChamp(rs, "IdFax").EnLong();
    l.table = ValeurChamp(rs, "TableJournal").EnTexte();
    // Kept as text: a bookmark is 64 bits, wider than the engine's Long.
    l.ligne = std::stoll("0" + ValeurChamp(rs, "Ligne").EnTexte());
    const Valeur quand = rs.GetField("DateHeure");
    if (quand.Genre() == GenreValeur::Date) l.quand = quand;
    l.poste = ValeurChamp(rs, "Poste").EnTexte();
    return l;
}

// Whether `base`'s vesko_issue has the index kIndexLigne.
bool IndexLignePresent(dao::Database& base) {
    for (const dao::TableDef& def : base.TableDefs()) {
        if (!EgauxSansCasse(def.Name, kTableIssues)) continue;
        for (const dao::Index& ix : def.Indexes)
            if (EgauxSansCasse(ix.Name, kIndexLigne)) return true;
    }
    return false;
}

}  // namespace

void CreerTableIssuesSiAbsente(dao::Database& base) {
    CreerTableCacheeSiAbsente(base, kTableIssues, DefinitionIssues);
    // A table made by an earlier version lacks the index of the rows.
    if (IndexLignePresent(base)) return;
    try {
        base.AppendIndex(kTableIssues, IndexLigne(DefinitionIssues()));
    } catch (const ErreurVesko& e) {
        // Added by another workstation in the meantime.
        if (e.Numero() != dao::kErrIndexExists) throw;
        base.RefreshTableDefs();
    }
}

void EcrireLienIssue(dao::Recordset& rs, const LienIssue& lien) {
    rs.Seek("=", Valeur(lien.id_fax));
    if (!rs.NoMatch()) rs.Delete();
    rs.AddNew();
    rs.SetField("IdFax", Valeur(lien.id_fax));
    rs.SetField("TableJournal", Valeur(lien.table));
    rs.SetField("Ligne", Valeur(std::to_string(lien.ligne)));
    rs.SetField("DateHeure", lien.quand.EstVide() ? Valeur::Nulle() : lien.quand);
    rs.SetField("Poste", Valeur(PosteStocke(lien.poste)));
    rs.Update();
}

std::optional<LienIssue> LireLienIssue(dao::Database& base, int32_t id_fax) {
    auto rs = OuvrirTableSiPresente(base, kTableIssues);
    if (rs == nullptr) return std::nullopt;
    rs->SetIndex("IdFax");
    rs->Seek("=", Valeur(id_fax));
    if (rs->NoMatch()) return std::nullopt;
    LienIssue l = LireLien(*rs);
    rs->Close();
    return l;
}

bool SupprimerLienIssue(dao::Recordset& rs, int32_t id_fax) {
    rs.Seek("=", Valeur(id_fax));
    if (rs.NoMatch()) return false;
    rs.Delete();
    return true;
}

std::vector<LienIssue> DerniersLiens(dao::Database& base, const std::string& table, int nombre,
                                     const std::optional<DateHeure>& depuis) {
    std::vector<LienIssue> liens;
    auto rs = OuvrirTableSiPresente(base, kTableIssues);
    if (rs == nullptr || nombre <= 0) return liens;
    rs->SetIndex("DateHeure");
    rs->Seek(">=", Valeur(DateHeure::DepuisElements(9999, 12, 31, 23, 59, 59)));
    for (bool fin = rs->NoMatch(); !fin; rs->MoveNext(), fin = rs->Eof()) {
        LienIssue l = LireLien(*rs);
        if (depuis && (l.quand.Genre() != GenreValeur::Date || l.quand.EnDate() < *depuis)) break;
        if (!EgauxSansCasse(l.table, table)) continue;
        liens.push_back(std::move(l));
        if (static_cast<int>(liens.size()) >= nombre) break;
    }
    rs->Close();
    return liens;
}

JobsDesLignes::JobsDesLignes(dao::Database& base, std::string table) : table_(std::move(table)) {
    if (OuvrirTableSiPresente(base, kTableIssues) == nullptr) return;
    // Made here when the server has not run since the table gained it.
    if (!EssayerEtape("index des lignes de " + std::string(kTableIssues),
                      [&] { CreerTableIssuesSiAbsente(base); }))
        return;
    curseur_ = OuvrirTableSiPresente(base, kTableIssues);
    if (curseur_ != nullptr) curseur_->SetIndex(kIndexLigne);
}

int32_t JobsDesLignes::IdFax(int64_t ligne) {
    if (curseur_ == nullptr) return 0;
    const std::string cle = std::to_string(ligne);
    curseur_->Seek("=", Valeur(cle));
    for (bool fin = curseur_->NoMatch(); !fin; curseur_->MoveNext(), fin = curseur_->Eof()) {
        const LienIssue l = LireLien(*curseur_);
        if (l.ligne != ligne) break;
        if (EgauxSansCasse(l.table, table_)) return l.id_fax;
    }
    return 0;
}

}  // namespace vesko
