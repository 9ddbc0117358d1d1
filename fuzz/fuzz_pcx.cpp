// Feeds arbitrary bytes to the picture decoder as a picture file (PCX or DCX)
// and builds a band of the fax page from every page it accepts. Any crash,
// sanitizer report, leak or unbounded allocation is a bug.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/image/mise_en_page.h"
#include "device/image/pcx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesko;
    std::vector<std::span<const uint8_t>> pages;
    if (DecouperPages(std::span<const uint8_t>(data, size), pages) != 0) return 0;
    ImageBinaire image;
    ImageBinaire page;
    for (const auto& p : pages) {
        EntetePcx entete;
        const int code_entete = LireEntetePcx(p, entete);
        if (DecoderPcx(p, image) != 0) continue;
        // A page the decoder accepts has a header the conversion accepts too.
        if (code_entete != 0 || image.largeur != entete.largeur ||
            image.hauteur != entete.hauteur) {
            std::abort();
        }
        GeometrieFax g;
        if (CalculerGeometrieFax(image.largeur, image.hauteur, image.dpi_h, image.dpi_v, g) != 0) {
            continue;
        }
        // The first and last lines of the page: enough to reach both edges of
        // the picture without spending seconds on a tall page.
        const int n = std::min(g.hauteur, 32);
        MettreAuFormatFax(image, g.hauteur, 0, n, page);
        MettreAuFormatFax(image, g.hauteur, g.hauteur - n, n, page);
    }
    return 0;
}
