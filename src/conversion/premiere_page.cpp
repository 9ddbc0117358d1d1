#include "conversion/premiere_page.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "device/image/image_binaire.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

// The reduced image holds two of its pixels per point: sharp enough on
// paper, small in the file.
constexpr double kPixelsParPoint = 2;

}  // namespace

bool ReduirePremierePage(const std::string& chemin, DemandeRapport& d) {
    LecteurTiffFax lecteur;
    ImageBinaire page;
    if (lecteur.Ouvrir(chemin) != 0 || lecteur.NombrePages() < 1 ||
        lecteur.LirePage(0, page) != 0 || page.largeur <= 0 || page.hauteur <= 0)
        return false;
    const double pouces_l = page.largeur / double(page.dpi_h > 0 ? page.dpi_h : 204);
    const double pouces_h = page.hauteur / double(page.dpi_v > 0 ? page.dpi_v : 196);
    const double echelle =
        std::min(kVignette.largeur_max / pouces_l, kVignette.hauteur_max / pouces_h);
    const double largeur_pt = pouces_l * echelle, hauteur_pt = pouces_h * echelle;

    const int l = std::max(1, static_cast<int>(largeur_pt * kPixelsParPoint));
    const int h = std::max(1, static_cast<int>(hauteur_pt * kPixelsParPoint));
    std::vector<uint32_t> noirs(static_cast<size_t>(l) * h), comptes(noirs.size());
    for (int y = 0; y < page.hauteur; ++y) {
        const size_t ligne = static_cast<size_t>(static_cast<long long>(y) * h / page.hauteur) * l;
        for (int x = 0; x < page.largeur; ++x) {
            const size_t i =
                ligne + static_cast<size_t>(static_cast<long long>(x) * l / page.largeur);
            noirs[i] += page.Noir(x, y);
            ++comptes[i];
        }
    }
    d.largeur_px = l;
    d.hauteur_px = h;
    d.largeur_pt = largeur_pt;
    d.hauteur_pt = hauteur_pt;
    d.gris.resize(noirs.size());
    for (size_t i = 0; i < noirs.size(); ++i)
        d.gris[i] = static_cast<uint8_t>(
            comptes[i] == 0 ? 255 : 255 - (255 * noirs[i] + comptes[i] / 2) / comptes[i]);
    return true;
}

}  // namespace vesko
