// The send attempts of one job and the recording of their outcome, the two
// steps of a queue cycle that work on the job the cycle stands on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "database/engine.h"
#include "device/fax_control.h"

namespace vesko {

// How the attempts of a job ended, for the cycle.
enum class FinEnvoi {
    Enregistre,    // outcome recorded, the job left the queue (or stays claimed if the row was
                   // refused)
    Interrompu,    // the queue was released during a send: nothing recorded
    CurseurPerdu,  // a nested call closed or replaced the cursor: the cycle ends
    NonReclame,    // the claim did not take effect: nothing was sent
};

// Runs the attempts on the job `rs` stands on (the cycle's cursor on ListeFax).
// `fax` gives the control for each attempt.
FinEnvoi EnvoiJob(const std::shared_ptr<dao::Recordset>& rs, const FournisseurFax& fax);

// Frees the job `rs` stands on for the next cycle (EnCours "N").
void RemettreEnFile(dao::Recordset& rs);

// What the last send of a job left for its record.
struct ResultatJob {
    std::string TexteResultat;
    int16_t NbEssais = 0;
    double Debut = 0;              // monotonic seconds at the start of the last send
    std::shared_ptr<FaxPlus> Fax;  // the control that sent it
};

// Writes the outcome row and removes the job. `job` stands on the job; the
// log cursors are the process-wide ones. False when the row could not be
// stored: the job then stays in the queue, claimed.
bool EnregistreResultat(dao::Recordset& job, const ResultatJob& r, dao::Recordset& journal,
                        dao::Recordset& erreur, dao::Recordset& mailing);

}  // namespace vesko
