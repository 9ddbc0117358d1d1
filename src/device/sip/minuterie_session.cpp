#include "device/sip/minuterie_session.h"

#include <algorithm>

namespace vesko::sip {

// The stack's negotiation: the far end's Session-Expires, or ours when it
// gave none (a request of the far end never raising ours), never below
// either side's Min-SE. The
// refresher is the one the far end named (its "uac" is whoever sent the
// request); unnamed, the client of the transaction refreshes. A far end that
// has never said Supported: timer leaves the refreshes to us, whatever it
// names.
void MinuterieSession::Negocier(const EnteteSession& e, bool serveur, Horloge::time_point t) {
    gere_ = gere_ || e.gere;
    unsigned intervalle = e.secondes != 0 ? e.secondes : demande_;
    if (serveur && demande_ != 0) intervalle = std::min(intervalle, demande_);
    if (intervalle != 0) intervalle = std::max({intervalle, min_se_, e.min_se});
    // What we ask from now on (the caller tells the stack): the interval
    // in force, raised by a 422 as much as by the far end's 2xx.
    if (intervalle != 0) demande_ = intervalle;
    if (!gere_) {
        nous_ = true;
    } else if (e.rafraichisseur == "uac") {
        nous_ = !serveur;
    } else if (e.rafraichisseur == "uas") {
        nous_ = serveur;
    } else {
        nous_ = !serveur;
    }
    intervalle_ = intervalle;
    depuis_ = t;
    pas_avant_ = {};
}

MinuterieSession::Echeance MinuterieSession::Due(Horloge::time_point t, bool en_cours) const {
    if (intervalle_ == 0) return Echeance::Rien;
    using std::chrono::milliseconds;
    const long long ms = static_cast<long long>(intervalle_) * 1000;
    const long long marge = std::min(32000LL, ms / 3);
    if (t >= depuis_ + milliseconds(ms - marge)) return Echeance::Expiree;
    // A third of the interval, and at least 2 s before the stack's own
    // refresh at the half (its clock counts whole seconds), but not within
    // the first second.
    const long long rafraichir = std::max(1000LL, std::min(ms / 3, ms / 2 - 2000));
    if (nous_ && !en_cours && t >= depuis_ + milliseconds(rafraichir) && t >= pas_avant_) {
        return Echeance::Rafraichir;
    }
    return Echeance::Rien;
}

}  // namespace vesko::sip
