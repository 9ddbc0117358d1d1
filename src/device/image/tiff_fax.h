// Fax files: multi-page TIFF Class F (1 bit, white is 0, bits in the order
// the fax line sends them, CCITT T.4 1-D with byte-aligned line ends, 204 dpi
// across and 98 or 196 dpi down), the form the software fax line transmits
// and receives. Nothing here uses process-wide state (libtiff messages go to a
// per-file handler), so files may be written and read on any thread.
#pragma once

#include <string>
#include <vector>

#include "device/image/image_binaire.h"

namespace vesko {

inline constexpr int kLargeurFax = 1728;
inline constexpr int kDpiFaxH = 204;
inline constexpr int kDpiFaxFin = 196;
inline constexpr int kDpiFaxStandard = 98;

// Writes the pages of one fax file, one after the other.
class EcrivainTiffFax {
  public:
    EcrivainTiffFax() = default;
    ~EcrivainTiffFax();
    EcrivainTiffFax(const EcrivainTiffFax&) = delete;
    EcrivainTiffFax& operator=(const EcrivainTiffFax&) = delete;

    // Creates or empties the file. 0, or 32022 (cannot be written) / 32023 (disk full).
    int Ouvrir(const std::string& chemin);

    // Adds one page. `page` must be kLargeurFax wide; `fine` picks 196 dpi
    // down instead of 98. numero counts from 0, of `total` pages.
    int AjouterPage(const ImageBinaire& page, bool fine, int numero, int total);

    // Finishes the file. 0, 32022 or 32023.
    int Fermer();

    // Gives up: closes and empties the file so no partial fax is ever sent.
    void Abandonner();

    struct Etat;

  private:
    Etat* etat_ = nullptr;
};

// Reads every page of a fax file (any 1-bit TIFF libtiff can decode), black
// as 1 whatever the file's photometric, dpi_h/dpi_v from its resolution tags.
// 0, 32015 (missing), 32022 (cannot be opened) or 32003 (not a 1-bit TIFF).
int LireTiffFax(const std::string& chemin, std::vector<ImageBinaire>& pages);

}  // namespace vesko
