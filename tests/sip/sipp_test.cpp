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

// What a far end that takes our BYE answers, and what one says when it
// leaves the dialog's end to the SIP stack: nothing, a second long.
const char* const kRepondAuBye = R"(<recv request="BYE"/>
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
const char* const kRien = R"(<pause milliseconds="1000"/>
)";

// One scenario and how our call ends in it. In every one sipp plays the
// whole scenario, the call is set up, and the line ends it before T.30 is
// through (32012) with no page confirmed, since sipp speaks no T.30.
struct Scenario {
    const char* nom;      // the case's, for the test's name
    const char* fichier;  // tests/sip/sipp/FICHIER.xml.in
    // The session interval in seconds: the far end's Session-Expires (@SE@)
    // and the one our port asks.
    int session;
    std::map<std::string, std::string> cles = {};  // the scenario's other keys
    // Our call, from the INVITE to its end, lasts more than `apres_s` (for
    // the reason `pourquoi`) and less than `avant_s`; 0 and 0: not timed.
    double apres_s = 0, avant_s = 0;
    const char* pourquoi = "";
    bool t38 = false;  // the call was moved to T.38
};

// A refresh of ours answered with `statut` (none: not answered), the far
// end then doing `fin`; our call over before `avant_s`.
Scenario Refus(const char* nom, const char* fichier, const char* statut, const char* fin,
               double avant_s) {
    return {.nom = nom,
            .fichier = fichier,
            .session = 6,
            .cles = {{"STATUT", statut}, {"FIN", fin}},
            .apres_s = 0.9,
            .avant_s = avant_s,
            .pourquoi = "not before the refresh was due"};
}

std::vector<Scenario> Scenarios() {
    return {
        // The far end asks a 4 s session and refreshes it every 1.5 s
        // (UPDATE, re-INVITE without SDP, UPDATE), then hangs up at 6 s: our
        // answers carry Session-Expires, our offer in the 200 is our audio,
        // and the session outlives its interval.
        {.nom = "le_distant_rafraichit",
         .fichier = "rafraichi_par_le_distant",
         .session = 4,
         .cles = {{"PAS", "1500"}},
         .apres_s = 5.5,
         .avant_s = 10,
         .pourquoi = "the session lasted past its 4 s"},
        // The far end leaves the refreshes of a 6 s session to us: we
        // refresh every second (2 s before the stack's own at the half), with
        // UPDATE when its Allow names UPDATE, otherwise with a re-INVITE
        // offering our SDP unchanged, and the media goes on.
        {.nom = "nous_rafraichissons_par_update",
         .fichier = "rafraichi_par_nous_update",
         .session = 6,
         .apres_s = 2.0,
         .avant_s = 6,
         .pourquoi = "two refreshes, a second apart"},
        {.nom = "nous_rafraichissons_par_reinvite",
         .fichier = "rafraichi_par_nous_reinvite",
         .session = 6,
         .apres_s = 2.0,
         .avant_s = 6,
         .pourquoi = "two refreshes, a second apart"},
        // Our refresh re-INVITE offers the medium the call is in: after the
        // gateway's own re-INVITE to T.38, T.38 (the SDP of our answer to
        // it), not the audio of our first INVITE, which would take the fax
        // back to G.711.
        {.nom = "notre_rafraichissement_apres_t38_offre_t38",
         .fichier = "rafraichi_par_nous_en_t38",
         .session = 6,
         .t38 = true},
        // A refresh of ours that fails ends the call at once: a server error
        // with our BYE; 408 and 481 (the far end says the dialog is gone)
        // with the end of the dialog by the SIP stack, no BYE (RFC 5057). No
        // answer at all ends it when the session expires (4 s of 6) and 3 s
        // of waiting for a BYE that the stack holds behind the unanswered
        // UPDATE. The pages confirmed so far stay the outcome's (none here).
        Refus("rafraichissement_refuse_500", "rafraichissement_refuse", "500 Server Internal Error",
              kRepondAuBye, 3),
        Refus("rafraichissement_refuse_408", "rafraichissement_refuse", "408 Request Timeout",
              kRien, 3),
        Refus("rafraichissement_refuse_481", "rafraichissement_refuse",
              "481 Call/Transaction Does Not Exist", kRien, 3),
        Refus("rafraichissement_sans_reponse", "rafraichissement_sans_reponse", "", kRien, 8),
        // A far end that takes the refreshes on itself and then neither
        // refreshes, nor hangs up, nor answers our BYE: the session expires
        // (4 s of 6), our BYE goes out, and we give up waiting for its answer
        // after 3 s.
        {.nom = "un_distant_qui_ne_raccroche_jamais",
         .fichier = "jamais_de_bye",
         .session = 6,
         .apres_s = 3.5,
         .avant_s = 9,
         .pourquoi = "not before the session expired"},
        // 422 Session Interval Too Small: the INVITE goes again asking the
        // far end's Min-SE, and the session then runs at that interval.
        {.nom = "un_422_repondu_par_l_intervalle_demande",
         .fichier = "intervalle_trop_court",
         .session = 3,
         .cles = {{"MINSE", "6"}}},
    };
}

class Sipp : public ::testing::TestWithParam<Scenario> {};

TEST_P(Sipp, TheCallEndsAsTheScenarioLeadsIt) {
    VESKO_SIPP_REQUIS();
    const Scenario& c = GetParam();
    std::map<std::string, std::string> cles = c.cles;
    cles["SE"] = std::to_string(c.session);
    const AppelSipp a = Appeler(c.fichier, cles, ";session=" + std::to_string(c.session));
    EXPECT_EQ(a.sortie, 0) << a.messages;
    EXPECT_TRUE(a.r.etabli);
    EXPECT_EQ(a.r.t38, c.t38);
    EXPECT_EQ(a.r.fax_error, kFaxEchecEmission);
    EXPECT_EQ(a.r.t30.pages_confirmees, 0);
    if (c.avant_s > 0) {
        EXPECT_GT(a.secondes, c.apres_s) << c.pourquoi;
        EXPECT_LT(a.secondes, c.avant_s);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Sipp, ::testing::ValuesIn(Scenarios()),
                         [](const auto& info) { return std::string(info.param.nom); });

}  // namespace
}  // namespace vesko::sip
