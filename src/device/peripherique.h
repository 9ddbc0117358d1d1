// A kind of fax device behind a port: what the Fax control drives. This
// interface knows none of the kinds; fabrique.h makes them from the port's
// [Ports] value.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/codes_fax.h"

namespace vesko {

// Which medium a SIP call is to use; a modem or the software line has one.
enum class MediaAppel {
    Defaut,  // as the port says (t38=oui: T.38 once the fax tones are heard)
    T38,     // T.38 even when the port says t38=non
    G711,    // audio only: no T.38 offered, none accepted
};

// How one call is to go, chosen by the queue from what failed or got
// through before to the same number. The default asks nothing the port's
// own settings do not.
struct ModeAppel {
    int palier = 0;   // rung of the modem step-down (t30/capacites.h); 0: the fastest
    bool ecm = true;  // false: no error correction on this call, even if the port offers it
    MediaAppel media = MediaAppel::Defaut;
    bool operator==(const ModeAppel&) const = default;
};

// What an action is given: the control's properties at the moment it starts.
struct ParametresFax {
    int comm_port = 0;
    int fax_speed = kFaxSpeedParDefaut;
    bool tone_dial = true;
    bool page_headers = false;
    std::string phone_number;
    std::string pic_file_name;
    std::string fax_file_name;
    ModeAppel mode;  // the dial's (kActionEmettre); set per call by the queue
};

// What a call's T.30 session said of itself, for the record of the attempt;
// left as it is when no fax session took place (busy, no answer, a voice).
struct CompteRenduAppel {
    std::string correspondant;  // the far end's identity (its CSI) as received; empty: none
    int pages_fichier = 0;      // pages of the fax file, once fitted to the far end
    int pages_confirmees = 0;   // pages the far end confirmed
    int debit = 0;              // bit/s of the last page; 0 when none went
    bool ecm = false;
    int codage = 0;            // T4_COMPRESSION_* of the last page; 0 when no page went
    std::string compression;   // its name: "T.4 1-D", "T.4 2-D", "T.6"; empty when no page went
    int statut_t30 = -1;       // the T.30 completion code; -1: no T.30 session
    std::string resultat_t30;  // its text
    // What the call asked for, the per-call mode as the device applied it
    // within the port's settings: the rung (a modem's), ECM as offered, the
    // medium a SIP call ended on (T.38 or G.711; Defaut for the other lines).
    ModeAppel mode;
    int debit_demande = 0;    // bit/s of the rung asked (a modem); 0: none
    bool t38_offert = false;  // SIP: the far end offered T.38 during the call
    int trames_reemises = 0;  // ECM frames sent again at the far end's request (PPR)
};

// How an action ended. pages and code_vitesse describe the last transmission;
// -1 leaves the control's previous values unchanged. `appel` is the dial's
// (kActionEmettre) report.
struct FinAction {
    int fax_error = 0;
    int pages = -1;
    int code_vitesse = -1;
    CompteRenduAppel appel;
};

class Peripherique {
  public:
    using RappelFin = std::function<void(FinAction)>;

    virtual ~Peripherique() = default;

    // Brings the device up for the port; false leaves the port closed.
    virtual bool Ouvrir() = 0;
    virtual void Fermer() = 0;

    // Starts the action whose CodeAction is `code` (codes_fax.h). `fin` runs exactly once, on the
    // server's thread, through PosterSurBoucle (so it wakes a waiting loop),
    // never from inside Demarrer itself.
    virtual void Demarrer(int code, const ParametresFax& p, RappelFin fin) = 0;

    // Ends the action under way as soon as possible; its `fin` still runs,
    // or is dropped if the device is being destroyed.
    virtual void Annuler() = 0;
};

}  // namespace vesko
