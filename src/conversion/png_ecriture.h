// The adapter over libpng of the client's preview (run in the converter): one black-and-white page
// into one PNG file (1-bit greyscale, black where the page is black), with the page's resolution in
// the file so that a viewer can show it at its true size.
#pragma once

#include <string>

#include "device/image/image_binaire.h"

namespace vesko {

// Writes `page` to `chemin` (replaced when present). dpi_h/dpi_v of the page,
// when known, become the file's pHYs chunk. Raises ErreurVesko (75, with the
// path and libpng's reason) when the file cannot be written; a half-written
// file is removed.
void EcrirePng(const std::string& chemin, const ImageBinaire& page);

}  // namespace vesko
