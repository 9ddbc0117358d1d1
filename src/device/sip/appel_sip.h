// One fax call over SIP, as the calling side:
//
//   INVITE (G.711 audio offer) --401/407--> INVITE with digest credentials
//     1xx ... until `sonnerie` seconds: CANCEL
//     2xx: ACK (the stack), audio media with our T.30 calling terminal
//          (T.38 media at once when the 2xx answers with T.38)
//       far end re-INVITEs to "m=image udptl t38" -> 200 OK, T.38 media
//       far end re-INVITEs without SDP (a refresh) -> 200 OK offering ours
//       we hear CED or V.21 flags (t38=oui) -> our re-INVITE to T.38;
//         488/415/606 (or any failure): we stay on G.711
//       session timer (minuterie_session.h): our UPDATE or re-INVITE at a
//         third of the interval; a refresh refused, unanswered or missed
//         by the far end ends the call (BYE)
//       T.30 ends -> BYE;  far end BYE -> the call ends where T.30 stands
//     3xx-6xx: the outcome below
//
// Invariants:
//  1. Once a final 2xx has been seen, the call ends with our BYE (or the far
//     end's); before it, our own end (time-out, cancellation) sends CANCEL.
//  2. Media is read only from the address and port of the far end's latest
//     accepted SDP, and sent from the port our SDP advertises.
//  3. The SIP stack parses every message; the SDP is read with its parser
//     and checked as sdp_fax.h says; messages are bounded to 64 KiB.
//  4. Requests within the dialog are taken only from the address our own
//     requests go to (the route set's first hop, or the far end's Contact),
//     and our own requests always go there: anyone else gets 403, or, for a
//     BYE, no answer while the call lasts, and ends nothing.
//
// Outcomes (fax_error):
//   0       every page confirmed by the far end's T.30
//   32009   486 Busy Here, 600 Busy Everywhere
//   32012   no answer in time (our CANCEL), 408, 480, 487, another failure
//           status, the far end's SDP unusable, any T.30 failure, a session
//           refresh that failed or a session that expired
//   32024   404, 484, 604 (the number does not exist); a number that is not
//           dialable (32002 when it holds no digit)
//   32001   credentials refused (401/407 again after ours, 403), no route
//           (502, 503), no answer at all from the proxy: a configuration
//           fault for the administrator
//   32003   the fax file cannot be sent
//   32004   cancelled (`annule` returned true); BYE or CANCEL still sent
#pragma once

#include <functional>
#include <string>

#include "device/codes_fax.h"
#include "device/sip/media_fax.h"
#include "device/sip/options_sip.h"

namespace vesko::sip {

struct DemandeAppelSip {
    OptionsSip options;
    std::string secret;  // the digest password, empty when none
    std::string numero;  // as dialled, prefix included
    ParametresT30 t30;   // the calling side's
    bool trace = false;  // VESKO_TRACE_SIP=1: SIP messages and steps on stderr
};

struct ResultatAppelSip {
    CodeErreurFax fax_error = kFaxOk;
    int statut_sip = 0;       // the final status of the INVITE (0: none came)
    bool etabli = false;      // a 2xx was received
    bool t38 = false;         // the call moved to T.38
    bool t38_offert = false;  // the far end offered T.38 (in its answer or a re-INVITE)
    EtatT30 t30;
    long long ms_invite_200 = -1;  // from sending the INVITE to its 2xx
};

// Maps the final status of an unanswered INVITE to the device's code.
// `entendu`: whether any response came from the network at all.
CodeErreurFax CodePourStatutSip(int statut, bool entendu);

// Runs the whole call on the calling thread. `annule` is polled every 20 ms.
ResultatAppelSip AppelerSip(const DemandeAppelSip& d, const std::function<bool()>& annule);

}  // namespace vesko::sip
