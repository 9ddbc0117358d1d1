// One cycle of the send queue: the walk over the due jobs of the users this
// workstation serves, after what earlier sends left is settled. The send
// attempts of one job are declared in queue/envoi.h, the recording of an
// outcome in queue/reclamation.h (the log row) and queue/resultat.h (what
// follows it outside the database).
#pragma once

#include <cstdint>
#include <functional>

#include "device/fax_control.h"

namespace vesko {

// One cycle over the queue; `fax` gives the control each send goes through.
void TraiteFile(const FournisseurFax& fax);

// Told of each job the cycle takes up: `debut` true just before its send
// starts (IdFaxEnCours is `id_fax`), then false once it is over, `parti`
// saying whether the job was claimed (false: another line or workstation
// had it, or its number was being called). The server's lines report what
// they do through it; nothing by default.
using AnnonceEnvoi = std::function<void(int32_t id_fax, bool debut, bool parti)>;
void DefinirAnnonceEnvoi(AnnonceEnvoi annonce);

// How many due jobs of the users this workstation serves (UTIL) nobody
// holds now, none waiting for a retry, counted up to `plafond`: what the
// server's free lines could take at once. 0 when the queue is not open.
// Reads its own cursor: a send under way on the queue's cursor is not moved.
int JobsDisponibles(int plafond);

}  // namespace vesko
