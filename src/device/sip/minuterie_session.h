// Session timers (RFC 4028) as our side of a call sees them: who refreshes
// the session, how often, and when it is over for want of a refresh.
//
// The SIP stack writes the headers (Supported: timer, Session-Expires,
// Min-SE, the 422 retry) and would refresh the session itself, but its own
// refresh re-INVITE repeats the SDP of our last INVITE, which is not the
// medium any more once the far end has moved the call to T.38. So the call
// refreshes first (at a third of the interval, and 2 s at least before the
// stack's own refresh, due at the half) with what it has now: an UPDATE without SDP when
// the far end allows UPDATE, otherwise a re-INVITE offering our current
// SDP unchanged. The negotiation below is the stack's, so that both agree
// on the interval and on the refresher.
//
// Invariants:
//  1. With no interval (none negotiated) nothing is ever due.
//  2. When we refresh, a refresh is due a third of the interval after the
//     last one (earlier for an interval under 12 s, never under 1 s); when
//     the far end refreshes, none is ours to send.
//  3. Either way, the session is over (our BYE) at
//     interval - min(32 s, interval / 3) after the last refresh that
//     succeeded, RFC 4028's time for the side that gives up; a refresh of
//     ours still unanswered then does not keep it alive.
#pragma once

#include <chrono>
#include <string_view>

namespace vesko::sip {

// The session-timer headers of one message of the far end: its
// Session-Expires (0: none), the refresher parameter ("uac", "uas" or
// empty), whether it says Supported: timer, and its Min-SE (0: none).
struct EnteteSession {
    unsigned secondes = 0;
    std::string_view rafraichisseur;
    bool gere = false;
    unsigned min_se = 0;
};

class MinuterieSession {
  public:
    using Horloge = std::chrono::steady_clock;

    // `demande_s`: the Session-Expires we ask (0: none); `min_se_s`: the
    // smallest interval we accept.
    MinuterieSession(unsigned demande_s, unsigned min_se_s)
        : demande_(demande_s), min_se_(min_se_s) {}

    // A 2xx to our INVITE, re-INVITE or UPDATE: we were the client.
    void Reponse(const EnteteSession& e, Horloge::time_point t) { Negocier(e, false, t); }
    // A re-INVITE or UPDATE of the far end that we answer 2xx.
    void Requete(const EnteteSession& e, Horloge::time_point t) { Negocier(e, true, t); }

    enum class Echeance { Rien, Rafraichir, Expiree };
    // What is due at `t`; `en_cours`: a refresh of ours is unanswered.
    Echeance Due(Horloge::time_point t, bool en_cours) const;
    // A refresh answered "491 Request Pending": tried again in 2 s.
    void Reessayer(Horloge::time_point t) { pas_avant_ = t + std::chrono::seconds(2); }

    // The interval in force (0: none); what our requests ask from now on.
    unsigned Intervalle() const { return intervalle_; }
    unsigned MinSe() const { return min_se_; }
    bool Nous() const { return nous_; }

  private:
    void Negocier(const EnteteSession& e, bool serveur, Horloge::time_point t);

    unsigned demande_, min_se_;
    unsigned intervalle_ = 0;
    bool nous_ = false;
    bool gere_ = false;  // the far end has said Supported: timer
    Horloge::time_point depuis_{}, pas_avant_{};
};

}  // namespace vesko::sip
