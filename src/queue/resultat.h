// What follows a recorded outcome outside the database, and how an outcome
// is read from the control once a send is over.
#pragma once

#include <cstdint>
#include <string>

#include "device/fax_control.h"
#include "queue/ligne_job.h"

namespace vesko {

// The figures of the last transmission (pages, speed) into `issue`, when it
// was sent; nothing when the control is gone.
void LireIssueDuControle(FaxPlus* fax, IssueEnvoi& issue);

// What follows a recorded outcome outside the database: the journal event,
// the picture deleted (a sent single fax, every mailing fax that was not
// interrupted) unless `image_partagee` (another job of the queue names it),
// and NbFax counted down for a mailing job.
void ApresEnregistrement(const LigneJob& ligne, const IssueEnvoi& issue, const std::string& repert,
                         const std::string& fichier_app, bool image_partagee);

// Seconds since `debut` on the monotonic clock, within 0..32767.
int16_t DureeDepuis(double debut);

}  // namespace vesko
