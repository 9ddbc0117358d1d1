// One fax call through a Class 1 modem: wake the modem, learn its
// modulations, dial, run spandsp's T.30 as the calling terminal with the
// Class 1 commands as its front end, hang up.
//
// The T.30 engine asks for a transmitter or a receiver (set_tx_type,
// set_rx_type) and hands over HDLC frames; the session turns each request
// into the matching command and data phase:
//   V.21 HDLC out   [AT+FRS=7 after receiving] AT+FTH=3, frames with DLE ETX
//   V.21 HDLC in    AT+FRH=3 (the first one is ATD itself), frames to DLE ETX
//   fast data out   AT+FTS=8, AT+FTM=<code>, the TCF or page data, DLE ETX
//   fast HDLC out   AT+FTS=8, AT+FTM=<code>, the ECM frames framed here, DLE ETX
//   pause           AT+FTS=<n>
// A +FRH still waiting for a carrier when the engine wants to send (its
// timer ran out) is cancelled. The T.30 timers run on the wall clock.
//
// The call starts at the rung `palier` of the step-down, or the first one
// after it that both `modems` and the modem itself have; T.30 falls back
// from there as the far end's answers to the training ask.
//
// Error correction (ECM) is offered unless the options turn it off, and used
// when the far end's DIS offers it too, with T.6 coding when that is offered
// as well. A Class 1 modem frames HDLC only on V.21, so the image frames are
// framed by the session (flags, zero-bit stuffing, FCS) and sent as plain
// high-speed data; the far end's answers (PPS, PPR, MCF) come over V.21 as
// every other answer does.
//
// Outcomes (fax_error):
//   0        every page was confirmed
//   32001    the modem does not answer AT, or refuses the init or +FCLASS=1
//   32009    BUSY
//   32012    NO ANSWER, NO CARRIER, NO DIALTONE, ERROR to ATD, a silent far
//            end, any T.30 failure
//   32003    the fax file cannot be sent
//   32004    cancelled (`annule` returned true)
//   32026    the port went away during the call
// The session always leaves the modem on hook (ATH0; DLE ETX and an abort
// first when it was in a data phase; DTR dropped when it stops answering).
#pragma once

#include <functional>
#include <string>

#include "device/codes_fax.h"
#include "device/modem/modem_class1.h"
#include "device/peripherique.h"

namespace vesko::modem {

struct OptionsSession {
    std::string fichier_fax;
    std::string numero;  // already checked by PreparerNumero
    bool impulsions = false;
    std::string init;  // sent after AT, without "AT"; empty: none
    int modems = 0;    // T30_SUPPORT_*: what the options and FaxSpeed allow
    bool entete = false;
    std::string identite;
    std::string nom_entete;
    bool ecm = true;  // offer error correction
    int palier = 0;   // the step-down rung to start at (t30/capacites.h), within `modems`
};

struct ResultatSession {
    CodeErreurFax fax_error = kFaxOk;
    int statut_t30 = -1;  // phase E completion code; -1 when T.30 did not run
    int pages_fichier = 0;
    int pages_confirmees = 0;
    int debit = 0;                  // bit/s of the last page
    int code_vitesse = -1;          // 0..5; -1 when no page was confirmed
    int codage = 0;                 // T4_COMPRESSION_* of the last page; 0 when none was confirmed
    int modems_modem = 0;           // what AT+FTM=? offered
    long long octets_image = 0;     // image data written to the modem
    bool ecm = false;               // the last page went with error correction
    int trames_reemises = 0;        // ECM frames sent again at the far end's request, whole call
    long long ms_appel = 0;         // from dialling to on hook
    CompteRenduAppel compte_rendu;  // the T.30 session's report
};

ResultatSession EnvoyerParModem(ModemClass1& modem, const OptionsSession& options,
                                const std::function<bool()>& annule);

}  // namespace vesko::modem
