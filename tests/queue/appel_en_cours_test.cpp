// One call to a fax machine at a time: a claim whose number another claim is
// calling does not take effect, and the number is free again with the
// settlement of the claim that held it, whichever way it is settled.
#include "queue/appel_en_cours.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "commun/base_temp.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "queue/detenteur.h"
#include "queue/ligne_job.h"
#include "queue/reclamation.h"

namespace vesko::test {
namespace {

using namespace vesko::dao;

TEST(CleNumero, OneFaxMachineWhateverTheWriting) {
    const struct {
        const char* numero;
        const char* cle;
    } cas[] = {
        {"01 45-67.89", "01456789"},
        {"(01) 45 67 89", "01456789"},
        {"+33 (0)1 45", "+33145"},
        {"0,,145 W 67", "014567"},
        {"*31#0145", "*31#0145"},
        {"", ""},
        {"  -  ", ""},
        {"+*#", ""},
    };
    for (const auto& c : cas) EXPECT_EQ(CleNumero(c.numero), c.cle) << c.numero;
}

class AppelsMoteurs : public BaseTempMoteurs {
  protected:
    // The workstation's KEL.ini says its lines: PORT=`port`.
    void SetUp() override {
        BaseTempMoteurs::SetUp();
        if (const char* v = std::getenv("VESKO_SYSTEM_DIR")) ancien_ = v;
        setenv("VESKO_SYSTEM_DIR", systeme_.Chemin().c_str(), 1);
        Lignes("1,2");
    }
    void TearDown() override {
        if (ancien_.empty())
            unsetenv("VESKO_SYSTEM_DIR");
        else
            setenv("VESKO_SYSTEM_DIR", ancien_.c_str(), 1);
        BaseTempMoteurs::TearDown();
    }
    void Lignes(const std::string& port) {
        std::ofstream(systeme_.Chemin() + "/KEL.ini")
            << "[ZAZAZI]\nPORT=" << port << "\n[Ports]\n1=loopback\n2=loopback\n";
    }
    RepertoireTemporaire systeme_;
    std::string ancien_;

    int32_t AjouterJob(const std::string& numero) {
        auto rs = base_->OpenRecordset("ListeFax");
        rs->AddNew();
        rs->SetField("NumFax", Valeur(numero));
        rs->SetField("Concepteur", Valeur("AB"));
        rs->SetField("EnCours", Valeur("N"));
        rs->SetField("FichierPCX", Valeur("doc.pcx"));
        rs->Update();
        rs->SetBookmark(rs->LastModified());
        const int32_t id = rs->GetField("IdFax").EnLong();
        rs->Close();
        return id;
    }
    bool Reclamer(Reclamations& r, int32_t id) {
        auto job = base_->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(id));
        const bool fait = r.Reclamer(*job, id);
        job->Close();
        return fait;
    }
    LigneJob Ligne(int32_t id) {
        auto job = base_->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(id));
        LigneJob l = LireLigneJob(*job);
        job->Close();
        return l;
    }
};
VESKO_SUR_LES_DEUX_MOTEURS(AppelsMoteurs);

TEST_P(AppelsMoteurs, ASecondJobToANumberWaitsUntilTheFirstClaimIsSettled) {
    Reclamations r(base_);
    const int32_t a = AjouterJob("01 45 67");
    const int32_t b = AjouterJob("014567");
    const int32_t c = AjouterJob("0199");
    ASSERT_TRUE(Reclamer(r, a));
    // The same fax machine, written otherwise: out of reach, not refused
    // for its own sake (the walk goes on to the next job).
    EXPECT_FALSE(Reclamer(r, b));
    EXPECT_TRUE(r.PrisAilleurs(b));
    EXPECT_TRUE(Reclamer(r, c));

    // Put back (nothing dialled): the number is free again.
    ASSERT_EQ(r.RemettreEnFile(a, DetenteurCourant()), Ecriture::Faite);
    ASSERT_TRUE(Reclamer(r, b));
    EXPECT_FALSE(Reclamer(r, a));

    // An outcome recorded frees it too.
    IssueEnvoi issue;
    issue.texte = kTexteSucces;
    issue.tentatives = 1;
    ASSERT_EQ(r.EnregistrerIssue(Ligne(b), issue, DetenteurCourant()), Ecriture::Faite);
    EXPECT_TRUE(Reclamer(r, a));
}

// One line calls one number at a time by itself: nothing is kept, and
// jobs claimed together (as the client's tests and older tools do) go.
TEST_P(AppelsMoteurs, OneLineKeepsNoNumberAsBefore) {
    Lignes("1");
    Reclamations r(base_);
    const int32_t a = AjouterJob("0145");
    const int32_t b = AjouterJob("0145");
    EXPECT_TRUE(Reclamer(r, a));
    EXPECT_TRUE(Reclamer(r, b));
    auto rs = autre().OpenRecordset(kTableAppels);
    rs->MoveFirst();
    EXPECT_TRUE(rs->Eof());
}

TEST_P(AppelsMoteurs, ARowNobodyHoldsAnyMoreHoldsNothing) {
    Reclamations r(base_);
    const int32_t a = AjouterJob("0300");
    ASSERT_TRUE(Reclamer(r, a));
    ASSERT_EQ(r.RemettreEnFile(a, DetenteurCourant()), Ecriture::Faite);
    // A row left by a program that settled a claim without this table.
    {
        auto rs = autre().OpenRecordset(kTableAppels);
        rs->AddNew();
        rs->SetField("IdFax", Valeur(int32_t{999}));
        rs->SetField("Numero", Valeur(PosteStocke(DetenteurCourant().poste) + " 0300"));
        rs->Update();
    }
    EXPECT_TRUE(Reclamer(r, a));
    auto rs = autre().OpenRecordset(kTableAppels);
    rs->SetIndex("Numero");
    rs->Seek("=", Valeur(PosteStocke(DetenteurCourant().poste) + " 0300"));
    ASSERT_FALSE(rs->NoMatch());
    EXPECT_EQ(rs->GetField("IdFax"), Valeur(a));
}

}  // namespace
}  // namespace vesko::test
