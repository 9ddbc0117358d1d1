// Whole calls of the SIP device against the rig's far end on 127.0.0.1:
// T.38 both ways of getting there, G.711 where T.38 is refused, and each
// outcome of the table in docs/sip.md.
#include "device/sip/appel_sip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "banc_sip.h"
#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"

namespace vesko::sip {
namespace {

using test::Page;
using test::RepertoireTemporaire;

bool Trace() { return std::getenv("VESKO_TRACE_SIP") != nullptr; }

struct Appel {
    ResultatAppelSip r;
    std::vector<Page> recues;
    std::string journal;
};

Appel Faire(const std::string& numero, const std::vector<Page>& pages,
            const std::string& options = "", int port = 0, bool tcp = false) {
    RepertoireTemporaire dir;
    test::BancSip banc(dir.Chemin(), tcp);
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, true);
    DemandeAppelSip d;
    std::string motif;
    const int p = port != 0 ? port : banc.Port();
    EXPECT_TRUE(LireOptionsSip("127.0.0.1:" + std::to_string(p) + ";local=127.0.0.1" + options,
                               d.options, motif))
        << motif;
    d.numero = numero;
    d.trace = Trace();
    d.t30.appelant = true;
    d.t30.fichier_emis = dir.Sous("envoi.tif");
    d.t30.identite = "+33 1 23 45 67 89";
    Appel a;
    a.r = AppelerSip(d, [] { return false; });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the far end writes its file
    a.recues = test::LireTiff(banc.Recu(1));
    a.journal = banc.Journal();
    return a;
}

void AttendreIdentiques(const std::vector<Page>& envoyees, const Appel& a) {
    EXPECT_EQ(a.r.fax_error, 0) << a.journal;
    EXPECT_EQ(a.r.t30.pages_confirmees, static_cast<int>(envoyees.size()));
    ASSERT_EQ(a.recues.size(), envoyees.size()) << a.journal;
    for (size_t i = 0; i < envoyees.size(); ++i) {
        EXPECT_TRUE(a.recues[i].lignes == envoyees[i].lignes) << "page " << i + 1;
    }
}

TEST(AppelSip, TheFarEndsReInviteMovesTheCallToT38) {
    const std::vector<Page> pages = {test::PageDeTest(700)};
    const Appel a = Faire("0145550100", pages);
    AttendreIdentiques(pages, a);
    EXPECT_TRUE(a.r.t38);
    EXPECT_TRUE(a.r.t30.ecm);
    EXPECT_EQ(a.r.statut_sip, 200);
}

TEST(AppelSip, OverTcpTheWholeDialogGoesThroughTheStream) {
    // CI checks TCP signalling through kamailio in the trace test.
    VESKO_MATRICE_SEULEMENT();
    // The far end listens on TCP only: the INVITE, its re-INVITE to T.38
    // and the BYE all cross the stream.
    const std::vector<Page> pages = {test::PageDeTest(100)};
    const Appel a = Faire("0145550100", pages, ";transport=tcp", 0, true);
    AttendreIdentiques(pages, a);
    EXPECT_TRUE(a.r.t38);
}

TEST(AppelSip, APageLongerThanA4IsCutForAFarEndWhoseDisSaysA4) {
    // 2500 fine lines, a frame on every row (no white row to cut at) and a
    // diagonal, so that a row lost or moved shows; light, to send fast.
    Page longue;
    for (int y = 0; y < 2500; ++y) {
        std::vector<bool> l(longue.largeur, false);
        for (int x = 0; x < longue.largeur; ++x) {
            l[x] = x < 8 || x >= longue.largeur - 8 || y < 8 || y >= 2492 || x == y % 1700 + 10;
        }
        longue.lignes.push_back(std::move(l));
    }
    const Appel a = Faire("0145550007", {longue});
    EXPECT_EQ(a.r.fax_error, 0) << a.journal;
    EXPECT_EQ(a.r.t30.pages_confirmees, 2);
    ASSERT_EQ(a.recues.size(), 2u) << a.journal;
    EXPECT_EQ(a.recues[0].lignes.size(), static_cast<size_t>(kLignesA4Fine));
    // Not a row lost: the two pages are the page sent.
    std::vector<std::vector<bool>> lignes = a.recues[0].lignes;
    lignes.insert(lignes.end(), a.recues[1].lignes.begin(), a.recues[1].lignes.end());
    EXPECT_TRUE(lignes == longue.lignes);
}

TEST(AppelSip, HearingFaxTonesWeReInviteToT38) {
    VESKO_MATRICE_SEULEMENT();
    const std::vector<Page> pages = {test::PageDeTest(500)};
    const Appel a = Faire("0145550006", pages);
    AttendreIdentiques(pages, a);
    EXPECT_TRUE(a.r.t38);
}

TEST(AppelSip, WhenT38IsRefusedTheFaxGoesInG711) {
    const std::vector<Page> pages = {test::PageDeTest(500)};
    const Appel a = Faire("0145550004", pages, ";audio=pcma");
    AttendreIdentiques(pages, a);
    EXPECT_FALSE(a.r.t38);
}

TEST(AppelSip, WithT38OffTheCallStaysInG711) {
    VESKO_MATRICE_SEULEMENT();
    const std::vector<Page> pages = {test::PageDeTest(400)};
    const Appel a = Faire("0145550100", pages, ";t38=non");
    AttendreIdentiques(pages, a);
    EXPECT_FALSE(a.r.t38);
}

TEST(AppelSip, TenPercentLossEachWayIsRecoveredInT38) {
    VESKO_MATRICE_SEULEMENT();
    const std::vector<Page> pages = {test::PageDeTest(900), test::PageDeTest(600),
                                     test::PageDeTest(800)};
    const Appel a = Faire("0145550005", pages);
    AttendreIdentiques(pages, a);
    EXPECT_TRUE(a.r.t38);
}

// Each row of the outcome table in docs/sip.md that a final status gives.
TEST(AppelSip, EachFinalStatusGivesTheDevicesCode) {
    struct Cas {
        const char* numero;
        int code;
    };
    const std::vector<Cas> cas = {
        {"0145550486", kFaxOccupe},
        {"0145550600", kFaxOccupe},
        {"0145550404", kFaxParametreInvalide},
        {"0145550484", kFaxParametreInvalide},
        {"0145550604", kFaxParametreInvalide},
        {"0145550480", kFaxEchecEmission},
        {"0145550408", kFaxEchecEmission},
        {"0145550487", kFaxEchecEmission},
        {"0145550403", kFaxModemMuet},
        {"0145550503", kFaxModemMuet},
        {"0145550401", kFaxModemMuet},
    };
    const std::vector<Page> pages = {test::PageDeTest(100)};
    for (const Cas& c : cas) {
        const Appel a = Faire(c.numero, pages);
        EXPECT_EQ(a.r.fax_error, c.code) << c.numero;
        EXPECT_FALSE(a.r.etabli) << c.numero;
    }
}

TEST(AppelSip, NoAnswerWithinTheRingingTimeIsCancelled) {
    const Appel a = Faire("0145550002", {test::PageDeTest(100)}, ";sonnerie=2");
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
    EXPECT_EQ(a.r.statut_sip, 487);
}

TEST(AppelSip, AProxyThatNeverAnswersIsAConfigurationFault) {
    // A port where nothing listens: no response ever comes.
    const Appel a = Faire("0145550100", {test::PageDeTest(100)}, "", test::PortLibre());
    EXPECT_EQ(a.r.fax_error, kFaxModemMuet);
}

// Slow rows (T.30's 35 s time-out): run with VESKO_SIP_MATRICE=1.
TEST(AppelSip, AFarEndThatAnswersInSilenceIsAFailedSend) {
    VESKO_MATRICE_SEULEMENT();
    const Appel a = Faire("0145550003", {test::PageDeTest(100)});
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
    EXPECT_TRUE(a.r.etabli);
}

TEST(AppelSip, ANumberThatIsNotDialableIsNeverCalled) {
    const Appel a = Faire("01 45 55<script>", {test::PageDeTest(100)});
    EXPECT_EQ(a.r.fax_error, kFaxParametreInvalide);
    EXPECT_EQ(a.r.statut_sip, 0);
}

}  // namespace
}  // namespace vesko::sip
