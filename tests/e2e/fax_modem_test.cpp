// End to end through a fax modem: the server, with a `modem:` port on the
// rig's calling modem, sends an ITU chart to efax answering on the other
// modem, and jobs to the rig's busy, unanswered and dead numbers; Journal
// and Erreur carry the pages, speeds and texts.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "commun/outils_banc.h"
#include "commun/serveur_e2e.h"
#include "commun/valeur_sqlite.h"
#include "device/image/pbm.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace vesko::test {
namespace {

namespace fs = std::filesystem;

// The workstation's KEL.ini in `repert`/systeme: port 1 the rig's calling
// modem, its lock files in `verrous`, two attempts a job.
void EcrireKelIni(const std::string& repert, const BancModem& banc, const std::string& verrous) {
    fs::create_directories(repert + "systeme");
    std::ofstream(repert + "systeme/KEL.ini")
        << "[ZAZAZI]\nPORT=1\nUTIL=/AB/\nTENTATIVE=2\nENTETE=N\nPREFIXE=0\n"
        << "IDENTITE=+33 1 45 55 00 00\n[Ports]\n1=modem:" << banc.A() << ";verrous=" << verrous
        << "\n";
}

TEST(FaxModem, ServerSendsAChartToEfaxAndLogsEveryOutcome) {
    RepertoireTemporaire tmp;
    const std::string repert = tmp.Chemin() + "/";
    BancModem banc(tmp.Chemin());
    EcrireKelIni(repert, banc, tmp.Chemin());

    ImageBinaire charte;
    ASSERT_TRUE(vesko::LirePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm", charte));
    charte.dpi_h = charte.dpi_v = 200;
    ASSERT_TRUE(vesko::EcrireFichier(repert + "charte.pcx", EcrirePcx(charte, FormatPcx::kMono)));
    for (const char* f : {"occupe.pcx", "absent.pcx", "muet.pcx"}) {
        fs::copy_file(repert + "charte.pcx", repert + f);
    }

    Processus efax({"efax", "-d", banc.B(), "-o1", "-iS0=1", "-w", "-r", repert + "recu"},
                   repert + "efax.log");
    std::this_thread::sleep_for(std::chrono::seconds(2));

    {
        ServeurE2E serveur({{"VESKO_SYSTEM_DIR", repert + "systeme"}, {"VESKO_TIMER_MS", "200"}});
        ASSERT_TRUE(serveur.InitDonneeFax(repert, repert + "client.ini"));
        sqlite3* db = nullptr;
        ASSERT_EQ(
            sqlite3_open_v2((repert + "FAX.MDB").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
            SQLITE_OK);
        sqlite3_busy_timeout(db, 10000);
        auto job = [&](const std::string& numero, const std::string& fichier) {
            const std::string sql =
                "INSERT INTO ListeFax(NumFax, DateHeureCreat, DateHeureEnv, Concepteur, "
                "FichierPCX, EnCours, IdTiers, Mailing) VALUES('" +
                numero + "', '2026-01-01 08:00:00', '2026-01-01 09:00:00', 'AB', '" + fichier +
                "', 'N', '" + numero.substr(0, 8) + "', 0)";
            EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        };
        job("145551234", "charte.pcx");
        job("145550001", "occupe.pcx");
        job("145550002", "absent.pcx");
        job("145550009", "muet.pcx");
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(280);
        while (std::chrono::steady_clock::now() < fin &&
               ColonneSqlite(db, "SELECT COUNT(*) FROM ListeFax") !=
                   std::vector<std::string>{"0"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        EXPECT_EQ(ColonneSqlite(db,
                                "SELECT NumFax || ' ' || Page || ' ' || Debit || ' ' || Tentative "
                                "FROM Journal ORDER BY NumFax"),
                  (std::vector<std::string>{"145551234 1 14400 1"}));
        EXPECT_EQ(ColonneSqlite(db,
                                "SELECT NumFax || ' ' || Tentative || ' ' || Resultat FROM Erreur "
                                "ORDER BY NumFax"),
                  (std::vector<std::string>{"145550001 2 Le numéro de fax est occupé",
                                            "145550002 2 Impossible d'émettre le fax",
                                            "145550009 2 Impossible d'émettre le fax"}));
        sqlite3_close(db);
        EXPECT_TRUE(serveur.Quitter());
    }
    efax.Attendre(10);

    // efax declares pages of any length in its DIS: the chart's 2376 lines
    // arrive as one page, row for row, and no second page is sent.
    const auto p1 = LireTiff(repert + "recu.001");
    ASSERT_EQ(p1.size(), 1u) << LireTexte(repert + "efax.log");
    EXPECT_FALSE(std::filesystem::exists(repert + "recu.002"));
    const Page envoyee = LirePagePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm");
    ASSERT_EQ(envoyee.lignes.size(), 2376u);
    EXPECT_EQ(LignesDifferentes(SansBlancEnHaut(envoyee), SansBlancEnHaut(p1[0])), 0);
}

// A far end that fails every training faster than 12 000 bit/s and hangs
// up after its FTT: the job's first attempt, at the top rung (V.17 14 400),
// fails in the training; the second steps down one rung (V.17 12 000) and
// gets through; what got through is kept for the number, so that the next
// job to it starts at 12 000 without failing first.
TEST(FaxModem, AFailedTrainingStepsDownOnTheNextAttemptAndTheNumbersNextJobStartsThere) {
    RepertoireTemporaire tmp;
    const std::string repert = tmp.Chemin() + "/";
    BancModem banc(tmp.Chemin(), repert + "recu.tif",
                   {"--ftt-au-dessus", "12000", "--raccroche-apres-ftt"});
    EcrireKelIni(repert, banc, tmp.Chemin());

    // The top of chart 1: a short page, so that each call is short.
    ImageBinaire charte;
    ASSERT_TRUE(vesko::LirePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm", charte));
    charte.hauteur = 400;
    charte.bits.resize(charte.OctetsParLigne() * 400);
    charte.dpi_h = charte.dpi_v = 200;
    ASSERT_TRUE(vesko::EcrireFichier(repert + "a.pcx", EcrirePcx(charte, FormatPcx::kMono)));
    fs::copy_file(repert + "a.pcx", repert + "b.pcx");

    ServeurE2E serveur({{"VESKO_SYSTEM_DIR", repert + "systeme"}, {"VESKO_TIMER_MS", "200"}});
    ASSERT_TRUE(serveur.InitDonneeFax(repert, repert + "client.ini"));
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((repert + "FAX.MDB").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    sqlite3_busy_timeout(db, 10000);
    auto envoyer = [&](const std::string& fichier) {
        const std::string sql =
            "INSERT INTO ListeFax(NumFax, DateHeureCreat, DateHeureEnv, Concepteur, FichierPCX, "
            "EnCours, IdTiers, Mailing) VALUES('145551234', '2026-01-01 08:00:00', "
            "'2026-01-01 09:00:00', 'AB', '" +
            fichier + "', 'N', 'C1', 0)";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (std::chrono::steady_clock::now() < fin &&
               ColonneSqlite(db, "SELECT COUNT(*) FROM ListeFax") !=
                   std::vector<std::string>{"0"}) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    };
    envoyer("a.pcx");
    envoyer("b.pcx");

    const std::string succes = "Emission du document réalisée";
    EXPECT_EQ(ColonneSqlite(db,
                            "SELECT IdFax || ' ' || Tentative || ' ' || Debit || ' ' || "
                            "Resultat FROM Journal ORDER BY IdFax"),
              (std::vector<std::string>{"1 2 12000 " + succes, "2 1 12000 " + succes}));
    // Each attempt's record: the rung and rate it asked, whether it stepped
    // down, the T.30 outcome: the call cut after an FTT is said as a bad
    // answer to the training (14), which is what makes the next one step down.
    EXPECT_EQ(ColonneSqlite(db,
                            "SELECT IdFax || ' ' || Tentative || ' ' || Palier || ' ' || "
                            "DebitDemande || ' ' || Descente || ' ' || StatutT30 FROM "
                            "vesko_tentative ORDER BY IdFax, Tentative"),
              (std::vector<std::string>{"1 1 0 14400 0 14", "1 2 1 12000 1 0", "2 1 1 12000 0 0"}));
    EXPECT_EQ(ColonneSqlite(db, "SELECT Numero || ' ' || Palier || ' ' || ECM FROM vesko_reussite"),
              (std::vector<std::string>{"0145551234 1 1"}));
    sqlite3_close(db);
    EXPECT_TRUE(serveur.Quitter());
    const std::string journal = banc.Journal();
    size_t raccroches = 0;
    for (size_t p = journal.find("raccroche apres FTT"); p != std::string::npos;
         p = journal.find("raccroche apres FTT", p + 1)) {
        ++raccroches;
    }
    EXPECT_EQ(raccroches, 1u) << journal;
}

}  // namespace
}  // namespace vesko::test
