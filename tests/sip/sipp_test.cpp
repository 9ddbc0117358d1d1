// Far ends scripted with sipp (Debian's sip-tester): the signalling of
// session timers, refreshes refused, a T.38 re-INVITE refused and a far end
// that never hangs up. sipp speaks no T.30, so each scenario proves what
// crosses the wire (sipp fails the call on a message it does not expect or
// on a header a check does not find) and how our call ends; the faxes
// themselves are proven by the rig's far end (appel_sip_test, operateur_test).
//
// Each scenario is a file tests/sip/sipp/NAME.xml.in whose @KEY@ are
// replaced by the test (sipp's own keywords do not reach attributes such as
// a pause's length).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "banc_sip.h"
#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/sip/appel_sip.h"

namespace vesko::sip {
namespace {

bool SippPresent() {
    const char* chemin = std::getenv("PATH");
    std::string reste = chemin != nullptr ? chemin : "/usr/bin";
    for (size_t debut = 0;;) {
        const size_t fin = reste.find(':', debut);
        const std::string dossier = reste.substr(debut, fin - debut);
        if (!dossier.empty() && ::access((dossier + "/sipp").c_str(), X_OK) == 0) return true;
        if (fin == std::string::npos) return false;
        debut = fin + 1;
    }
}

#define VESKO_SIPP_REQUIS()                                                                 \
    do {                                                                                    \
        if (!SippPresent()) GTEST_SKIP() << "sipp absent : installer le paquet sip-tester"; \
    } while (0)

struct AppelSipp {
    ResultatAppelSip r;
    int sortie = -1;       // sipp's: 0 when the whole scenario was played
    std::string messages;  // what sipp saw and said, for a failure's message
    double secondes = 0;   // our call, from the INVITE to its end
};

// One call from us to sipp playing `scenario` with `cles` replaced, with
// our port options `options`; a one-page fax to send.
AppelSipp Appeler(const std::string& scenario, const std::map<std::string, std::string>& cles,
                  const std::string& options = "") {
    test::RepertoireTemporaire dir;
    test::EcrireTiff(dir.Sous("envoi.tif"), {test::PageDeTest(200)}, true);
    std::string texte = test::LireTexte(VESKO_SOURCE_DIR "/tests/sip/sipp/" + scenario + ".xml.in");
    for (const auto& [cle, valeur] : cles) {
        for (size_t p; (p = texte.find("@" + cle + "@")) != std::string::npos;) {
            texte.replace(p, cle.size() + 2, valeur);
        }
    }
    EXPECT_FALSE(std::regex_search(texte, std::regex("@[A-Z]+@"))) << scenario << ": a key left";
    std::ofstream(dir.Sous("scenario.xml")) << texte;

    const int port = test::PortLibre();
    test::Processus sipp({"sipp",
                          "-sf",
                          dir.Sous("scenario.xml"),
                          "-i",
                          "127.0.0.1",
                          "-p",
                          std::to_string(port),
                          "-mp",
                          std::to_string(test::PortLibre()),
                          "-m",
                          "1",
                          "-nostdin",
                          "-timeout",
                          "30",
                          "-timeout_error",
                          "-trace_msg",
                          "-message_file",
                          dir.Sous("messages.log"),
                          "-trace_err",
                          "-error_file",
                          dir.Sous("erreurs.log")},
                         dir.Sous("sipp.log"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // sipp binds its port

    DemandeAppelSip d;
    std::string motif;
    EXPECT_TRUE(LireOptionsSip(
        "127.0.0.1:" + std::to_string(port) + ";local=127.0.0.1;sonnerie=5" + options, d.options,
        motif))
        << motif;
    d.numero = "0145550100";
    d.trace = std::getenv("VESKO_TRACE_SIP") != nullptr;
    d.t30.appelant = true;
    d.t30.fichier_emis = dir.Sous("envoi.tif");
    AppelSipp a;
    const auto debut = std::chrono::steady_clock::now();
    a.r = AppelerSip(d, [] { return false; });
    a.secondes = std::chrono::duration<double>(std::chrono::steady_clock::now() - debut).count();
    a.sortie = sipp.Attendre(10);
    a.messages = "--- sipp\n" + test::LireTexte(dir.Sous("sipp.log")) + "--- erreurs\n" +
                 test::LireTexte(dir.Sous("erreurs.log")) + "--- messages\n" +
                 test::LireTexte(dir.Sous("messages.log"));
    return a;
}

// The far end asks a 4 s session and refreshes it every 1.5 s (UPDATE,
// re-INVITE without SDP, UPDATE), then hangs up at 6 s: our answers carry
// Session-Expires, our offer in the 200 is our audio, and the session
// outlives its interval. The call was ended by the line before T.30
// finished: 32012, no page.
TEST(Sipp, TheFarEndsRefreshesKeepTheSessionBeyondItsInterval) {
    VESKO_SIPP_REQUIS();
    const AppelSipp a =
        Appeler("rafraichi_par_le_distant", {{"SE", "4"}, {"PAS", "1500"}}, ";session=4");
    EXPECT_EQ(a.sortie, 0) << a.messages;
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
    EXPECT_EQ(a.r.t30.pages_confirmees, 0);
    EXPECT_GT(a.secondes, 5.5) << "the session lasted past its 4 s";
    EXPECT_LT(a.secondes, 10);
}

// The far end leaves the refreshes of a 6 s session to us: we refresh every
// second (2 s before the stack's own at the half), with UPDATE when its Allow names UPDATE,
// otherwise with a re-INVITE offering our SDP unchanged, and the media goes on.
TEST(Sipp, WeRefreshTheSessionWithUpdateOrWithAReInvite) {
    VESKO_SIPP_REQUIS();
    for (const char* scenario : {"rafraichi_par_nous_update", "rafraichi_par_nous_reinvite"}) {
        SCOPED_TRACE(scenario);
        const AppelSipp a = Appeler(scenario, {{"SE", "6"}}, ";session=6");
        EXPECT_EQ(a.sortie, 0) << a.messages;
        EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
        EXPECT_GT(a.secondes, 2.0) << "two refreshes, a second apart";
        EXPECT_LT(a.secondes, 6);
    }
}

// Our refresh re-INVITE offers the medium the call is in: after the
// gateway's own re-INVITE to T.38, T.38 (the SDP of our answer to it), not
// the audio of our first INVITE, which would take the fax back to G.711.
TEST(Sipp, OurRefreshAfterTheGatewayMovedTheCallToT38OffersT38) {
    VESKO_SIPP_REQUIS();
    const AppelSipp a = Appeler("rafraichi_par_nous_en_t38", {{"SE", "6"}}, ";session=6");
    EXPECT_EQ(a.sortie, 0) << a.messages;
    EXPECT_TRUE(a.r.t38);
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
}

// A refresh of ours that fails ends the call at once: a server error with
// our BYE; 408 and 481 (the far end says the dialog is gone) with the end
// of the dialog by the SIP stack, no BYE (RFC 5057). No answer at all ends
// it when the session expires (4 s of 6) and 3 s of waiting for a BYE that
// the stack holds behind the unanswered UPDATE. The outcome is the line's end: 32012,
// the pages confirmed so far (none here).
TEST(Sipp, ARefreshThatFailsEndsTheCall) {
    VESKO_SIPP_REQUIS();
    const std::string bye = R"(<recv request="BYE"/>
  <send><![CDATA[
      SIP/2.0 200 OK
      [last_Via:]
      [last_From:]
      [last_To:]
      [last_Call-ID:]
      [last_CSeq:]
      Content-Length: 0

  ]]></send>
)";
    const std::string rien = R"(<pause milliseconds="1000"/>
)";
    struct Cas {
        const char* scenario;
        const char* statut;
        const std::string& fin;
        double au_plus_s;  // our call is over before this
    };
    for (const Cas& c :
         {Cas{"rafraichissement_refuse", "500 Server Internal Error", bye, 3},
          Cas{"rafraichissement_refuse", "408 Request Timeout", rien, 3},
          Cas{"rafraichissement_refuse", "481 Call/Transaction Does Not Exist", rien, 3},
          Cas{"rafraichissement_sans_reponse", "", rien, 8}}) {
        SCOPED_TRACE(std::string(c.scenario) + " " + c.statut);
        const AppelSipp a =
            Appeler(c.scenario, {{"SE", "6"}, {"STATUT", c.statut}, {"FIN", c.fin}}, ";session=6");
        EXPECT_EQ(a.sortie, 0) << a.messages;
        EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
        EXPECT_EQ(a.r.t30.pages_confirmees, 0);
        EXPECT_GT(a.secondes, 0.9) << "not before the refresh was due";
        EXPECT_LT(a.secondes, c.au_plus_s);
    }
}

// A far end that takes the refreshes on itself and then neither refreshes,
// nor hangs up, nor answers our BYE: the session expires (4 s of 6), our
// BYE goes out, and we give up waiting for its answer after 3 s.
TEST(Sipp, AFarEndThatNeverHangsUpNorRefreshesDoesNotHangTheCall) {
    VESKO_SIPP_REQUIS();
    const AppelSipp a = Appeler("jamais_de_bye", {{"SE", "6"}}, ";session=6");
    EXPECT_EQ(a.sortie, 0) << a.messages;
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
    EXPECT_GT(a.secondes, 3.5) << "not before the session expired";
    EXPECT_LT(a.secondes, 9);
}

// 422 Session Interval Too Small: the INVITE goes again asking the far
// end's Min-SE, and the session then runs at that interval.
TEST(Sipp, A422IsAnsweredWithTheIntervalTheFarEndAsks) {
    VESKO_SIPP_REQUIS();
    const AppelSipp a =
        Appeler("intervalle_trop_court", {{"SE", "3"}, {"MINSE", "6"}}, ";session=3");
    EXPECT_EQ(a.sortie, 0) << a.messages;
    EXPECT_TRUE(a.r.etabli);
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
}

}  // namespace
}  // namespace vesko::sip
