// The report of a call as our side's T.30 session gives it (the far end's
// identity, pages, speed, ECM, coding, completion code), read the same way by
// every line: the software line, the modem and SIP.
#pragma once

#include "device/peripherique.h"

struct t30_state_s;

namespace vesko::t30 {

// What `t30` says of the call so far: the far end's identity as its CSI gave
// it (cut to what a frame carries, printable ASCII), the pages of the file
// and those confirmed, the bit rate, ECM and the coding of the last page.
// The completion code is left at -1: PoserStatutT30 sets it once known.
CompteRenduAppel CompteRenduT30(t30_state_s* t30);

// Where a fax session that failed stopped, for the next call's step-down.
enum class PhaseEchec {
    Aucune,         // no failure, or none of the two below (no fax answered, a file fault)
    Apprentissage,  // the training: the far end refused or never confirmed DCS and TCF
    Pages,          // the pages: the far end dropped or never confirmed them
};

// The phase in which a call that ended with completion code `statut`
// (T30_ERR_*, -1 for none) failed.
PhaseEchec PhaseDEchec(int statut);

// Sets the completion code `statut` (T30_ERR_*, -1 for none) and its text.
void PoserStatutT30(CompteRenduAppel& compte_rendu, int statut);

}  // namespace vesko::t30
