// Who refreshes a session, how often, and when it expires: the negotiation
// the SIP stack makes, which ours must match so that our refresh comes
// first and both sides agree on the interval.
#include "device/sip/minuterie_session.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vesko::sip {
namespace {

using Horloge = MinuterieSession::Horloge;
using Echeance = MinuterieSession::Echeance;
using std::chrono::milliseconds;

TEST(MinuterieSession, NegotiatesTheIntervalAndTheRefresherAsTheStackDoes) {
    struct Cas {
        const char* quoi;
        unsigned demande, min_se;  // ours
        EnteteSession e;
        bool requete;  // a request of the far end (else a 2xx to ours)
        unsigned intervalle;
        bool nous;
    };
    const Cas cas[] = {
        {"2xx refresher=uac: we refresh", 1800, 90, {90, "uac", true, 0}, false, 90, true},
        {"2xx refresher=uas: the far end does", 1800, 90, {90, "uas", true, 0}, false, 90, false},
        {"2xx naming no refresher: the client does",
         1800,
         90,
         {120, "", true, 0},
         false,
         120,
         true},
        {"far end's request refresher=uac: it does",
         1800,
         90,
         {90, "uac", true, 0},
         true,
         90,
         false},
        {"far end's request refresher=uas: we do", 1800, 90, {90, "uas", true, 0}, true, 90, true},
        {"far end's request naming none: it does", 1800, 90, {90, "", true, 0}, true, 90, false},
        {"a far end without timers leaves it to us",
         1800,
         90,
         {90, "uas", false, 0},
         false,
         90,
         true},
        {"no Session-Expires: ours", 1800, 90, {0, "", true, 0}, false, 1800, true},
        {"never below our Min-SE", 1800, 90, {60, "uac", true, 0}, false, 90, true},
        {"never below the far end's Min-SE", 1800, 90, {90, "uac", true, 120}, false, 120, true},
        {"a 2xx may ask more than we did (after a 422)", 3, 3, {6, "uac", true, 0}, false, 6, true},
        {"a far end's request never raises ours", 90, 90, {600, "uac", true, 0}, true, 90, false},
        {"none asked, none answered: no timer", 0, 90, {0, "", false, 0}, false, 0, true},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE(c.quoi);
        MinuterieSession m(c.demande, c.min_se);
        if (c.requete) {
            m.Requete(c.e, Horloge::now());
        } else {
            m.Reponse(c.e, Horloge::now());
        }
        EXPECT_EQ(m.Intervalle(), c.intervalle);
        if (c.intervalle != 0) {
            EXPECT_EQ(m.Nous(), c.nous);
        }
    }
}

TEST(MinuterieSession, RefreshesAtAThirdAndExpiresBeforeTheEnd) {
    const auto t0 = Horloge::now();
    struct Cas {
        unsigned intervalle;
        long long rafraichir_ms;  // when our refresh is due
        long long expiree_ms;     // when the session is over without one
    };
    // A third of the interval, 2 s before the stack's at the half, 1 s at
    // least; over at interval - min(32 s, interval / 3).
    for (const Cas& c : {Cas{90, 30000, 60000}, Cas{1800, 600000, 1768000}, Cas{6, 1000, 4000},
                         Cas{9, 2500, 6000}}) {
        SCOPED_TRACE(c.intervalle);
        MinuterieSession nous(c.intervalle, 2);
        nous.Reponse({c.intervalle, "uac", true, 0}, t0);
        EXPECT_EQ(nous.Due(t0 + milliseconds(c.rafraichir_ms - 10), false), Echeance::Rien);
        EXPECT_EQ(nous.Due(t0 + milliseconds(c.rafraichir_ms), false), Echeance::Rafraichir);
        // While our refresh is unanswered nothing more is sent, until the
        // session is over.
        EXPECT_EQ(nous.Due(t0 + milliseconds(c.expiree_ms - 10), true), Echeance::Rien);
        EXPECT_EQ(nous.Due(t0 + milliseconds(c.expiree_ms), true), Echeance::Expiree);

        MinuterieSession eux(c.intervalle, 2);
        eux.Reponse({c.intervalle, "uas", true, 0}, t0);
        EXPECT_EQ(eux.Due(t0 + milliseconds(c.expiree_ms - 10), false), Echeance::Rien)
            << "the far end refreshes: nothing of ours is due";
        EXPECT_EQ(eux.Due(t0 + milliseconds(c.expiree_ms), false), Echeance::Expiree);
        // Its refresh renews the session.
        eux.Requete({c.intervalle, "uac", true, 0}, t0 + milliseconds(c.expiree_ms - 100));
        EXPECT_EQ(eux.Due(t0 + milliseconds(c.expiree_ms), false), Echeance::Rien);
    }
}

TEST(MinuterieSession, ARefreshAnswered491IsTriedAgainTwoSecondsLater) {
    const auto t0 = Horloge::now();
    MinuterieSession m(90, 90);
    m.Reponse({90, "uac", true, 0}, t0);
    m.Reessayer(t0 + milliseconds(30000));
    EXPECT_EQ(m.Due(t0 + milliseconds(31990), false), Echeance::Rien);
    EXPECT_EQ(m.Due(t0 + milliseconds(32000), false), Echeance::Rafraichir);
}

}  // namespace
}  // namespace vesko::sip
