// The transmission report of a finished job, a one-page PDF in French as a
// fax machine prints it: who we are, the number dialled, the far end's
// identity, when, how long, pages sent of pages, speed, ECM, the result text
// as the log row says it, attempts, workstation, and a reduced image of the
// first page as it was sent. `vesko-client rapport` writes it on demand, the
// server for the [Notification] program (notification.h).
//
// It reads the job's log row (through its link, vesko_issue), its attempts
// (vesko_tentative, the last one for the call's figures) and the fax file
// kept as sent (fax_envoye.h). The PDF is drawn by the converter program
// (device/image/convertisseur.h: cairo, its text by pango), the only process
// that maps those libraries.
#pragma once

#include <cstdint>
#include <string>

#include "database/moteur.h"
#include "device/image/convertisseur.h"  // kVignette, where the page is drawn

namespace vesko {

// Writes job `id_fax`'s report, read from `base` and from the fax file kept
// in the data directory `repert`, into `chemin` (created, or emptied with its
// mode kept). False, and nothing written, when the job is still in the queue
// (no outcome yet). Raises ErreurVesko with a French text: the job is
// unknown, its log row was purged, it reached the line and what went out is
// no longer kept, or the PDF cannot be written. A kept fax file that does not
// read gives a report whose first page is said unreadable.
bool EcrireRapportEmission(dao::Database& base, const std::string& repert, int32_t id_fax,
                           const std::string& chemin);

}  // namespace vesko
