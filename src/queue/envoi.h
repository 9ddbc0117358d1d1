// The send attempts of one job, from its claim to its recorded outcome, and
// what a release of the queue does to a send under way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "database/moteur.h"
#include "device/fax_control.h"
#include "queue/reclamation.h"

namespace vesko {

// How the attempts of a job ended, for the cycle.
enum class FinEnvoi {
    Enregistre,    // settled: outcome recorded, or the job put back to wait for its
                   // retry (or pending, the job staying claimed)
    Interrompu,    // the queue was released or the device went away: the cycle ends
    CurseurPerdu,  // a nested call closed or replaced the cursor: the cycle ends
    NonReclame,    // the claim did not take effect: nothing was sent
    PrisAilleurs,  // another holder (or program) took the job first, or it left
                   // the queue: nothing was sent, and nothing is wrong with it
};

// Claims the job `rs` stands on (the cycle's cursor on ListeFax) through
// `reclamations`, which works on the database the cursor belongs to, runs
// the attempts through the control `fax` gives, and settles the job: its
// outcome recorded, or the job back in the queue when nothing was dialled.
// A settlement the database refuses is kept pending (attente.h).
FinEnvoi EnvoiJob(const std::shared_ptr<dao::Recordset>& rs, const FournisseurFax& fax,
                  Reclamations& reclamations);

// The device is going away (the form unloads, the process is asked to stop)
// while a job is being sent: settles it now, as interrupted if it may have
// reached the line, back in the queue otherwise. The send's own end, when it
// comes, then changes nothing.
void InterrompreEnvoiEnCours();

// Whether a send is under way in this process.
bool EnvoiEnCours();

// The result text of the last attempt this process made (empty before any):
// the lines tell by it a device that did not open.
const std::string& TexteDernierEssai();

}  // namespace vesko
