// The transmission report's image of the first page sent, made by the
// converter from the fax file kept as sent (DemandeRapport::fax_envoye,
// device/image/convertisseur.h).
#pragma once

#include <string>

#include "device/image/convertisseur.h"

namespace vesko {

// Reads the first page of the fax file `chemin` and fills `demande`'s image:
// the page reduced to grey pixels (two per point, each the average of its
// box of fax pixels), drawn at the largest size kVignette allows for the
// page's size on paper (its pixels are not square: the size comes from its
// resolutions, fine when unknown). False, `demande` unchanged, when the file
// holds no readable page.
bool ReduirePremierePage(const std::string& chemin, DemandeRapport& demande);

}  // namespace vesko
