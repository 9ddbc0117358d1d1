#include "queue/tentative_job.h"

#include <algorithm>

#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "device/type_peripherique.h"
#include "queue/detenteur.h"
#include "util/erreur.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

// The fields and their sizes, the one place they are said.
struct DefChamp {
    const char* nom;
    int type;
    int taille;
};
constexpr DefChamp kChamps[] = {
    {"IdFax", dao::dbLong, 4},
    {"Tentative", dao::dbInteger, 2},
    {"Debut", dao::dbDate, 8},
    {"Fin", dao::dbDate, 8},
    {"Numero", dao::dbText, 40},
    {"Correspondant", dao::dbText, 20},
    {"PagesEnvoyees", dao::dbInteger, 2},
    {"Pages", dao::dbInteger, 2},
    {"Debit", dao::dbLong, 4},
    {"ECM", dao::dbBoolean, 1},
    {"Compression", dao::dbText, 10},
    {"StatutT30", dao::dbInteger, 2},
    {"ResultatT30", dao::dbText, 80},
    {"Resultat", dao::dbText, 50},
    {"Peripherique", dao::dbText, 20},
    {"Port", dao::dbText, 20},
    {"Poste", dao::dbText, kTaillePoste},
    // Added later: an older table gains them on first use.
    {"Palier", dao::dbInteger, 2},
    {"DebitDemande", dao::dbLong, 4},
    {"ECMDemande", dao::dbBoolean, 1},
    {"Media", dao::dbText, 10},
    {"T38Offert", dao::dbBoolean, 1},
    {"Descente", dao::dbBoolean, 1},
    {"TramesReemises", dao::dbLong, 4},
};
// The first of the fields added later.
constexpr std::string_view kPremierAjoute = "Palier";

size_t Taille(const char* champ) {
    for (const DefChamp& c : kChamps)
        if (std::string_view(c.nom) == champ) return static_cast<size_t>(c.taille);
    return 0;
}

dao::TableDef DefinitionTentatives() {
    dao::TableDef def;
    def.Name = kTableTentatives;
    for (const DefChamp& c : kChamps) {
        dao::Field f = def.CreateField(c.nom, c.type, c.taille);
        if (c.type == dao::dbText) f.AllowZeroLength = true;
        def.Fields.Append(f);
    }
    // Not unique: a job sent again under its IdFax adds attempts.
    dao::Index cle = def.CreateIndex("IdFax");
    cle.Fields.Append(cle.CreateField("IdFax"));
    def.Indexes.Append(cle);
    return def;
}

void PoserTexte(dao::Recordset& rs, const char* champ, const std::string& texte) {
    rs.SetField(champ, Valeur(DebutUtf8(texte, Taille(champ))));
}

// A field an older table may lack: Null then.
Valeur ChampSiPresent(dao::Recordset& rs, const char* champ) {
    try {
        return rs.GetField(champ);
    } catch (const ErreurVesko& e) {
        if (e.Numero() != dao::kErrItemNotFound) throw;
        return Valeur::Nulle();
    }
}

bool Booleen(const Valeur& v, bool defaut) {
    return v.EstNul() || v.EstVide() ? defaut : v.EnBooleen();
}

int32_t Nombre(const Valeur& v) { return v.EstNul() || v.EstVide() ? 0 : v.EnLong(); }

// A table made by an earlier version gains the fields added since.
void AjouterChampsManquants(dao::Database& base) {
    std::vector<std::string> presents;
    for (const auto& def : base.TableDefs()) {
        if (!EgauxSansCasse(def.Name, kTableTentatives)) continue;
        for (const auto& f : def.Fields) presents.push_back(f.Name);
    }
    bool ajoutes = false;
    for (const DefChamp& c : kChamps) {
        ajoutes |= std::string_view(c.nom) == kPremierAjoute;
        if (!ajoutes) continue;
        const bool present = std::any_of(presents.begin(), presents.end(),
                                         [&c](const auto& n) { return EgauxSansCasse(n, c.nom); });
        if (present) continue;
        try {
            base.AppendField(kTableTentatives,
                             dao::Field{c.nom, c.type, c.taille, c.type == dao::dbText, 0});
        } catch (const ErreurVesko& e) {
            // Added by another workstation in the meantime.
            if (e.Numero() != dao::kErrFieldTwice) throw;
            base.RefreshTableDefs();
        }
    }
}

TentativeJob LireTentative(dao::Recordset& rs) {
    TentativeJob t;
    t.id_fax = ValeurChamp(rs, "IdFax").EnLong();
    t.numero = ValeurChamp(rs, "Tentative").EnEntier();
    if (const Valeur d = rs.GetField("Debut"); d.Genre() == GenreValeur::Date) t.debut = d.EnDate();
    if (const Valeur f = rs.GetField("Fin"); f.Genre() == GenreValeur::Date) t.fin = f.EnDate();
    t.numero_compose = ValeurChamp(rs, "Numero").EnTexte();
    t.correspondant = ValeurChamp(rs, "Correspondant").EnTexte();
    t.pages_envoyees = ValeurChamp(rs, "PagesEnvoyees").EnEntier();
    t.pages = ValeurChamp(rs, "Pages").EnEntier();
    t.debit = ValeurChamp(rs, "Debit").EnLong();
    const Valeur ecm = rs.GetField("ECM");
    t.ecm = !ecm.EstNul() && !ecm.EstVide() && ecm.EnBooleen();
    t.compression = ValeurChamp(rs, "Compression").EnTexte();
    const Valeur statut = rs.GetField("StatutT30");
    t.statut_t30 = statut.EstNul() || statut.EstVide() ? int16_t{-1} : statut.EnEntier();
    t.resultat_t30 = ValeurChamp(rs, "ResultatT30").EnTexte();
    t.resultat = ValeurChamp(rs, "Resultat").EnTexte();
    t.peripherique = ValeurChamp(rs, "Peripherique").EnTexte();
    t.port = ValeurChamp(rs, "Port").EnTexte();
    t.poste = ValeurChamp(rs, "Poste").EnTexte();
    t.palier = static_cast<int16_t>(Nombre(ChampSiPresent(rs, "Palier")));
    t.debit_demande = Nombre(ChampSiPresent(rs, "DebitDemande"));
    t.ecm_demande = Booleen(ChampSiPresent(rs, "ECMDemande"), true);
    if (const Valeur m = ChampSiPresent(rs, "Media"); !m.EstNul() && !m.EstVide())
        t.media = m.EnTexte();
    t.t38_offert = Booleen(ChampSiPresent(rs, "T38Offert"), false);
    t.descente = Booleen(ChampSiPresent(rs, "Descente"), false);
    t.trames_reemises = Nombre(ChampSiPresent(rs, "TramesReemises"));
    return t;
}

}  // namespace

void CreerTableTentativesSiAbsente(dao::Database& base) {
    if (auto rs = OuvrirTableSiPresente(base, kTableTentatives)) {
        rs->Close();
        AjouterChampsManquants(base);
        return;
    }
    try {
        base.AppendTableDef(DefinitionTentatives());
        base.RefreshTableDefs();
    } catch (const ErreurVesko& e) {
        // Made by another workstation in the meantime.
        if (e.Numero() != dao::kErrTableExists) throw;
        AjouterChampsManquants(base);
    }
}

void EcrireTentative(dao::Recordset& rs, const TentativeJob& t) {
    rs.AddNew();
    rs.SetField("IdFax", Valeur(t.id_fax));
    rs.SetField("Tentative", Valeur(t.numero));
    rs.SetField("Debut", Valeur(t.debut));
    rs.SetField("Fin", Valeur(t.fin));
    PoserTexte(rs, "Numero", t.numero_compose);
    PoserTexte(rs, "Correspondant", t.correspondant);
    rs.SetField("PagesEnvoyees", Valeur(t.pages_envoyees));
    rs.SetField("Pages", Valeur(t.pages));
    rs.SetField("Debit", Valeur(t.debit));
    rs.SetField("ECM", Valeur(t.ecm));
    PoserTexte(rs, "Compression", t.compression);
    rs.SetField("StatutT30", t.statut_t30 < 0 ? Valeur::Nulle() : Valeur(t.statut_t30));
    PoserTexte(rs, "ResultatT30", t.resultat_t30);
    PoserTexte(rs, "Resultat", t.resultat);
    PoserTexte(rs, "Peripherique", t.peripherique);
    PoserTexte(rs, "Port", t.port);
    rs.SetField("Poste", Valeur(PosteStocke(t.poste)));
    rs.SetField("Palier", Valeur(t.palier));
    rs.SetField("DebitDemande", Valeur(t.debit_demande));
    rs.SetField("ECMDemande", Valeur(t.ecm_demande));
    PoserTexte(rs, "Media", t.media);
    rs.SetField("T38Offert", Valeur(t.t38_offert));
    rs.SetField("Descente", Valeur(t.descente));
    rs.SetField("TramesReemises", Valeur(t.trames_reemises));
    rs.Update();
}

bool EcrireTentativesSeules(dao::Database& base, int32_t id_fax,
                            const std::vector<TentativeJob>& tentatives) {
    if (tentatives.empty()) return true;
    try {
        CreerTableTentativesSiAbsente(base);
        dao::GardeTransaction transaction(base);
        auto rs = base.OpenRecordset(kTableTentatives);
        for (const TentativeJob& t : tentatives) EcrireTentative(*rs, t);
        rs->Close();
        transaction.Valider();
        return true;
    } catch (const ErreurVesko& e) {
        const std::string id = std::to_string(id_fax);
        SignalerPanne(Priorite::Avertissement, std::string("écriture des tentatives : ") + e.what(),
                      "fax " + id + " : tentative non écrite pour l'instant (" + e.what() +
                          "), elle le sera avec son résultat",
                      {{"IDFAX", id}});
        return false;
    }
}

std::vector<TentativeJob> LireTentatives(dao::Database& base, int32_t id_fax) {
    std::vector<TentativeJob> tentatives;
    auto rs = OuvrirTableSiPresente(base, kTableTentatives);
    if (rs == nullptr) return tentatives;
    rs->SetIndex("IdFax");
    rs->Seek("=", Valeur(id_fax));
    for (bool fin = rs->NoMatch(); !fin; rs->MoveNext(), fin = rs->Eof()) {
        if (ValeurChamp(*rs, "IdFax").EnLong() != id_fax) break;
        tentatives.push_back(LireTentative(*rs));
    }
    rs->Close();
    // A job sent again restarts its numbering: the order is the dials'.
    std::stable_sort(
        tentatives.begin(), tentatives.end(),
        [](const TentativeJob& a, const TentativeJob& b) { return a.debut < b.debut; });
    return tentatives;
}

int SupprimerTentatives(dao::Recordset& rs, int32_t id_fax) {
    int n = 0;
    for (;;) {
        rs.Seek("=", Valeur(id_fax));
        if (rs.NoMatch()) return n;
        rs.Delete();
        ++n;
    }
}

std::string NomGenrePeripherique(const std::string& valeur_port) {
    switch (TypePeripherique(valeur_port).genre) {
        case GenrePeripherique::Simulation:
            return "simulation";
        case GenrePeripherique::Loopback:
            return "loopback";
        case GenrePeripherique::Modem:
            return "modem";
        case GenrePeripherique::Sip:
            return "sip";
        case GenrePeripherique::Inconnu:
            break;
    }
    return "inconnu";
}

}  // namespace vesko
