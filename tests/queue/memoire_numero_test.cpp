// After a failure, try what works: the step-down from a failed attempt, the
// queue asking it of the next dial, and what got through to a number kept
// for a week in vesko_reussite, on both engines.
#include "queue/memoire_numero.h"

#include <gtest/gtest.h>
#include <spandsp.h>

#include <string>
#include <vector>

#include "commun/banc_file.h"
#include "commun/base_temp.h"
#include "device/codes_fax.h"
#include "device/t30/capacites.h"
#include "queue/tentative_job.h"
#include "server/fonction.h"

namespace vesko::test {
namespace {

using Lignes = std::vector<std::vector<std::string>>;

TentativeJob Echouee(int palier, bool ecm, const std::string& media, bool t38_offert,
                     int statut = T30_ERR_CANNOT_TRAIN) {
    TentativeJob t;
    t.palier = static_cast<int16_t>(palier);
    t.ecm_demande = ecm;
    t.media = media;
    t.t38_offert = t38_offert;
    t.statut_t30 = static_cast<int16_t>(statut);
    t.resultat = "Impossible d'émettre le fax";
    return t;
}

// The whole ladder: V.17 14400, 12000, 9600, 7200, V.29 9600, 7200, V.27ter
// 4800, 2400, then ECM off, then nothing lower; on SIP the other medium.
TEST(MemoireNumero, EachFailedCallStepsDownOneRung) {
    struct Cas {
        TentativeJob echouee;
        int palier;
        bool ecm;
        MediaAppel media;
        bool descente;
    };
    const Cas cas[] = {
        {Echouee(0, true, "", false), 1, true, MediaAppel::Defaut, true},
        {Echouee(1, true, "", false), 2, true, MediaAppel::Defaut, true},
        {Echouee(2, true, "", false), 3, true, MediaAppel::Defaut, true},
        {Echouee(3, true, "", false), 4, true, MediaAppel::Defaut, true},
        {Echouee(4, true, "", false), 5, true, MediaAppel::Defaut, true},
        {Echouee(5, true, "", false), 6, true, MediaAppel::Defaut, true},
        {Echouee(6, true, "", false), 7, true, MediaAppel::Defaut, true},
        {Echouee(7, true, "", false), 7, false, MediaAppel::Defaut, true},
        {Echouee(7, false, "", false), 7, false, MediaAppel::Defaut, false},
        {Echouee(0, true, "T.38", true), 0, true, MediaAppel::G711, true},
        {Echouee(0, true, "G.711", true), 0, true, MediaAppel::T38, true},
        {Echouee(0, true, "G.711", false), 0, true, MediaAppel::G711, false},
    };
    for (const Cas& c : cas) {
        const ChoixMode choix = ModeApresEchec(c.echouee);
        SCOPED_TRACE("palier " + std::to_string(c.echouee.palier) + " média '" + c.echouee.media +
                     "'");
        EXPECT_EQ(choix.mode.palier, c.palier);
        EXPECT_EQ(choix.mode.ecm, c.ecm);
        EXPECT_EQ(choix.mode.media, c.media);
        EXPECT_EQ(choix.descente, c.descente);
    }
    // The speeds of the ladder, as the record says them.
    const int debits[] = {14400, 12000, 9600, 7200, 9600, 7200, 4800, 2400};
    for (int r = 0; r < vesko::t30::kNombrePaliers; ++r) EXPECT_EQ(vesko::t30::Palier(r).debit, debits[r]);
    EXPECT_STREQ(vesko::t30::Palier(3).nom, "V.17");
    EXPECT_STREQ(vesko::t30::Palier(4).nom, "V.29");
    // A port or modem without V.17 starts at V.29's first rung.
    EXPECT_EQ(vesko::t30::PalierPermis(0, T30_SUPPORT_V29 | T30_SUPPORT_V27TER), 4);
    EXPECT_EQ(vesko::t30::PalierPermis(2, T30_SUPPORT_V27TER), 6);
}

// Only a training or page failure steps down: not a busy line, no answer, a
// number that is no fax, or a call that went through.
TEST(MemoireNumero, OnlyTrainingAndPageFailuresCount) {
    EXPECT_TRUE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_CANNOT_TRAIN)));
    EXPECT_TRUE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_TX_PHBDEAD)));
    EXPECT_TRUE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_TX_PHDDEAD)));
    EXPECT_TRUE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_RETRYDCN)));
    EXPECT_FALSE(EchecDeLigne(Echouee(0, true, "", false, -1)));  // busy, no answer
    EXPECT_FALSE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_T1_EXPIRED)));
    EXPECT_FALSE(EchecDeLigne(Echouee(0, true, "", false, T30_ERR_FILEERROR)));
    TentativeJob reussie = Echouee(0, true, "", false, T30_ERR_OK);
    reussie.resultat = kTexteSucces;
    EXPECT_FALSE(EchecDeLigne(reussie));
}

std::vector<int> PaliersComposes(const BancFile& b) {
    std::vector<int> paliers;
    for (const Appel& a : b.script->appels)
        if (a.action == kActionEmettre) paliers.push_back(a.p.mode.palier);
    return paliers;
}

// Two failed trainings step the job down twice; the third attempt goes
// through and the number remembers it: the next job to it starts there,
// and a week later starts from the top again.
TEST(MemoireNumero, TheQueueStepsDownAfterFailedTrainingsAndTheNumberRemembersWhatWorked) {
    BancFile b;
    b.Kel("TENTATIVE", "3");
    b.CreerFichier("a.pcx");
    const int id = b.AjouterJob({{"FichierPCX", "a.pcx"}, {"NumFax", "0145"}});
    EnvoiScripte entrainement(kFaxEchecEmission);
    entrainement.statut_t30 = T30_ERR_CANNOT_TRAIN;
    EnvoiScripte pages(kFaxEchecEmission);
    pages.statut_t30 = T30_ERR_TX_PHDDEAD;
    b.script->envois = {entrainement, pages, EnvoiScripte(0)};

    Timer1_Timer();

    EXPECT_EQ(PaliersComposes(b), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(b.Requete("SELECT Tentative, Palier, ECMDemande, Descente FROM vesko_tentative"
                        " WHERE IdFax = " +
                        std::to_string(id) + " ORDER BY Tentative"),
              (Lignes{{"1", "0", "1", "0"}, {"2", "1", "1", "1"}, {"3", "2", "1", "1"}}));
    EXPECT_EQ(b.Requete("SELECT Numero, Palier, ECM, Media FROM vesko_reussite"),
              (Lignes{{"0145", "2", "1", ""}}));

    // A busy line says nothing of the training: the next attempt asks the same.
    b.CreerFichier("b.pcx");
    b.AjouterJob({{"FichierPCX", "b.pcx"}, {"NumFax", "0145"}});
    b.script->envois = {EnvoiScripte(kFaxOccupe), EnvoiScripte(0)};
    b.script->appels.clear();
    b.clock.maintenant_.secondes += 60;
    Timer1_Timer();
    EXPECT_EQ(PaliersComposes(b), (std::vector<int>{2, 2}));

    // Seven days later the memory is gone, and its row with it.
    b.CreerFichier("c.pcx");
    b.AjouterJob({{"FichierPCX", "c.pcx"}, {"NumFax", "0145"}});
    b.script->appels.clear();
    b.clock.maintenant_.secondes += kSecondesMemoire;
    Timer1_Timer();
    EXPECT_EQ(PaliersComposes(b), (std::vector<int>{0}));
    // The success of that call is the row now, dated from it.
    EXPECT_EQ(b.Requete("SELECT Palier FROM vesko_reussite WHERE Numero = '0145'"),
              (Lignes{{"0"}}));
}

class ReussitesMoteurs : public BaseTempMoteurs {};
VESKO_SUR_LES_DEUX_MOTEURS(ReussitesMoteurs);

// The week's rule on each engine: a row is read until its seventh day ends,
// ignored and removed after; a new success replaces the number's row and
// removes every other row older than a week.
TEST_P(ReussitesMoteurs, WhatGotThroughIsKeptAWeekThenForgotten) {
    DateHeure lundi = DateHeure::DepuisElements(2026, 12, 14, 9, 0, 0);
    ModeAppel v29;
    v29.palier = 4;
    ModeAppel g711;
    g711.media = MediaAppel::G711;
    g711.ecm = false;
    EXPECT_FALSE(ModeRetenu(*base_, "0145", lundi).has_value());  // no table yet
    ASSERT_TRUE(RetenirMode(*base_, "0145", v29, lundi));
    ASSERT_TRUE(RetenirMode(*base_, "0146", g711, lundi));
    EXPECT_EQ(ModeRetenu(autre(), "0146", lundi), g711);

    DateHeure presque = lundi;
    presque.secondes += kSecondesMemoire - 1;
    EXPECT_EQ(ModeRetenu(autre(), "0145", presque), v29);
    DateHeure semaine = lundi;
    semaine.secondes += kSecondesMemoire;
    EXPECT_FALSE(ModeRetenu(autre(), "0145", semaine).has_value());
    EXPECT_FALSE(ModeRetenu(autre(), "0145", presque).has_value()) << "the old row is removed";

    // A later success to 0147 removes 0146's week-old row and replaces its own.
    ASSERT_TRUE(RetenirMode(*base_, "0147", v29, lundi));
    ASSERT_TRUE(RetenirMode(*base_, "0147", g711, semaine));
    EXPECT_EQ(ModeRetenu(autre(), "0147", semaine), g711);
    EXPECT_FALSE(ModeRetenu(autre(), "0146", presque).has_value());
}

// A vesko_tentative made by an earlier version gains the new fields on first
// use; its older rows read as nothing asked.
TEST_P(ReussitesMoteurs, AnOlderAttemptsTableGainsTheNewFields) {
    dao::TableDef def;
    def.Name = kTableTentatives;
    const std::pair<const char*, int> anciens[] = {
        {"IdFax", dao::dbLong},
        {"Tentative", dao::dbInteger},
        {"Debut", dao::dbDate},
        {"Fin", dao::dbDate},
        {"Numero", dao::dbText},
        {"Correspondant", dao::dbText},
        {"PagesEnvoyees", dao::dbInteger},
        {"Pages", dao::dbInteger},
        {"Debit", dao::dbLong},
        {"ECM", dao::dbBoolean},
        {"Compression", dao::dbText},
        {"StatutT30", dao::dbInteger},
        {"ResultatT30", dao::dbText},
        {"Resultat", dao::dbText},
        {"Peripherique", dao::dbText},
        {"Port", dao::dbText},
        {"Poste", dao::dbText},
    };
    for (const auto& [nom, type] : anciens) {
        dao::Field f = def.CreateField(nom, type, type == dao::dbText ? 80 : 4);
        f.AllowZeroLength = type == dao::dbText;
        def.Fields.Append(f);
    }
    dao::Index cle = def.CreateIndex("IdFax");
    cle.Fields.Append(cle.CreateField("IdFax"));
    def.Indexes.Append(cle);
    base_->AppendTableDef(def);
    {
        auto rs = base_->OpenRecordset(kTableTentatives);
        rs->AddNew();
        rs->SetField("IdFax", Valeur(int32_t{7}));
        rs->SetField("Tentative", Valeur(int16_t{1}));
        rs->SetField("Debut", Valeur(DateHeure{1000}));
        rs->Update();
        rs->Close();
    }
    ASSERT_EQ(LireTentatives(*base_, 7).size(), 1u);  // read before the fields exist
    const TentativeJob ancienne = LireTentatives(*base_, 7)[0];
    EXPECT_EQ(ancienne.debit_demande, 0);
    EXPECT_TRUE(ancienne.ecm_demande);
    EXPECT_FALSE(ancienne.descente);

    TentativeJob t;
    t.id_fax = 7;
    t.numero = 2;
    t.debut.secondes = 2000;
    t.palier = 3;
    t.debit_demande = 7200;
    t.ecm_demande = false;
    t.media = "G.711";
    t.t38_offert = true;
    t.descente = true;
    t.trames_reemises = 12;
    ASSERT_TRUE(EcrireTentativesSeules(*base_, 7, {t}));
    const std::vector<TentativeJob> lues = LireTentatives(autre(), 7);
    ASSERT_EQ(lues.size(), 2u);
    const TentativeJob& r = lues[1];
    EXPECT_EQ(r.palier, 3);
    EXPECT_EQ(r.debit_demande, 7200);
    EXPECT_FALSE(r.ecm_demande);
    EXPECT_EQ(r.media, "G.711");
    EXPECT_TRUE(r.t38_offert);
    EXPECT_TRUE(r.descente);
    EXPECT_EQ(r.trames_reemises, 12);
}

}  // namespace
}  // namespace vesko::test
