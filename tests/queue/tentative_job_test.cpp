// What each attempt that reached the line leaves in vesko_tentative: one row
// per dial, the ones the job goes on after written as they end, the one that
// settles it in the transaction of its log row (refused with it: issue_job_test);
// on both engines.
#include "queue/tentative_job.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "client/suivi.h"
#include "commun/banc_file.h"
#include "commun/base_temp.h"
#include "device/transmission.h"
#include "queue/detenteur.h"
#include "queue/reclamation.h"
#include "server/fonction.h"

namespace vesko::test {
namespace {

using Lignes = std::vector<std::vector<std::string>>;

TEST(TentativeJob, EveryDialLeavesARowAndOneWithAttemptsLeftIsWrittenBeforeTheNextDial) {
    BancFile b;
    b.Kel("TENTATIVE", "3");
    b.CreerFichier("a.pcx");
    const int id = b.AjouterJob({{"FichierPCX", "a.pcx"}});
    Lignes pendant_le_second;
    EnvoiScripte occupe(32009);
    EnvoiScripte envoye(0, 2, 5, [&] {
        pendant_le_second = b.Requete("SELECT IdFax, Tentative, Resultat FROM vesko_tentative");
    });
    envoye.correspondant = "+33 1 44 55 66 77";
    b.script->envois = {occupe, envoye};

    Timer1_Timer();

    EXPECT_EQ(pendant_le_second,
              (Lignes{{std::to_string(id), "1", "Le numéro de fax est occupé"}}));
    EXPECT_EQ(b.Requete("SELECT IdFax, Tentative, Correspondant, PagesEnvoyees, Pages, Debit, ECM,"
                        " StatutT30, Resultat, Port, Poste <> '', Fin >= Debut"
                        " FROM vesko_tentative ORDER BY Tentative"),
              (Lignes{{std::to_string(id), "1", "", "0", "1", "0", "0", "8",
                       "Le numéro de fax est occupé", "1", "1", "1"},
                      {std::to_string(id), "2", "+33 1 44 55 66 77", "2", "2", "14400", "0", "0",
                       kTexteSucces, "1", "1", "1"}}));
    EXPECT_EQ(b.Requete("SELECT Tentative FROM Journal"), (Lignes{{"2"}}));

    // suivre tells each attempt.
    std::ostringstream suivi;
    EXPECT_EQ(client::Suivre(suivi, b.repert, id, {}), 0);
    const std::string texte = suivi.str();
    const size_t premier = texte.find("essai 1 le 2026-12-14 10:10:00");
    const size_t second = texte.find("essai 2 le ");
    ASSERT_NE(premier, std::string::npos) << texte;
    ASSERT_NE(second, std::string::npos) << texte;
    EXPECT_LT(premier, second);
    EXPECT_NE(
        texte.find("Le numéro de fax est occupé ; correspondant inconnu ; 0 page sur 1", premier),
        std::string::npos)
        << texte;
    EXPECT_NE(texte.find("correspondant +33 1 44 55 66 77 ; 2 pages sur 2 ; 14400 bit/s", second),
              std::string::npos)
        << texte;
}

class TentativesJobMoteurs : public BaseTempMoteurs {};
VESKO_SUR_LES_DEUX_MOTEURS(TentativesJobMoteurs);

TentativeJob Tentative(int32_t id, int16_t numero, int64_t debut) {
    TentativeJob t;
    t.id_fax = id;
    t.numero = numero;
    t.debut.secondes = debut;
    t.fin.secondes = debut + 30;
    t.numero_compose = "00102030405";
    t.correspondant = "+33 1 23 45 67 89 00 11";  // 23 characters: cut to the 20 of a frame
    t.pages_envoyees = 1;
    t.pages = 3;
    t.debit = 9600;
    t.ecm = numero % 2 == 0;
    t.compression = "T.4 2-D";
    t.statut_t30 = numero == 1 ? int16_t{-1} : int16_t{0};
    t.resultat_t30 = numero == 1 ? "" : "OK";
    t.resultat = "Impossible d'émettre le fax";
    t.peripherique = "modem";
    t.port = "2";
    t.poste = "poste-a";
    return t;
}

// The rows come back as written, texts cut to their fields, oldest dial
// first whatever the numbering (a job sent again starts at 1), and removing
// one job's attempts leaves the others'.
TEST_P(TentativesJobMoteurs, AttemptsAreReadBackInDialOrderAndRemovedPerJob) {
    const int32_t id = AjouterJob(*base_, "");
    const int32_t autre_id = AjouterJob(*base_, "");
    Reclamations reclamations(base_);
    {
        auto job = base_->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(id));
        ASSERT_TRUE(reclamations.Reclamer(*job, id));
        job->Close();
    }
    // Attempt 2 of an earlier run, written alone; then the settling one.
    ASSERT_TRUE(EcrireTentativesSeules(*base_, id, {Tentative(id, 2, 1000)}));
    ASSERT_TRUE(EcrireTentativesSeules(*base_, autre_id, {Tentative(autre_id, 1, 1500)}));
    LigneJob ligne;
    ligne.id_fax = id;
    ligne.num_fax = "0102030405";
    IssueEnvoi issue;
    issue.texte = kTexteSucces;
    issue.tentatives = 1;
    issue.tentatives_a_ecrire = {Tentative(id, 1, 2000)};
    ASSERT_EQ(reclamations.EnregistrerIssue(ligne, issue, DetenteurCourant()), Ecriture::Faite);

    const std::vector<TentativeJob> lues = LireTentatives(autre(), id);
    ASSERT_EQ(lues.size(), 2u);
    EXPECT_EQ(lues[0].numero, 2);
    EXPECT_EQ(lues[1].numero, 1);
    const TentativeJob& t = lues[0];
    EXPECT_EQ(t.debut.secondes, 1000);
    EXPECT_EQ(t.fin.secondes, 1030);
    EXPECT_EQ(t.numero_compose, "00102030405");
    EXPECT_EQ(t.correspondant, "+33 1 23 45 67 89 00");
    EXPECT_EQ(t.pages_envoyees, 1);
    EXPECT_EQ(t.pages, 3);
    EXPECT_EQ(t.debit, 9600);
    EXPECT_TRUE(t.ecm);
    EXPECT_FALSE(lues[1].ecm);
    EXPECT_EQ(t.compression, "T.4 2-D");
    EXPECT_EQ(t.statut_t30, 0);
    EXPECT_EQ(lues[1].statut_t30, -1);
    EXPECT_EQ(t.resultat_t30, "OK");
    EXPECT_EQ(t.resultat, "Impossible d'émettre le fax");
    EXPECT_EQ(t.peripherique, "modem");
    EXPECT_EQ(t.port, "2");
    EXPECT_EQ(t.poste, "poste-a");

    {
        dao::GardeTransaction transaction(autre());
        auto rs = autre().OpenRecordset(kTableTentatives);
        rs->SetIndex("IdFax");
        EXPECT_EQ(SupprimerTentatives(*rs, id), 2);
        rs->Close();
        transaction.Valider();
    }
    EXPECT_TRUE(LireTentatives(autre(), id).empty());
    EXPECT_EQ(LireTentatives(autre(), autre_id).size(), 1u);
}

}  // namespace
}  // namespace vesko::test
