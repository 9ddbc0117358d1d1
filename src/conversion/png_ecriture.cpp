#include "conversion/png_ecriture.h"

#include <png.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "util/erreur.h"

namespace vesko {
namespace {

// libpng reports a fatal error by calling this, which must not return: the
// text is kept, and control goes back to setjmp in EcrirePng.
void SurErreurPng(png_structp png, png_const_charp message) {
    auto* raison = static_cast<std::string*>(png_get_error_ptr(png));
    if (raison != nullptr) *raison = message;
    png_longjmp(png, 1);
}

void SurAvertissementPng(png_structp, png_const_charp) {}

int PointsParMetre(int dpi) { return static_cast<int>(std::lround(dpi / 0.0254)); }

// The one frame libpng jumps back to on an error: nothing in it is used
// after the jump but the return value.
bool EcrireAvecPng(png_structp png, png_infop info, FILE* f, const ImageBinaire& page,
                   png_bytep ligne) {
    if (setjmp(png_jmpbuf(png)) != 0) return false;
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(page.largeur),
                 static_cast<png_uint_32>(page.hauteur), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (page.dpi_h > 0 && page.dpi_v > 0) {
        png_set_pHYs(png, info, static_cast<png_uint_32>(PointsParMetre(page.dpi_h)),
                     static_cast<png_uint_32>(PointsParMetre(page.dpi_v)), PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    // In PNG greyscale 0 is black; in the page 1 is black: rows are inverted.
    const size_t octets = page.OctetsParLigne();
    for (int y = 0; y < page.hauteur; ++y) {
        const uint8_t* source = page.Ligne(y);
        for (size_t i = 0; i < octets; ++i) ligne[i] = static_cast<png_byte>(~source[i]);
        png_write_row(png, ligne);
    }
    png_write_end(png, info);
    return true;
}

}  // namespace

void EcrirePng(const std::string& chemin, const ImageBinaire& page) {
    if (page.largeur <= 0 || page.hauteur <= 0)
        throw ErreurVesko(kErreurAccesChemin, "Page vide, rien à écrire : " + chemin);
    FILE* f = std::fopen(chemin.c_str(), "wb");
    if (f == nullptr) throw ErreurVesko(kErreurAccesChemin, chemin + " : " + std::strerror(errno));

    std::string raison;
    png_structp png =
        png_create_write_struct(PNG_LIBPNG_VER_STRING, &raison, SurErreurPng, SurAvertissementPng);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> ligne(page.OctetsParLigne());
    bool ok = false;
    if (png == nullptr || info == nullptr) {
        raison = "mémoire insuffisante";
    } else {
        ok = EcrireAvecPng(png, info, f, page, ligne.data());
    }
    png_destroy_write_struct(png != nullptr ? &png : nullptr, info != nullptr ? &info : nullptr);
    const bool ferme = std::fclose(f) == 0;
    if (!ok || !ferme) {
        std::remove(chemin.c_str());
        if (raison.empty()) raison = std::strerror(errno);
        throw ErreurVesko(kErreurAccesChemin, chemin + " : " + raison);
    }
}

}  // namespace vesko
