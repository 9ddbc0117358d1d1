// Pictures stored other than upright: each of the 8 orientations of TIFF's
// Orientation tag and of a JPEG's EXIF block arrives upright, the very page
// of the upright picture, and is turned before the landscape rule looks at
// it (the picture is a portrait page; stored on its side it is wider than a
// sheet, and would be turned back the wrong way).
#include <stdio.h>
#include <tiffio.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include "commun/photo_de_page.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

using test::RepertoireTemporaire;

// A grey picture, a byte a pixel (0 black, 255 white).
struct Gris {
    int l = 0, h = 0;
    std::vector<uint8_t> p;
    uint8_t& at(int x, int y) { return p[static_cast<size_t>(y) * l + x]; }
    uint8_t at(int x, int y) const { return p[static_cast<size_t>(y) * l + x]; }
};

// The upright page: 8 x 12 inches at 150 dpi, a wide black bar at the top
// left, a small square at the bottom right and (for grey) a grey patch:
// no turn or mirror leaves it as it is. Edges on multiples of 8 pixels, so
// that JPEG at full quality keeps it exactly.
Gris Droite(bool avec_gris) {
    Gris g{1200, 1800, std::vector<uint8_t>(1200 * 1800, 255)};
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 720; ++x) g.at(x, y) = 0;
    for (int y = 1656; y < 1800; ++y)
        for (int x = 1032; x < 1200; ++x) g.at(x, y) = 0;
    if (avec_gris)
        for (int y = 912; y < 1200; ++y)
            for (int x = 600; x < 1200; ++x) g.at(x, y) = 128;
    return g;
}

// The picture as a camera or a scanner stores it for each orientation,
// each made by its own plain transform of the upright one: `R(x, y) = U(...)`.
Gris Stockee(const Gris& u, int orientation) {
    const int W = u.l, H = u.h;
    const bool couchee = orientation >= 5;
    Gris r{couchee ? H : W, couchee ? W : H, {}};
    r.p.resize(u.p.size());
    for (int y = 0; y < r.h; ++y) {
        for (int x = 0; x < r.l; ++x) {
            uint8_t v = 0;
            switch (orientation) {
                case 1:
                    v = u.at(x, y);
                    break;
                case 2:
                    v = u.at(W - 1 - x, y);
                    break;  // mirrored
                case 3:
                    v = u.at(W - 1 - x, H - 1 - y);
                    break;  // upside down
                case 4:
                    v = u.at(x, H - 1 - y);
                    break;  // mirrored top to bottom
                case 5:
                    v = u.at(y, x);
                    break;  // transposed
                case 6:
                    v = u.at(W - 1 - y, x);
                    break;  // turned left
                case 7:
                    v = u.at(W - 1 - y, H - 1 - x);
                    break;  // transverse
                case 8:
                    v = u.at(y, H - 1 - x);
                    break;  // turned right
            }
            r.at(x, y) = v;
        }
    }
    return r;
}

bool EcrireTiff(const std::string& chemin, const Gris& g, int orientation, bool un_bit) {
    TIFF* t = TIFFOpen(chemin.c_str(), "w");
    if (t == nullptr) return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, g.l);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, g.h);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, un_bit ? 1 : 8);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, un_bit ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_COMPRESSION, un_bit ? COMPRESSION_CCITTFAX4 : COMPRESSION_LZW);
    TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, 150.0f);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, 150.0f);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, g.h);
    std::vector<uint8_t> ligne(static_cast<size_t>(g.l));
    bool ok = true;
    for (int y = 0; y < g.h && ok; ++y) {
        if (un_bit) {
            std::fill(ligne.begin(), ligne.end(), 0);
            for (int x = 0; x < g.l; ++x)
                if (g.at(x, y) < 128) ligne[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        } else {
            std::copy(g.p.begin() + static_cast<ptrdiff_t>(y) * g.l,
                      g.p.begin() + static_cast<ptrdiff_t>(y + 1) * g.l, ligne.begin());
        }
        ok = TIFFWriteScanline(t, ligne.data(), static_cast<uint32_t>(y), 0) >= 0;
    }
    TIFFClose(t);
    return ok;
}

// An APP1 EXIF block whose first directory holds only Orientation, in
// either byte order.
std::vector<uint8_t> Exif(int orientation, bool intel) {
    std::vector<uint8_t> e = {'E', 'x', 'i', 'f', 0, 0};
    const auto mot = [&](uint16_t v) {
        if (intel) {
            e.push_back(static_cast<uint8_t>(v));
            e.push_back(static_cast<uint8_t>(v >> 8));
        } else {
            e.push_back(static_cast<uint8_t>(v >> 8));
            e.push_back(static_cast<uint8_t>(v));
        }
    };
    const auto long_mot = [&](uint32_t v) {
        if (intel) {
            mot(static_cast<uint16_t>(v));
            mot(static_cast<uint16_t>(v >> 16));
        } else {
            mot(static_cast<uint16_t>(v >> 16));
            mot(static_cast<uint16_t>(v));
        }
    };
    e.push_back(intel ? 'I' : 'M');
    e.push_back(intel ? 'I' : 'M');
    mot(42);
    long_mot(8);  // the first directory, right after the header
    mot(1);       // one entry
    mot(0x0112);
    mot(3);  // SHORT
    long_mot(1);
    mot(static_cast<uint16_t>(orientation));
    mot(0);
    long_mot(0);  // no next directory
    return e;
}

// A grey JPEG at full quality, 150 dpi, with `app1` as its APP1 block.
bool EcrireJpeg(const std::string& chemin, const Gris& g, const std::vector<uint8_t>& app1) {
    return test::EcrireJpegGris(chemin, g.l, g.h, g.p.data(), {100, 150, app1});
}

bool EcrireJpegOriente(const std::string& chemin, const Gris& g, int orientation) {
    return EcrireJpeg(chemin, g, Exif(orientation, orientation % 2 == 1));
}

// Pixels that differ between two fax pages, per thousand of the larger.
double Ecart(const ImageBinaire& a, const ImageBinaire& b) {
    if (a.largeur != b.largeur || a.hauteur != b.hauteur) return 1000;
    long long d = 0;
    for (int y = 0; y < a.hauteur; ++y)
        for (int x = 0; x < a.largeur; ++x) d += a.Noir(x, y) != b.Noir(x, y);
    return 1000.0 * static_cast<double>(d) / (static_cast<double>(a.largeur) * a.hauteur);
}

struct Format {
    const char* nom;
    bool gris;  // the upright page has a grey patch
    std::function<bool(const std::string&, const Gris&, int)> ecrire;
};

TEST(Orientation, EachOfTheEightArrivesUpright) {
    const Format formats[] = {
        {"tiff_gris", true,
         [](const std::string& c, const Gris& g, int o) { return EcrireTiff(c, g, o, false); }},
        {"tiff_noir_et_blanc", false,
         [](const std::string& c, const Gris& g, int o) { return EcrireTiff(c, g, o, true); }},
        {"jpeg_exif", false, EcrireJpegOriente},
    };
    RepertoireTemporaire dir;
    for (const Format& f : formats) {
        SCOPED_TRACE(f.nom);
        const Gris droite = Droite(f.gris);
        const auto page = [&](const Gris& g, int orientation, const std::string& nom) {
            std::vector<ImageBinaire> pages;
            EXPECT_TRUE(f.ecrire(dir.Sous(nom), g, orientation));
            EXPECT_EQ(ConvertirImageEnFax(dir.Sous(nom), dir.Sous("fax.tif")), 0);
            EXPECT_EQ(LireTiffFax(dir.Sous("fax.tif"), pages), 0);
            EXPECT_EQ(pages.size(), 1u);
            return pages.empty() ? ImageBinaire{} : pages[0];
        };
        const ImageBinaire attendue = page(droite, 1, "droite");
        // A portrait page (8 x 12 inches) is not turned.
        EXPECT_GT(attendue.hauteur, attendue.largeur);
        for (int o = 2; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o));
            const Gris stockee = Stockee(droite, o);
            // Read as stored, it is another page, so that the check below
            // can fail; but for 8, stored turned a quarter to the right,
            // which the landscape rule alone turns back.
            if (o != 8) {
                EXPECT_GT(Ecart(page(stockee, 1, "brute"), attendue), 20);
            }
            EXPECT_EQ(Ecart(page(stockee, o, "orientee"), attendue), 0);
        }
    }
}

// A damaged EXIF block (offsets past its end, a directory cut short, an
// orientation out of range) is no orientation: the picture goes as stored.
TEST(Orientation, ADamagedExifBlockLeavesThePictureAsStored) {
    RepertoireTemporaire dir;
    const Gris droite = Droite(false);
    ASSERT_TRUE(EcrireJpegOriente(dir.Sous("ref.jpg"), droite, 1));
    std::vector<ImageBinaire> ref;
    ASSERT_EQ(ConvertirImageEnFax(dir.Sous("ref.jpg"), dir.Sous("ref.tif")), 0);
    ASSERT_EQ(LireTiffFax(dir.Sous("ref.tif"), ref), 0);
    // The valid block of orientation 3, then damaged.
    const std::vector<uint8_t> bon = Exif(3, true);
    std::vector<std::vector<uint8_t>> abimes;
    {
        auto e = bon;
        e[10] = 0xF0;  // first directory past the end
        abimes.push_back(e);
        e = bon;
        e.resize(20);  // the entry cut short
        abimes.push_back(e);
        e = bon;
        e[22] = 9;  // no such orientation
        abimes.push_back(e);
        e = bon;
        e[14] = 0xFF;  // 65,535 entries, the only one there of another tag
        e[15] = 0xFF;
        e[16] = 0x13;
        abimes.push_back(e);
    }
    for (size_t k = 0; k < abimes.size(); ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(EcrireJpeg(dir.Sous("abime.jpg"), droite, abimes[k]));
        std::vector<ImageBinaire> pages;
        ASSERT_EQ(ConvertirImageEnFax(dir.Sous("abime.jpg"), dir.Sous("fax.tif")), 0);
        ASSERT_EQ(LireTiffFax(dir.Sous("fax.tif"), pages), 0);
        ASSERT_EQ(pages.size(), 1u);
        EXPECT_EQ(Ecart(pages[0], ref[0]), 0);
    }
}

}  // namespace
}  // namespace vesko
