#include "queue/memoire_numero.h"

#include <algorithm>
#include <string_view>

#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "device/t30/capacites.h"
#include "device/t30/compte_rendu.h"
#include "queue/resultat.h"
#include "util/erreur.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr const char* kChampNumero = "Numero";
constexpr const char* kChampDate = "DateHeure";
constexpr int kTailleNumero = 40;  // as vesko_tentative keeps the number dialled
constexpr int kTailleMedia = 10;

dao::TableDef DefinitionReussites() {
    dao::TableDef def;
    def.Name = kTableReussites;
    const struct {
        const char* nom;
        int type;
        int taille;
    } champs[] = {
        {kChampNumero, dao::dbText, kTailleNumero},
        {"Palier", dao::dbInteger, 2},
        {"ECM", dao::dbBoolean, 1},
        {"Media", dao::dbText, kTailleMedia},
        {kChampDate, dao::dbDate, 8},
    };
    for (const auto& c : champs) {
        dao::Field f = def.CreateField(c.nom, c.type, c.taille);
        if (c.type == dao::dbText) f.AllowZeroLength = true;
        def.Fields.Append(f);
    }
    dao::Index cle = def.CreateIndex(kChampNumero);
    cle.Primary = cle.Unique = true;
    cle.Fields.Append(cle.CreateField(kChampNumero));
    def.Indexes.Append(cle);
    // The week's rule removes the oldest rows first.
    dao::Index date = def.CreateIndex(kChampDate);
    date.Fields.Append(date.CreateField(kChampDate));
    def.Indexes.Append(date);
    return def;
}

void CreerTableReussitesSiAbsente(dao::Database& base) {
    if (auto rs = OuvrirTableSiPresente(base, kTableReussites)) {
        rs->Close();
        return;
    }
    try {
        base.AppendTableDef(DefinitionReussites());
        base.RefreshTableDefs();
    } catch (const ErreurVesko& e) {
        // Made by another workstation in the meantime.
        if (e.Numero() != dao::kErrTableExists) throw;
    }
}

MediaAppel MediaDeNom(std::string_view nom) {
    if (nom == "T.38") return MediaAppel::T38;
    if (nom == "G.711") return MediaAppel::G711;
    return MediaAppel::Defaut;
}

std::string NumeroStocke(const std::string& numero) {
    return DebutUtf8(numero, static_cast<size_t>(kTailleNumero));
}

bool Perime(const DateHeure& quand, const DateHeure& maintenant) {
    return quand.secondes + kSecondesMemoire <= maintenant.secondes;
}

}  // namespace

std::string NomMedia(MediaAppel media) {
    switch (media) {
        case MediaAppel::T38:
            return "T.38";
        case MediaAppel::G711:
            return "G.711";
        case MediaAppel::Defaut:
            break;
    }
    return "";
}

ModeAppel ModeDeTentative(const TentativeJob& t) {
    ModeAppel m;
    m.palier = std::clamp<int>(t.palier, 0, t30::kNombrePaliers - 1);
    m.ecm = t.ecm_demande;
    m.media = MediaDeNom(t.media);
    return m;
}

bool EchecDeLigne(const TentativeJob& t) {
    return t.resultat != kTexteSucces && t30::PhaseDEchec(t.statut_t30) != t30::PhaseEchec::Aucune;
}

ChoixMode ModeApresEchec(const TentativeJob& t) {
    ChoixMode c{ModeDeTentative(t), true};
    ModeAppel& m = c.mode;
    if (!t.media.empty()) {
        // A SIP call: the other medium, when there is one to try.
        if (m.media == MediaAppel::T38) {
            m.media = MediaAppel::G711;
        } else if (t.t38_offert) {
            m.media = MediaAppel::T38;
        } else {
            c.descente = false;
        }
        return c;
    }
    if (m.palier < t30::kNombrePaliers - 1) {
        ++m.palier;
    } else if (m.ecm) {
        m.ecm = false;
    } else {
        c.descente = false;
    }
    return c;
}

std::optional<ModeAppel> ModeRetenu(dao::Database& base, const std::string& numero,
                                    DateHeure maintenant) {
    auto rs = OuvrirTableSiPresente(base, kTableReussites);
    if (rs == nullptr) return std::nullopt;
    rs->SetIndex(kChampNumero);
    rs->Seek("=", Valeur(NumeroStocke(numero)));
    std::optional<ModeAppel> mode;
    if (!rs->NoMatch()) {
        const Valeur quand = rs->GetField(kChampDate);
        if (quand.Genre() != GenreValeur::Date || Perime(quand.EnDate(), maintenant)) {
            SupprimeEnreg(*rs);
        } else {
            ModeAppel m;
            m.palier =
                std::clamp<int>(ValeurChamp(*rs, "Palier").EnEntier(), 0, t30::kNombrePaliers - 1);
            const Valeur ecm = rs->GetField("ECM");
            m.ecm = ecm.EstNul() || ecm.EstVide() || ecm.EnBooleen();
            m.media = MediaDeNom(ValeurChamp(*rs, "Media").EnTexte());
            mode = m;
        }
    }
    rs->Close();
    return mode;
}

bool RetenirMode(dao::Database& base, const std::string& numero, const ModeAppel& mode,
                 DateHeure quand) {
    try {
        CreerTableReussitesSiAbsente(base);
        dao::GardeTransaction transaction(base);
        auto rs = base.OpenRecordset(kTableReussites);
        rs->SetIndex(kChampNumero);
        rs->Seek("=", Valeur(NumeroStocke(numero)));
        if (rs->NoMatch()) {
            rs->AddNew();
            rs->SetField(kChampNumero, Valeur(NumeroStocke(numero)));
        } else {
            rs->Edit();
        }
        rs->SetField("Palier", Valeur(static_cast<int16_t>(mode.palier)));
        rs->SetField("ECM", Valeur(mode.ecm));
        rs->SetField("Media", Valeur(NomMedia(mode.media)));
        rs->SetField(kChampDate, Valeur(quand));
        rs->Update();
        // Forgotten after a week: the oldest rows go, the newest is ours.
        rs->SetIndex(kChampDate);
        for (;;) {
            rs->MoveFirst();
            if (rs->Eof()) break;
            const Valeur date = rs->GetField(kChampDate);
            if (date.Genre() == GenreValeur::Date && !Perime(date.EnDate(), quand)) break;
            rs->Delete();
        }
        rs->Close();
        transaction.Valider();
        return true;
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Avertissement,
                      std::string("écriture de ce qui a réussi vers un numéro : ") + e.what(),
                      "numéro " + TexteExterieur(numero) + " : ce qui a réussi n'est pas retenu (" +
                          e.what() + ")",
                      {{"NUMERO", numero}});
        return false;
    }
}

ChoixMode ModePourAppel(dao::Database* base, const std::string& numero,
                        const TentativeJob* precedente, DateHeure maintenant) {
    if (precedente != nullptr && EchecDeLigne(*precedente)) return ModeApresEchec(*precedente);
    if (base != nullptr) {
        try {
            if (const std::optional<ModeAppel> retenu = ModeRetenu(*base, numero, maintenant))
                return {*retenu, false};
        } catch (const ErreurVesko& e) {
            IgnorerErreur("lecture de ce qui a réussi vers " + TexteExterieur(numero), e.what());
        }
    }
    return {};
}

}  // namespace vesko
