// What an outcome leaves beside the log row: the job's IdFax linked to it in
// the same transaction, a picture kept while another job names it, and a
// number that does not fit its field never dialled.
#include <gtest/gtest.h>

#include <string>

#include "commun/banc_file.h"
#include "device/transmission.h"
#include "etat/etat.h"
#include "queue/attente.h"
#include "server/fonction.h"
#include "server/host_form.h"
#include "util/signalement.h"

namespace vesko::test {
namespace {

using Lignes = std::vector<std::vector<std::string>>;

// The lines the server reports that hold `morceau`, counted while it lives.
class Compteur {
  public:
    // The sink captures this object's address, so the counter must stay where it was built for as
    // long as the sink is installed, and it counts only lines reported after this point.
    explicit Compteur(std::string morceau) : morceau_(std::move(morceau)) {
        InstallerSortieSignalement([this](Priorite, std::string_view m, const ChampsSignalement&) {
            // The comparison adds 0 or 1, so a line holding the text twice still counts once.
            n_ += m.find(morceau_) != std::string_view::npos;
        });
    }
    // An empty sink replaces the lambda before the members go, so no later line can reach a
    // destroyed counter.
    ~Compteur() { InstallerSortieSignalement({}); }
    int n() const { return n_; }

  private:
    std::string morceau_;
    int n_ = 0;
};

TEST(LienIssue, EveryOutcomeLinksTheJobsIdFaxToItsLogRow) {
    BancFile b;
    b.Kel("TENTATIVE", "1");
    for (const char* f : {"envoye.pcx", "echec.pcx", "mailing.pcx"}) b.CreerFichier(f);
    // Log rows already there: the log numbers its own rows apart from the queue.
    b.Executer("INSERT INTO Journal(NumFax) VALUES('ancien'), ('ancien')");
    // The row numbered 40 exists only to move the queue's numbering on, while the two rows above
    // take the first numbers in Journal. A link that stored the job's IdFax where the log's row
    // number belongs would then find no row to join.
    b.Executer("INSERT INTO ListeFax(IdFax, NumFax) VALUES(40, 'x')");
    b.Executer("DELETE FROM ListeFax");
    const int envoye =
        b.AjouterJob({{"FichierPCX", "envoye.pcx"}, {"DateHeureEnv", "2026-12-14 10:03:00"}});
    const int echec =
        b.AjouterJob({{"FichierPCX", "echec.pcx"}, {"DateHeureEnv", "2026-12-14 10:02:00"}});
    const int mailing = b.AjouterJob(
        {{"FichierPCX", "mailing.pcx"}, {"Mailing", "1"}, {"DateHeureEnv", "2026-12-14 10:01:00"}});
    // The 32009 is the second of three outcomes and echec.pcx has the middle planned time, 10:02
    // between 10:01 and 10:03, so it gets the failure whether the queue is walked forwards or
    // backwards in time.
    b.script->envois = {{0}, {32009}, {0}};

    Timer1_Timer();

    // In Journal and Erreur the column IdFax is the log's own row number, not the job's. The job's
    // number is in vesko_issue.IdFax, and Ligne leads from it to the log row.
    EXPECT_EQ(
        b.Requete("SELECT i.IdFax, i.TableJournal, j.NumFax, j.Resultat FROM vesko_issue i"
                  " JOIN Journal j ON j.IdFax = i.Ligne WHERE i.TableJournal = 'Journal'"),
        (Lignes{{std::to_string(envoye), "Journal", "0145", "Emission du document réalisée"}}));
    EXPECT_EQ(b.Requete("SELECT i.IdFax, e.FichierPCX FROM vesko_issue i"
                        " JOIN Erreur e ON e.IdFax = i.Ligne WHERE i.TableJournal = 'Erreur'"),
              (Lignes{{std::to_string(echec), "echec.pcx"}}));
    // ResultatMailing is joined through SQLite's built-in rowid, unlike the other two logs.
    EXPECT_EQ(b.Requete("SELECT i.IdFax, m.IdTiers FROM vesko_issue i"
                        " JOIN ResultatMailing m ON m.rowid = i.Ligne"
                        " WHERE i.TableJournal = 'ResultatMailing'"),
              (Lignes{{std::to_string(mailing), "T1"}}));
    // DISTINCT folds the three links into one row only if they all carry the same time, the bench
    // clock's 10:10:00, and a workstation name that is not empty.
    EXPECT_EQ(b.Requete("SELECT DISTINCT DateHeure, Poste <> '' FROM vesko_issue"),
              (Lignes{{"2026-12-14 10:10:00", "1"}}));
}

// What is written with the log row, in its transaction (the job's link, the
// settling attempt): when the database refuses it, the log row goes with it
// and the outcome waits; once the database takes it, all is written together
// and the fax is not sent again.
TEST(LienIssue, ARowWrittenWithTheLogRowThatCannotBeWrittenLeavesNoLogRowAndTheOutcomeWaits) {
    struct Cas {
        const char* table;
        // The row expected for the job once written, from its IdFax.
        std::string (*requete)(const std::string& id);
        Lignes (*attendu)(const std::string& id);
    };
    const Cas cas[] = {
        {"vesko_issue",
         [](const std::string&) {
             return std::string(
                 "SELECT i.IdFax FROM vesko_issue i JOIN Journal j"
                 " ON j.IdFax = i.Ligne WHERE j.NumFax = '0146'");
         },
         [](const std::string& id) { return Lignes{{id}}; }},
        {"vesko_tentative",
         [](const std::string& id) {
             return "SELECT IdFax, Resultat FROM vesko_tentative WHERE IdFax = " + id;
         },
         [](const std::string& id) {
             return Lignes{{id, kTexteSucces}};
         }},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.table);
        BancFile b;
        b.CreerFichier("a.pcx");
        b.CreerFichier("b.pcx");
        // The table made by a first send, then refused.
        b.AjouterJob({{"FichierPCX", "a.pcx"}, {"NumFax", "0144"}});
        Timer1_Timer();
        ASSERT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_issue"), (Lignes{{"1"}}));
        b.Executer(std::string("CREATE TRIGGER refus BEFORE INSERT ON ") + c.table +
                   " BEGIN SELECT RAISE(ABORT, 'refus'); END");
        const std::string id =
            std::to_string(b.AjouterJob({{"FichierPCX", "b.pcx"}, {"NumFax", "0146"}}));
        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Journal WHERE NumFax = '0146'"), (Lignes{{"0"}}));
        EXPECT_EQ(b.Requete("SELECT IdFax, EnCours FROM ListeFax"), (Lignes{{id, "O"}}));
        EXPECT_TRUE(b.FichierExiste("b.pcx"));
        EXPECT_EQ(NombreEnAttente(), 1u);

        b.Executer("DROP TRIGGER refus");
        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();
        EXPECT_EQ(b.script->numeros().size(), 2u);
        EXPECT_EQ(b.Requete(c.requete(id)), c.attendu(id));
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Journal WHERE NumFax = '0146'"), (Lignes{{"1"}}));
        EXPECT_EQ(NombreEnAttente(), 0u);
    }
}

TEST(ImagePartagee, APictureStaysWhileAnotherJobOfTheQueueNamesIt) {
    struct Cas {
        const char* nom;
        bool mailing;
    };
    for (const Cas c : {Cas{"single faxes", false}, Cas{"mailing", true}}) {
        SCOPED_TRACE(c.nom);
        BancFile b;
        b.script->verifier_image = true;
        b.CreerFichier("lettre.pcx");
        const std::string m = c.mailing ? "1" : "0";
        b.AjouterJob({{"NumFax", "01"}, {"FichierPCX", "lettre.pcx"}, {"Mailing", m}});
        // The clock starts at 10:10:00, so this job, planned for 10:10:05, is not due on the first
        // pass. The ten seconds added later bring the clock to 10:10:10 and make it due.
        b.AjouterJob({{"NumFax", "02"},
                      {"FichierPCX", "lettre.pcx"},
                      {"Mailing", m},
                      {"DateHeureEnv", "2026-12-14 10:10:05"}});

        Timer1_Timer();
        EXPECT_TRUE(b.FichierExiste("lettre.pcx"));

        b.clock.maintenant_.secondes += 10;
        Timer1_Timer();
        EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"01", "02"}));
        // An empty Erreur shows that the second send did not fail for want of the picture.
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM Erreur"), (Lignes{{"0"}}));
        // The last job naming the picture has left the queue, so the file goes too.
        EXPECT_FALSE(b.FichierExiste("lettre.pcx"));
    }
}

TEST(NumeroInutilisable, ANumberTheFieldCannotHoldIsRecordedInErreurAndNeverDialled) {
    struct Cas {
        const char* nom;
        std::string valeur_sql;
    };
    const Cas cas[] = {
        {"10,000 digits", "'" + std::string(10000, '1') + "'"},
        {"31 digits", "'" + std::string(31, '2') + "'"},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.nom);
        BancFile b;
        b.CreerFichier("doc.pcx");
        const int id = b.AjouterJob({});
        // The UPDATE has no WHERE clause, so it must run before the next job is added, or it would
        // overwrite that number as well.
        b.Executer("UPDATE ListeFax SET NumFax = " + c.valeur_sql);
        // Thirty digits is the longest number accepted here, one less than the shorter refused
        // case. This job also shows that the refused row does not hold up the others.
        b.AjouterJob({{"NumFax", std::string(30, '3')}, {"DateHeureEnv", "2026-12-14 09:00:00"}});

        Timer1_Timer();

        EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{std::string(30, '3')}));
        // Tentative is 0 because the refusal comes before any dialling.
        EXPECT_EQ(b.Requete("SELECT Resultat, Tentative, FichierPCX FROM Erreur"),
                  (Lignes{{"Paramètre invalide", "0", "doc.pcx"}}));
        EXPECT_EQ(b.Requete("SELECT COUNT(*) FROM vesko_issue WHERE IdFax = " + std::to_string(id) +
                            " AND TableJournal = 'Erreur'"),
                  (Lignes{{"1"}}));
        EXPECT_TRUE(b.Requete("SELECT * FROM ListeFax").empty());
    }
}

TEST(DateIllisible, ARowWhosePlannedTimeIsNoDateIsReportedOnceAndNothingElseWaits) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    // As a text it sorts above every date: the walk from the present never meets it.
    const int id = b.AjouterJob({{"NumFax", "bloque"}, {"DateHeureEnv", "pas une date"}});
    b.AjouterJob({{"NumFax", "futur"}, {"DateHeureEnv", "2026-12-14 11:00:00"}});
    b.AjouterJob({{"NumFax", "du"}});
    Compteur c("fax " + std::to_string(id) + " jamais envoyé : DateHeureEnv n'est pas une date");

    // The passes run at 10:10:00, 10:10:10 and 10:10:20, all before the 11:00 job is due. A report
    // repeated on each pass would count three.
    for (int i = 0; i < 3; ++i) {
        Timer1_Timer();
        b.clock.maintenant_.secondes += 10;
    }
    EXPECT_EQ(c.n(), 1);
    EXPECT_EQ(b.script->numeros(), (std::vector<std::string>{"du"}));
}

TEST(NumeroInutilisable, ARowWhoseClaimFailsAtEveryLookIsReportedOnce) {
    BancFile b;
    b.CreerFichier("doc.pcx");
    const int id = b.AjouterJob({});
    // A blob never reads back as stored, so the guarded claim always fails.
    b.Executer("UPDATE ListeFax SET NumFax = X'00FF10'");
    Compteur c("fax " + std::to_string(id) + " jamais envoyé : sa ligne ne se relit pas");

    for (int i = 0; i < 3; ++i) {
        Timer1_Timer();
        b.clock.maintenant_.secondes += 10;
    }
    EXPECT_EQ(c.n(), 1);
    // The claim comes before the dialling, so a row that cannot be claimed never reaches the line.
    EXPECT_TRUE(b.script->numeros().empty());
}

}  // namespace
}  // namespace vesko::test
