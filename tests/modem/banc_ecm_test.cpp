// Error correction over the rig: the rig's terminal offers ECM and T.6, and
// the rig damages 1 % of the audio blocks that carry our image data. With
// ECM the pages arrive pixel for pixel, the frames sent again counted; the
// same line without ECM damages the page.
#include <glib.h>
#include <gtest/gtest.h>
#include <spandsp.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "commun/signalements.h"
#include "device/codes_fax.h"
#include "device/fabrique.h"
#include "device/modem/modem_class1.h"
#include "device/modem/port_serie.h"
#include "device/modem/session_class1.h"
#include "device/peripherique.h"
#include "device/t30/capacites.h"

namespace vesko {
namespace {

using test::Page;
using test::Processus;
using test::RepertoireTemporaire;

// The rig with its terminal on B, offering ECM, damaging `bruit_pct` % of
// the image blocks.
class BancEcm {
  public:
    BancEcm(const RepertoireTemporaire& dir, const std::string& bruit_pct)
        : journal_(dir.Sous("banc.log")), recu_(dir.Sous("recu.tif")) {
        p_ = std::make_unique<Processus>(
            std::vector<std::string>{std::string(VESKO_BINARY_DIR) + "/tools/vesko-banc-modem",
                                     "--sortie", dir.Sous("ports"), "--recepteur", recu_, "--ecm",
                                     "--bruit", bruit_pct},
            journal_);
        a_ = Ligne(dir.Sous("ports"), "A=", 2000);
        if (a_.size() > 2) a_ = a_.substr(2);
    }
    const std::string& A() const { return a_; }
    // The terminal's "recu ..." line once the call is over.
    std::string Recu() const { return Ligne(journal_, "recu ", 5000); }
    std::vector<Page> Pages() const { return test::LireTiff(recu_); }
    std::string Journal() const { return test::LireTexte(journal_); }

  private:
    static std::string Ligne(const std::string& fichier, const std::string& debut, int delai_ms) {
        for (int ms = 0; ms < delai_ms; ms += 50) {
            const std::string t = test::LireTexte(fichier);
            const size_t p = t.find(debut);
            if (p != std::string::npos && t.find('\n', p) != std::string::npos) {
                return t.substr(p, t.find('\n', p) - p);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "";
    }

    std::string journal_, recu_, a_;
    std::unique_ptr<Processus> p_;
};

// A number from the rig's line: "blocs_abimes=12" gives 12; -1 when absent.
long long Champ(const std::string& ligne, const std::string& nom) {
    const size_t p = ligne.find(nom + "=");
    return p == std::string::npos ? -1 : std::atoll(ligne.c_str() + p + nom.size() + 1);
}

Page Charte(int n) {
    return test::LirePagePbm(std::string(VESKO_TEST_CHARTS) + "/itu" + std::to_string(n) + ".pbm");
}

modem::ResultatSession Envoyer(const BancEcm& banc, const RepertoireTemporaire& dir,
                               const std::string& fax, bool ecm) {
    modem::PortSerie port;
    std::string motif;
    EXPECT_EQ(port.Ouvrir(banc.A(), 115200, dir.Chemin(), motif), 0) << motif;
    modem::ModemClass1 m(port, std::getenv("VESKO_TRACE_MODEM") != nullptr);
    modem::OptionsSession o;
    o.fichier_fax = fax;
    o.numero = "5551234";
    o.modems = t30::ModemsPourFaxSpeed(5);
    o.identite = "+33 1 23 45 67 89";
    o.ecm = ecm;
    return modem::EnvoyerParModem(m, o, [] { return false; });
}

// The fax at envoi.tif in `dir` sent through the device, as the server
// drives it, with the per-call `mode`; the device's end of the action, none
// when the device does not open.
std::optional<FinAction> EmettreParLePeripherique(const BancEcm& banc,
                                                  const RepertoireTemporaire& dir,
                                                  const ModeAppel& mode = {}) {
    auto b = OuvrirPeripherique("modem:" + banc.A() + ";verrous=" + dir.Chemin());
    if (!b || !b->Ouvrir()) {
        ADD_FAILURE() << "the device does not open on " << banc.A();
        return std::nullopt;
    }
    ParametresFax p;
    p.phone_number = "5551234";
    p.fax_file_name = dir.Sous("envoi.tif");
    p.mode = mode;
    std::optional<FinAction> fin;
    b->Demarrer(kActionEmettre, p, [&fin](FinAction f) { fin = f; });
    while (!fin) g_main_context_iteration(nullptr, TRUE);
    b->Fermer();
    return fin;
}

void ExpectPagesIdentiques(const std::vector<Page>& envoyees, const std::vector<Page>& recues) {
    ASSERT_EQ(recues.size(), envoyees.size());
    for (size_t i = 0; i < envoyees.size(); ++i) {
        EXPECT_EQ(test::LignesDifferentes(test::SansBlancEnHaut(envoyees[i]),
                                          test::SansBlancEnHaut(recues[i])),
                  0)
            << "page " << i + 1;
    }
}

// Through the device, as the server drives it: chart 1 arrives whole, and the
// log says how many frames the damaged line cost.
TEST(ModemEcm, ChartOneArrivesWholeThroughADamagedLineAndTheLogCountsTheFramesSentAgain) {
    RepertoireTemporaire dir;
    const std::vector<Page> pages = {Charte(1)};
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, false);
    BancEcm banc(dir, "1");
    ASSERT_FALSE(banc.A().empty()) << banc.Journal();

    test::Signalements log;
    const std::optional<FinAction> fin = EmettreParLePeripherique(banc, dir);
    ASSERT_TRUE(fin);
    const std::string recu = banc.Recu();
    ASSERT_EQ(fin->fax_error, kFaxOk) << recu;
    EXPECT_EQ(fin->pages, 1);
    EXPECT_NE(recu.find("statut=0 pages=1 codage=t6 ecm=oui"), std::string::npos) << recu;
    EXPECT_GT(Champ(recu, "blocs_abimes"), 0) << recu;
    EXPECT_EQ(log.Compter("trames ECM réémises"), 1) << log.Tout();
    // The same count reaches the attempt's record through the call's report.
    EXPECT_GT(fin->appel.trames_reemises, 0);
    // The far end asked for exactly the frames we counted as sent again.
    EXPECT_EQ(Champ(recu, "trames_redemandees"), fin->appel.trames_reemises) << recu;
    EXPECT_NE(log.Compter(std::to_string(fin->appel.trames_reemises) + " trames ECM réémises"), 0)
        << log.Tout();
    ExpectPagesIdentiques(pages, banc.Pages());
}

// Three pages of different kinds, through the same damage: every page whole,
// each frame sent again counted in the result.
TEST(ModemEcm, AThreePageDocumentArrivesPixelForPixelThroughADamagedLine) {
    RepertoireTemporaire dir;
    const std::vector<Page> pages = {Charte(2), test::PageDeTest(900), Charte(4)};
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, true);
    BancEcm banc(dir, "1");
    ASSERT_FALSE(banc.A().empty()) << banc.Journal();
    const modem::ResultatSession r = Envoyer(banc, dir, dir.Sous("envoi.tif"), true);
    const std::string recu = banc.Recu();
    ASSERT_EQ(r.fax_error, kFaxOk) << recu;
    EXPECT_EQ(r.pages_confirmees, 3);
    EXPECT_TRUE(r.ecm);
    EXPECT_EQ(r.codage, T4_COMPRESSION_ITU_T6);
    EXPECT_GT(r.trames_reemises, 0);
    EXPECT_NE(recu.find("statut=0 pages=3 codage=t6 ecm=oui"), std::string::npos) << recu;
    EXPECT_GT(Champ(recu, "blocs_abimes"), 0) << recu;
    ExpectPagesIdentiques(pages, banc.Pages());
}

// The same line with ECM turned off: the rig's damage reaches the page (or
// the page is refused), which is what ECM is there for.
TEST(ModemEcm, WithoutEcmTheSameLineDamagesThePage) {
    RepertoireTemporaire dir;
    const Page charte = Charte(1);
    test::EcrireTiff(dir.Sous("envoi.tif"), {charte}, false);
    BancEcm banc(dir, "1");
    ASSERT_FALSE(banc.A().empty()) << banc.Journal();
    const modem::ResultatSession r = Envoyer(banc, dir, dir.Sous("envoi.tif"), false);
    const std::string recu = banc.Recu();
    EXPECT_FALSE(r.ecm);
    EXPECT_EQ(r.trames_reemises, 0);
    EXPECT_NE(recu.find("ecm=non"), std::string::npos) << recu;
    EXPECT_GT(Champ(recu, "blocs_abimes"), 0) << recu;
    const std::vector<Page> recues = banc.Pages();
    const bool abimee = r.pages_confirmees == 0 || recues.size() != 1 ||
                        test::LignesDifferentes(test::SansBlancEnHaut(charte),
                                                test::SansBlancEnHaut(recues[0])) > 0;
    EXPECT_TRUE(abimee) << "fax_error " << r.fax_error << ", " << recu;
}

// A third-party sender proves the rig's receiver: HylaFAX's faxsend (its
// program that sends one job through one modem, the one its queue daemon
// starts) sends chart 1 through the rig's modem A, in ECM, over the damaged
// line. faxsend runs by hand in a spool folder of the test's own: no daemon,
// no syslog, no lock in /var/lock (without -l it takes the modem as locked
// for it). Its job file holds what its queue would have written: the page's
// handling ("00P": one page, its two hex digits of page parameters at 0,
// then EOP; an empty one is refused), ECM asked (desiredec), 2-D MMR
// (desireddf), 14 400 bit/s (desiredbr).
TEST(ModemEcm, AThirdPartyEcmSenderGetsChartOneThroughTheRigsDamagedLine) {
    const std::string faxsend = "/usr/lib/hylafax/bin/faxsend";
    if (access(faxsend.c_str(), X_OK) != 0) {
        GTEST_SKIP() << faxsend << " is missing: scripts/install-deps installs hylafax-server";
    }
    RepertoireTemporaire dir;
    const std::string spool = dir.Sous("spool");
    for (const char* d : {"etc", "sendq", "docq", "log", "info", "status", "tmp", "client"}) {
        std::filesystem::create_directories(spool + "/" + d);
    }
    const Page charte = Charte(1);
    test::EcrireTiff(spool + "/docq/doc1.tif", {charte}, false);
    BancEcm banc(dir, "1");
    ASSERT_FALSE(banc.A().empty()) << banc.Journal();

    // faxsend names a modem "pts_6" for /dev/pts/6 and reads etc/config.pts_6.
    std::string modem = banc.A().substr(std::string("/dev/").size());
    std::replace(modem.begin(), modem.end(), '/', '_');
    std::ofstream(spool + "/etc/config." + modem)
        << "ModemType: Class1\nModemRate: 115200\nModemFlowControl: rtscts\n"
           "ModemResetCmds: \"\"\nModemDialCmd: ATDT%s\nClass1Cmd: AT+FCLASS=1\n"
           "Class1PPMWaitCmd: AT+FTS=7\nClass1TCFWaitCmd: AT+FTS=7\nClass1EOPWaitCmd: AT+FTS=9\n"
           "Class1SwitchingCmd: AT+FRS=7\nClass1ECMSupport: yes\nSessionTracing: 0x4F\n"
           "LocalIdentifier: \"+33 1 23 45 67 89\"\nFAXNumber: 5550000\n";
    std::ofstream(spool + "/sendq/q1")
        << "jobid:1\ngroupid:1\nstate:3\nmodem:any\nclient:localhost\njobtype:facsimile\n"
           "owner:vesko\nmailaddr:vesko@localhost\nsender:vesko\nnotify:none\n"
           "number:5551234\nexternal:5551234\ntsi:+33 1 23 45 67 89\n"
           "desiredbr:5\ndesireddf:3\ndesiredec:2\ndesiredst:0\ndesiredtl:0\nminbr:0\n"
           "resolution:196\npagewidth:215\npagelength:297\ntotpages:1\nusexvres:0\n"
           "useccover:0\nmaxtries:1\nmaxdials:1\nretrytime:0\npriority:127\nschedpri:127\n"
           "tts:0\nkilltime:4000000000\npagehandling:00P\nfax:0::docq/doc1.tif\n";

    test::Processus envoi(
        {"/bin/sh", "-c",
         "cd '" + spool + "' && exec " + faxsend + " -p -m " + modem + " sendq/q1"},
        dir.Sous("faxsend.log"));
    const int statut = envoi.Attendre(90);
    std::string session;
    for (const auto& f : std::filesystem::directory_iterator(spool + "/log")) {
        if (f.path().filename().string().rfind('c', 0) == 0) session += test::LireTexte(f.path());
    }
    const std::string recu = banc.Recu();
    // faxsend ends with 2 when the job is done (1 failed, 0 to try again).
    EXPECT_EQ(statut, 2) << test::LireTexte(dir.Sous("faxsend.log")) << session;
    EXPECT_NE(session.find("USE error correction mode"), std::string::npos) << session;
    EXPECT_NE(session.find("recv PPR"), std::string::npos) << session;
    EXPECT_NE(recu.find("statut=0 pages=1 codage=t6 ecm=oui"), std::string::npos) << recu;
    EXPECT_GT(Champ(recu, "blocs_abimes"), 0) << recu;
    EXPECT_GT(Champ(recu, "ppr"), 0) << recu;
    EXPECT_GT(Champ(recu, "trames_redemandees"), 0) << recu;
    // Every row arrives as sent, but for the last white row, which faxsend's
    // coder leaves out: the received page is one row shorter, all of it white.
    const std::vector<Page> recues = banc.Pages();
    ASSERT_EQ(recues.size(), 1u);
    Page attendue = charte;
    attendue.lignes.resize(recues[0].lignes.size());
    EXPECT_EQ(
        test::LignesDifferentes(test::SansBlancEnHaut(attendue), test::SansBlancEnHaut(recues[0])),
        0);
    ASSERT_LE(recues[0].lignes.size(), charte.lignes.size());
    for (size_t y = recues[0].lignes.size(); y < charte.lignes.size(); ++y) {
        EXPECT_EQ(std::count(charte.lignes[y].begin(), charte.lignes[y].end(), true), 0)
            << "row " << y << " is missing and was not white";
    }
    EXPECT_LE(charte.lignes.size() - recues[0].lignes.size(), 1u);
}

// A clean line: ECM and T.6 are used, and nothing is sent twice.
TEST(ModemEcm, ACleanLineSendsEveryFrameOnce) {
    RepertoireTemporaire dir;
    const std::vector<Page> pages = {test::PageDeTest(1200)};
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, false);
    BancEcm banc(dir, "0");
    ASSERT_FALSE(banc.A().empty()) << banc.Journal();
    const modem::ResultatSession r = Envoyer(banc, dir, dir.Sous("envoi.tif"), true);
    ASSERT_EQ(r.fax_error, kFaxOk) << banc.Recu();
    EXPECT_TRUE(r.ecm);
    EXPECT_EQ(r.codage, T4_COMPRESSION_ITU_T6);
    EXPECT_EQ(r.trames_reemises, 0);
    ExpectPagesIdentiques(pages, banc.Pages());
}

// The step-down's rungs through the device, as the queue asks them: the call
// starts at the rung's rate on the modem the rung names (and the far end
// confirms the page there), and a call without ECM asked goes without it.
TEST(ModemEcm, EachRungAskedOfTheDeviceIsTheRateTheCallRunsAt) {
    struct Cas {
        int palier;
        bool ecm;
        int debit;
    };
    // A rung inside V.17, and one inside V.29 without ECM: both start below
    // the fastest rate of their modem, which T.30 alone would not.
    const Cas cas[] = {{1, true, 12000}, {5, false, 7200}};
    for (const Cas& c : cas) {
        SCOPED_TRACE("palier " + std::to_string(c.palier));
        RepertoireTemporaire dir;
        test::EcrireTiff(dir.Sous("envoi.tif"), {test::PageDeTest(300)}, false);
        BancEcm banc(dir, "0");
        ASSERT_FALSE(banc.A().empty()) << banc.Journal();
        test::Signalements log;
        ModeAppel mode;
        mode.palier = c.palier;
        mode.ecm = c.ecm;
        const std::optional<FinAction> fin = EmettreParLePeripherique(banc, dir, mode);
        ASSERT_TRUE(fin);
        ASSERT_EQ(fin->fax_error, kFaxOk) << banc.Recu();
        EXPECT_EQ(fin->appel.debit, c.debit);
        EXPECT_EQ(fin->appel.debit_demande, c.debit);
        EXPECT_EQ(fin->appel.mode.palier, c.palier);
        EXPECT_EQ(fin->appel.ecm, c.ecm);
        EXPECT_EQ(fin->appel.trames_reemises, 0);
        EXPECT_EQ(log.Compter("appel à " + std::to_string(c.debit) + " bit/s (" +
                              t30::Palier(c.palier).nom + ")"),
                  1)
            << log.Tout();
    }
}

}  // namespace
}  // namespace vesko
