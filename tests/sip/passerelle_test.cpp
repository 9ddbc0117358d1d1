// Calls through third-party SIP and media: kamailio as the proxy, rtpengine
// as the T.38 gateway, the rig's far end behind them. The UDPTL and SDP we
// read here are theirs, not ours; what arrives is still the page sent,
// pixel for pixel, and no call is left in rtpengine afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "banc_passerelle.h"
#include "banc_sip.h"
#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/sip/appel_sip.h"

namespace vesko::sip {
namespace {

using test::Page;
using test::RepertoireTemporaire;

struct Appel {
    ResultatAppelSip r;
    std::vector<Page> recues;
    std::string journaux;
    int appels_restants = -1;
    std::string liste;
};

Appel Faire(const std::string& numero, const std::vector<Page>& pages, const std::string& options,
            const test::OptionsPasserelle& o, const std::string& secret = "",
            bool trace = std::getenv("VESKO_TRACE_SIP") != nullptr) {
    RepertoireTemporaire dir;
    test::BancSip banc(dir.Chemin());
    test::BancPasserelle passerelle(dir.Chemin(), banc.Port(), o);
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, true);
    DemandeAppelSip d;
    std::string motif;
    EXPECT_TRUE(LireOptionsSip(
        "127.0.0.1:" + std::to_string(passerelle.PortProxy()) + ";local=127.0.0.1" + options,
        d.options, motif))
        << motif;
    d.secret = secret;
    d.numero = numero;
    d.trace = trace;
    d.t30.appelant = true;
    d.t30.fichier_emis = dir.Sous("envoi.tif");
    d.t30.identite = "+33 1 23 45 67 89";
    Appel a;
    a.r = AppelerSip(d, [] { return false; });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    a.recues = test::LireTiff(banc.Recu(1));
    a.appels_restants = passerelle.AppelsEnCours();
    a.liste = passerelle.ListeAppels();
    a.journaux = banc.Journal() + passerelle.Journaux();
    return a;
}

void AttendreIdentiques(const std::vector<Page>& envoyees, const Appel& a) {
    EXPECT_EQ(a.r.fax_error, 0) << a.journaux;
    ASSERT_EQ(a.recues.size(), envoyees.size()) << a.journaux;
    for (size_t i = 0; i < envoyees.size(); ++i) {
        EXPECT_TRUE(a.recues[i].lignes == envoyees[i].lignes) << "page " << i + 1;
    }
    // The call is gone from the gateway once we hung up.
    EXPECT_EQ(a.appels_restants, 0) << a.liste;
}

TEST(Passerelle, OurT38ReachesAG711FarEndThroughTheGateway) {
    const std::vector<Page> pages = {test::LirePagePbm(VESKO_TEST_CHARTS "/itu1.pbm")};
    const Appel a = Faire("0145550004", pages, "", test::OptionsPasserelle{});
    AttendreIdentiques(pages, a);
    EXPECT_TRUE(a.r.t38);
}

TEST(Passerelle, OurG711ReachesAT38FarEndThroughTheGateway) {
    VESKO_MATRICE_SEULEMENT();
    const std::vector<Page> pages = {test::LirePagePbm(VESKO_TEST_CHARTS "/itu1.pbm")};
    const Appel a = Faire("0145550100", pages, ";t38=non", test::OptionsPasserelle{});
    AttendreIdentiques(pages, a);
    EXPECT_FALSE(a.r.t38);
}

TEST(Passerelle, TenPercentLossOnTheGatewaysT38LegIsRecovered) {
    VESKO_MATRICE_SEULEMENT();
    // The far end loses 10 % each way of the UDPTL it shares with rtpengine,
    // whose redundancy and our receiver's must cover it; three pages, ECM.
    const std::vector<Page> pages = {test::PageDeTest(900), test::PageDeTest(600),
                                     test::PageDeTest(800)};
    const Appel a = Faire("0145550005", pages, ";t38=non", test::OptionsPasserelle{});
    AttendreIdentiques(pages, a);
}

TEST(Passerelle, DigestAuthenticationWithTheRightSecretAndTheWrongOne) {
    test::OptionsPasserelle o;
    o.authentification = true;
    const std::vector<Page> pages = {test::PageDeTest(300)};
    const Appel bon = Faire("0145550486", pages, ";utilisateur=fax", o, o.secret);
    // Through the proxy's challenge to the far end, which is busy.
    EXPECT_EQ(bon.r.fax_error, kFaxOccupe) << bon.journaux;
    const Appel mauvais = Faire("0145550486", pages, ";utilisateur=fax", o, "pas-le-bon");
    EXPECT_EQ(mauvais.r.fax_error, kFaxModemMuet) << mauvais.journaux;
    const Appel sans = Faire("0145550486", pages, "", o);
    EXPECT_EQ(sans.r.fax_error, kFaxModemMuet) << sans.journaux;
}

TEST(Passerelle, TheTraceShowsEverySipMessageButNeverThePassword) {
    // Over TCP to the proxy, which challenges us: the trace must show both
    // INVITEs, the challenge and our credentials, and the password nowhere.
    test::OptionsPasserelle o;
    o.authentification = true;
    testing::internal::CaptureStderr();
    const Appel a = Faire("0145550486", {test::PageDeTest(100)}, ";transport=tcp;utilisateur=fax",
                          o, o.secret, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(a.r.fax_error, kFaxOccupe) << a.journaux;
    for (const char* attendu :
         {"INVITE sip:0145550486@127.0.0.1", "SIP/2.0 407", "Proxy-Authorization: Digest",
          "SIP/2.0 486", "/TCP 127.0.0.1", "vesko-sip: nua_r_invite 486"}) {
        EXPECT_NE(trace.find(attendu), std::string::npos) << attendu << "\n" << trace;
    }
    EXPECT_EQ(trace.find(o.secret), std::string::npos) << trace;
}

}  // namespace
}  // namespace vesko::sip
