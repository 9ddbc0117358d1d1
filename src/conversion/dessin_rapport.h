// The rapport mode of the converter program: a transmission report drawn as
// a one-page A4 PDF by cairo, its text set by pango, from what the queue
// gathered (DemandeRapport, device/image/convertisseur.h).
#pragma once

#include <string>

#include "device/image/convertisseur.h"

namespace vesko {

// Writes the PDF of `demande` on `fd`. "" when done, otherwise cairo's text
// of the failure.
std::string DessinerRapportPdf(const DemandeRapport& demande, int fd);

}  // namespace vesko
