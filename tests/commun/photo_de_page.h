// A phone photo of a paper page, made from a black-and-white page: the
// paper grey and unevenly lit (darker towards one corner, a soft shadow),
// the ink not quite black, the lens's blur and the sensor's noise, written
// as a grey JPEG (optionally with an EXIF orientation). And what a person
// trusts about the page that arrives: the words tesseract reads back.
// Shared by the picture tests and the legibility bench.
#pragma once

#include <jpeglib.h>
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "device/image/image_binaire.h"

namespace vesko::test {

// A one-page business letter in French, the text the OCR checks are made on.
inline const char* const kLettreDeTest =
    "Madame, Monsieur,\n"
    "\n"
    "Nous accusons réception de votre demande du douze mars concernant\n"
    "le renouvellement du contrat de maintenance des machines de la salle\n"
    "deux. Le technicien passera mardi matin entre huit et dix heures pour\n"
    "vérifier les appareils et remplacer les pièces usées.\n"
    "\n"
    "Merci de prévoir un accès au local technique et de nous retourner le\n"
    "formulaire signé avant la fin du mois. Sans réponse de votre part, le\n"
    "contrat actuel sera prolongé aux mêmes conditions pour une année.\n"
    "\n"
    "Veuillez agréer nos salutations distinguées.\n"
    "\n"
    "Le service client\n";

// A grey picture, a byte a pixel (0 black, 255 white).
struct PhotoGrise {
    int l = 0, h = 0;
    std::vector<uint8_t> p;
    uint8_t& at(int x, int y) { return p[static_cast<size_t>(y) * l + x]; }
    uint8_t at(int x, int y) const { return p[static_cast<size_t>(y) * l + x]; }
};

struct Prise {
    double echelle = 1.5;     // photo pixels per page pixel
    int papier_clair = 205;   // the paper where the light falls
    int papier_sombre = 120;  // the paper in the darkest corner
    double encre = 0.22;      // the ink's share of the paper's light
    int bruit = 6;            // the sensor's noise, +/- grey levels
    // A photograph within the page: a square whose grey goes smoothly from
    // 30 % to 70 % of the paper's light, left to right (side 0: none), with
    // its top left corner at (x, y) page pixels.
    int photo_x = 0, photo_y = 0, photo_cote = 0;
};

// The reflectance of the photograph square at page pixel (x, y), or -1
// outside it.
inline double ReflectancePhoto(const Prise& p, double x, double y) {
    if (p.photo_cote <= 0 || x < p.photo_x || y < p.photo_y || x >= p.photo_x + p.photo_cote ||
        y >= p.photo_y + p.photo_cote)
        return -1;
    return 0.3 + 0.4 * (x - p.photo_x) / p.photo_cote;
}

inline PhotoGrise PhotoDePage(const ImageBinaire& page, const Prise& p) {
    PhotoGrise ph;
    ph.l = static_cast<int>(page.largeur * p.echelle);
    ph.h = static_cast<int>(page.hauteur * p.echelle);
    ph.p.resize(static_cast<size_t>(ph.l) * ph.h);
    // Ink coverage sampled at each photo pixel (bilinear), then a 3 x 3 box
    // blur: the lens.
    std::vector<float> couverture(ph.p.size());
    const auto encre = [&](int x, int y) {
        x = std::clamp(x, 0, page.largeur - 1);
        y = std::clamp(y, 0, page.hauteur - 1);
        return page.Noir(x, y) ? 1.0f : 0.0f;
    };
    for (int y = 0; y < ph.h; ++y) {
        const double sy = (y + 0.5) / p.echelle - 0.5;
        const int y0 = static_cast<int>(std::floor(sy));
        const float wy = static_cast<float>(sy - y0);
        for (int x = 0; x < ph.l; ++x) {
            const double sx = (x + 0.5) / p.echelle - 0.5;
            const int x0 = static_cast<int>(std::floor(sx));
            const float wx = static_cast<float>(sx - x0);
            couverture[static_cast<size_t>(y) * ph.l + x] =
                (encre(x0, y0) * (1 - wx) + encre(x0 + 1, y0) * wx) * (1 - wy) +
                (encre(x0, y0 + 1) * (1 - wx) + encre(x0 + 1, y0 + 1) * wx) * wy;
        }
    }
    uint32_t graine = 12345;
    for (int y = 0; y < ph.h; ++y) {
        for (int x = 0; x < ph.l; ++x) {
            float c = 0;
            int n = 0;
            for (int j = std::max(0, y - 1); j <= std::min(ph.h - 1, y + 1); ++j)
                for (int i = std::max(0, x - 1); i <= std::min(ph.l - 1, x + 1); ++i) {
                    c += couverture[static_cast<size_t>(j) * ph.l + i];
                    ++n;
                }
            c /= static_cast<float>(n);
            // Light falling off towards the bottom right, and a soft round
            // shadow (the phone's) at the top left.
            const double u = static_cast<double>(x) / ph.l, v = static_cast<double>(y) / ph.h;
            double lumiere =
                p.papier_clair - (p.papier_clair - p.papier_sombre) * (0.6 * u * u + 0.4 * v);
            const double d2 = (u - 0.25) * (u - 0.25) + (v - 0.2) * (v - 0.2);
            lumiere *= 1.0 - 0.18 * std::exp(-d2 / 0.02);
            double reflectance = 1.0 - (1.0 - p.encre) * c;
            const double r = ReflectancePhoto(p, x / p.echelle, y / p.echelle);
            if (r >= 0) reflectance = r;
            graine = graine * 1103515245u + 12345u;
            const int bruit =
                p.bruit > 0 ? static_cast<int>((graine >> 16) % (2 * p.bruit + 1)) - p.bruit : 0;
            ph.at(x, y) = static_cast<uint8_t>(
                std::clamp<long>(std::lround(lumiere * reflectance) + bruit, 0, 255));
        }
    }
    return ph;
}

// The picture as a camera stores it for EXIF orientation 6 (to be turned a
// quarter to the right to stand upright): the upright picture turned a
// quarter to the left.
inline PhotoGrise CoucheeAGauche(const PhotoGrise& u) {
    PhotoGrise r{u.h, u.l, std::vector<uint8_t>(u.p.size())};
    for (int y = 0; y < r.h; ++y)
        for (int x = 0; x < r.l; ++x) r.at(x, y) = u.at(u.l - 1 - y, x);
    return r;
}

// How a grey JPEG is written: its quality, its density (0: none said) and
// an APP1 block (none when empty).
struct OptionsJpeg {
    int qualite = 90;
    int dpi = 0;
    std::vector<uint8_t> app1;
};

// Writes `l` x `h` grey pixels `p` (a byte each, row after row) as a JPEG.
inline bool EcrireJpegGris(const std::string& chemin, int l, int h, const uint8_t* p,
                           const OptionsJpeg& o) {
    FILE* f = fopen(chemin.c_str(), "wb");
    if (f == nullptr) return false;
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    jpeg_stdio_dest(&c, f);
    c.image_width = static_cast<JDIMENSION>(l);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.qualite, TRUE);
    if (o.dpi > 0) {
        c.density_unit = 1;
        c.X_density = c.Y_density = static_cast<UINT16>(o.dpi);
    }
    jpeg_start_compress(&c, TRUE);
    if (!o.app1.empty())
        jpeg_write_marker(&c, JPEG_APP0 + 1, o.app1.data(), static_cast<unsigned>(o.app1.size()));
    while (c.next_scanline < c.image_height) {
        JSAMPROW r = const_cast<uint8_t*>(p) + static_cast<size_t>(c.next_scanline) * l;
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return fclose(f) == 0;
}

// A grey JPEG at quality 90, with an EXIF block giving `orientation` when
// it is not 1.
inline bool EcrirePhotoJpeg(const std::string& chemin, const PhotoGrise& g, int orientation = 1) {
    OptionsJpeg o;
    if (orientation != 1) {
        // "Exif\0\0", a little-endian TIFF header, one directory of one
        // entry: Orientation (0x0112), SHORT, count 1.
        o.app1 = {'E', 'x',  'i',  'f', 0,
                  0,   'I',  'I',  42,  0,
                  8,   0,    0,    0,   1,
                  0,   0x12, 0x01, 3,   0,
                  1,   0,    0,    0,   static_cast<uint8_t>(orientation),
                  0,   0,    0,    0,   0,
                  0,   0};
    }
    return EcrireJpegGris(chemin, g.l, g.h, g.p.data(), o);
}

// Whether tesseract is installed (with French when `fra`).
inline bool TesseractPresent(bool fra = false) {
    if (std::system("tesseract --version >/dev/null 2>&1") != 0) return false;
    return !fra || std::system("tesseract --list-langs 2>/dev/null | grep -qx fra") == 0;
}

// The words of `texte`, split at white space and punctuation (apostrophes
// and hyphens too: tesseract reads "l'été" as one word or two).
inline std::vector<std::string> Mots(const std::string& texte) {
    std::vector<std::string> mots;
    std::string mot;
    for (char c : texte) {
        const auto u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || u >= 0x80) {
            mot += c;
        } else if (!mot.empty()) {
            mots.push_back(mot);
            mot.clear();
        }
    }
    if (!mot.empty()) mots.push_back(mot);
    return mots;
}

// The share of the words of `texte` that tesseract reads on `page` (in
// French when it has it, at 200 dpi), each word of the text matched at most
// once by a word read; -1 when tesseract fails. `prefixe`: a scratch path.
inline double PartDesMotsLus(const ImageBinaire& page, const std::string& texte,
                             const std::string& prefixe) {
    {
        std::ofstream pbm(prefixe + ".pbm", std::ios::binary);
        pbm << "P4\n" << page.largeur << " " << page.hauteur << "\n";
        pbm.write(reinterpret_cast<const char*>(page.bits.data()),
                  static_cast<std::streamsize>(page.bits.size()));
    }
    const std::string langue = TesseractPresent(true) ? "fra" : "eng";
    if (std::system(("tesseract " + prefixe + ".pbm " + prefixe + " -l " + langue +
                     " --dpi 200 >/dev/null 2>&1")
                        .c_str()) != 0)
        return -1;
    std::ifstream f(prefixe + ".txt");
    std::vector<std::string> lus =
        Mots(std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>()));
    const std::vector<std::string> attendus = Mots(texte);
    if (attendus.empty()) return -1;
    size_t trouves = 0;
    for (const std::string& m : attendus) {
        const auto it = std::find(lus.begin(), lus.end(), m);
        if (it == lus.end()) continue;
        ++trouves;
        lus.erase(it);
    }
    return static_cast<double>(trouves) / static_cast<double>(attendus.size());
}

// The share of black pixels of a page.
inline double PartNoire(const ImageBinaire& page) {
    long long n = 0;
    for (int y = 0; y < page.hauteur; ++y)
        for (int x = 0; x < page.largeur; ++x) n += page.Noir(x, y);
    return static_cast<double>(n) / (static_cast<double>(page.largeur) * page.hauteur);
}

}  // namespace vesko::test
