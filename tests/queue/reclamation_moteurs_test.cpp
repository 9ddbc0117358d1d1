// Claims on both engines as an earlier version left them: the claims table
// gains the client's settings file, claims made before keep working, and a
// mailing job cut off at the line is recorded as a mailing.
#include <gtest/gtest.h>

#include "commun/base_temp.h"
#include "device/codes_fax.h"
#include "queue/attente.h"
#include "queue/detenteur.h"
#include "queue/issue_job.h"
#include "queue/reclamation.h"

namespace vesko::test {
namespace {

using namespace vesko::dao;

class ReclamationsMoteurs : public BaseTempMoteurs {};
VESKO_SUR_LES_DEUX_MOTEURS(ReclamationsMoteurs);

// The claims table as the first versions made it, without FichierApp.
void CreerAncienneTable(Database& base) {
    TableDef def;
    def.Name = kTableReclamations;
    const std::pair<const char*, int> champs[] = {
        {"IdFax", dbLong},        {"Poste", dbText},    {"Pid", dbLong},
        {"Demarrage", dbText},    {"Etape", dbText},    {"Bail", dbDate},
        {"Tentative", dbInteger}, {"Resultat", dbText}, {"Page", dbInteger},
        {"Debit", dbInteger},     {"Duree", dbInteger}, {"DateHeureEnv", dbDate},
    };
    for (const auto& [nom, type] : champs) {
        Field f = def.CreateField(nom, type, type == dbText ? 64 : type == dbLong ? 4 : 2);
        if (type == dbDate) f.Size = 8;
        f.AllowZeroLength = type == dbText;
        def.Fields.Append(f);
    }
    Index ix = def.CreateIndex("IdFax");
    ix.Primary = ix.Unique = true;
    ix.Fields.Append(ix.CreateField("IdFax"));
    def.Indexes.Append(ix);
    base.AppendTableDef(def);
}

int32_t AjouterMailing(Database& base, const std::string& tiers) {
    auto rs = base.OpenRecordset("ListeFax");
    rs->AddNew();
    rs->SetField("NumFax", Valeur("0145"));
    rs->SetField("Concepteur", Valeur("AB"));
    rs->SetField("EnCours", Valeur("N"));
    rs->SetField("FichierPCX", Valeur("doc.pcx"));
    rs->SetField("IdTiers", Valeur(tiers));
    rs->SetField("Mailing", Valeur(true));
    rs->Update();
    rs->SetBookmark(rs->LastModified());
    const int32_t id = rs->GetField("IdFax").EnLong();
    rs->Close();
    return id;
}

TEST_P(ReclamationsMoteurs, AnOldClaimsTableGainsTheClientsFileAndAMailingCutOffStaysAMailing) {
    CreerAncienneTable(*base_);
    // A claim of the old version, by a process gone, after its dial.
    const int32_t ancien = AjouterMailing(*base_, "M1");
    {
        auto job = base_->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(ancien));
        job->Edit();
        job->SetField("EnCours", Valeur("O"));
        job->Update();
        auto rs = base_->OpenRecordset(kTableReclamations);
        rs->AddNew();
        rs->SetField("IdFax", Valeur(ancien));
        rs->SetField("Poste", Valeur("poste-distant"));
        rs->SetField("Pid", Valeur(int32_t{4242}));
        rs->SetField("Demarrage", Valeur("x:1"));
        rs->SetField("Etape", Valeur("ligne"));
        rs->SetField("Bail", Valeur(DateHeure::DepuisElements(2020, 1, 1, 0, 0, 0)));
        rs->SetField("Tentative", Valeur(int16_t{1}));
        rs->Update();
    }

    // This version claims a job: the table gains FichierApp, which the new
    // claim carries.
    FichierApp = "/home/app/APPLI.INI";
    const int32_t neuf = AjouterMailing(*base_, "M2");
    Reclamations reclamations(base_);
    auto job = base_->OpenRecordset("ListeFax");
    job->SetIndex("IdFax");
    job->Seek("=", Valeur(neuf));
    ASSERT_TRUE(reclamations.Reclamer(*job, neuf));
    job->Close();
    {
        auto rs = autre().OpenRecordset(kTableReclamations);
        rs->SetIndex("IdFax");
        rs->Seek("=", Valeur(neuf));
        ASSERT_FALSE(rs->NoMatch());
        EXPECT_EQ(rs->GetField("FichierApp"), Valeur(std::string("/home/app/APPLI.INI")));
    }

    // The old claim is recovered as an interrupted mailing, the file unknown.
    const auto faites = reclamations.Recuperer("/AB/");
    ASSERT_EQ(faites.size(), 1u);
    EXPECT_EQ(faites[0].ligne.id_fax, ancien);
    EXPECT_TRUE(faites[0].issue.interrompue);
    EXPECT_TRUE(faites[0].fichier_app.empty());
    auto rm = autre().OpenRecordset("ResultatMailing");
    rm->MoveFirst();
    ASSERT_FALSE(rm->Eof());
    EXPECT_EQ(rm->GetField("IdTiers"), Valeur(std::string("M1")));
    EXPECT_EQ(rm->GetField("Resultat"), Valeur(std::string(kTexteEnvoiInterrompu)));
    rm->MoveNext();
    EXPECT_TRUE(rm->Eof());
    auto erreur = autre().OpenRecordset("Erreur");
    erreur->MoveFirst();
    EXPECT_TRUE(erreur->Eof());
    FichierApp.clear();
}

// A database server restarting between our commit and its acknowledgement:
// the outcome was reported unwritten and kept pending, and its next write
// finds the claim already settled. What follows a recorded outcome (the
// picture, the NbFax countdown) is then still done, once; for a job that
// another workstation settled meanwhile it is not.
TEST_P(ReclamationsMoteurs,
       AnOutcomeWrittenUnacknowledgedIsFollowedUpOnceAndOneSettledElsewhereIsNot) {
    Reclamations reclamations(base_);
    IssueEnvoi issue;
    issue.texte = kTexteSucces;
    issue.tentatives = 1;
    issue.pages = 1;
    std::vector<int32_t> ids;
    for (const char* tiers : {"M1", "M2"}) {
        const int32_t id = AjouterMailing(*base_, tiers);
        auto job = base_->OpenRecordset("ListeFax");
        job->SetIndex("IdFax");
        job->Seek("=", Valeur(id));
        ASSERT_TRUE(reclamations.Reclamer(*job, id));
        job->Close();
        ids.push_back(id);
    }
    std::vector<Reglement> reglements;
    for (int32_t id : ids) {
        Reglement r;
        r.base = base_->Name();
        r.repert = repertoire_ + "/";
        r.detenteur = DetenteurCourant();
        r.ligne.id_fax = id;
        r.ligne.num_fax = "0145";
        r.ligne.concepteur = "AB";
        r.ligne.fichier_pcx = "doc.pcx";
        r.ligne.mailing = true;
        r.issue = issue;
        // The commit that went through unacknowledged.
        ASSERT_EQ(reclamations.EnregistrerIssue(r.ligne, issue, r.detenteur), Ecriture::Faite);
        reglements.push_back(r);
    }
    {
        // The second job's outcome as another workstation's settlement leaves it.
        auto lien = autre().OpenRecordset(kTableIssues);
        lien->SetIndex("IdFax");
        lien->Seek("=", Valeur(ids[1]));
        ASSERT_FALSE(lien->NoMatch());
        lien->Edit();
        lien->SetField("Poste", Valeur("poste-distant"));
        lien->Update();
    }
    for (const Reglement& r : reglements) MettreEnAttente(r);

    std::vector<int32_t> suivis;
    ReglerEnAttente(reclamations, repertoire_ + "/",
                    [&](const Reglement& r) { suivis.push_back(r.ligne.id_fax); });
    EXPECT_EQ(suivis, std::vector<int32_t>{ids[0]});
    EXPECT_EQ(NombreEnAttente(), 0u);
    auto rm = autre().OpenRecordset("ResultatMailing");
    int lignes = 0;
    for (rm->MoveFirst(); !rm->Eof(); rm->MoveNext()) ++lignes;
    EXPECT_EQ(lignes, 2) << "each outcome was written once";
}

}  // namespace
}  // namespace vesko::test
