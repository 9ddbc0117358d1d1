#include "device/image/pcx.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace vesko {
namespace {

constexpr size_t kTailleEntete = 128;
constexpr size_t kTaillePalette256 = 769;  // 0x0C mark + 256 RGB entries
// Resolutions a scanner, a printer driver or a paint program writes lie
// between 72 and 1200 dpi, 2400 for the finest scanners. Outside 50..2400 the
// field holds something else (most often 0, for "not known"): below 50 dpi a
// fax-wide picture would be nearly a metre wide, above 2400 it would be
// smaller than a stamp.
constexpr int kDpiMin = 50;
constexpr int kDpiMax = 2400;

uint16_t Lire16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Lire32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Luminance below half (ITU-R 601 weights, in thousandths).
bool Sombre(int r, int g, int b) { return 299 * r + 587 * g + 114 * b < 127500; }

// The 16 colours of an EGA adapter: what a 16-colour file means when its
// header palette is empty.
constexpr uint8_t kPaletteEga[48] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0xAA, 0x00, 0xAA, 0x00, 0x00, 0xAA, 0xAA, 0xAA, 0x00, 0x00, 0xAA,
    0x00, 0xAA, 0xAA, 0x55, 0x00, 0xAA, 0xAA, 0xAA, 0x55, 0x55, 0x55, 0x55, 0x55, 0xFF, 0x55, 0xFF,
    0x55, 0x55, 0xFF, 0xFF, 0xFF, 0x55, 0x55, 0xFF, 0x55, 0xFF, 0xFF, 0xFF, 0x55, 0xFF, 0xFF, 0xFF};

bool PaletteVide(const uint8_t* palette) {
    return std::all_of(palette, palette + 48, [](uint8_t c) { return c == 0; });
}

int Dpi(int valeur) { return valeur >= kDpiMin && valeur <= kDpiMax ? valeur : 0; }

// Some converters fill the two fields with the picture's own size in pixels
// (1728 and 2376 for a fax page); read as dots per inch that would squash an
// A4 page to a square. Only the pair is taken as a size: a single field equal
// to one dimension is far more often a real resolution (a strip 100 lines
// high at 200 x 100 dpi), and a square picture of N x N pixels at N dpi loses
// nothing by being read at the default resolution.
bool TailleEnPixels(int h, int v, int largeur, int hauteur) {
    return (h == largeur && v == hauteur) || (h == hauteur && v == largeur);
}

// Old paint programs put the size of their screen where the resolution goes;
// read as dots per inch it would squash the page.
bool TailleDEcran(int h, int v) {
    constexpr int kEcrans[][2] = {{320, 200}, {640, 200},  {640, 350},  {640, 480},
                                  {800, 600}, {1024, 768}, {1280, 1024}};
    for (const auto& e : kEcrans) {
        if (h == e[0] && v == e[1]) return true;
    }
    return false;
}

// A one-bit page whose palette is empty or says black then white is read with
// a set bit as white, as the format has it and as most writers do; some
// writers (ImageMagick among them) put the set bit for black under that same
// palette. Paper is white: a page that would come out more than three
// quarters black is such a file, and is read the other way. (A text page has
// 2 to 15 % of black, a dense drawing or a photograph well under 75 %.)
// Pictures under 64 x 64 pixels are left as they read: rules, bars and
// small marks may well be solid black.
constexpr int kCoteMinNegatif = 64;

void RedresserNegatif(ImageBinaire& image, uint8_t masque_fin) {
    if (image.largeur < kCoteMinNegatif || image.hauteur < kCoteMinNegatif) return;
    const size_t octets = image.OctetsParLigne();
    uint64_t noirs = 0;
    for (uint8_t b : image.bits) noirs += static_cast<uint64_t>(std::popcount(b));
    const uint64_t pixels = static_cast<uint64_t>(image.largeur) * image.hauteur;
    if (noirs * 4 <= pixels * 3) return;
    for (int y = 0; y < image.hauteur; ++y) {
        uint8_t* ligne = image.Ligne(y);
        for (size_t i = 0; i < octets; ++i) ligne[i] = static_cast<uint8_t>(~ligne[i]);
        ligne[octets - 1] &= masque_fin;
    }
}

bool CombinaisonPrise(int bits, int plans) {
    if (bits == 1) return plans >= 1 && plans <= 4;
    if (bits == 4) return plans == 1;
    if (bits == 8) return plans == 1 || plans == 3 || plans == 4;
    return false;
}

// The 8-bit palette at the end of the file, or nullptr (grey levels).
const uint8_t* Palette256(std::span<const uint8_t> page) {
    if (page.size() < kTailleEntete + kTaillePalette256) return nullptr;
    const uint8_t* p = page.data() + page.size() - kTaillePalette256;
    return p[0] == 0x0C ? p + 1 : nullptr;
}

// Run-length stream of a PCX: a byte with both high bits set repeats the
// next byte (low six bits = count); anything else is itself. Runs may carry
// over from one scanline to the next, as some writers do.
class FluxRle {
  public:
    // With `liberer`, the bytes behind the stream are handed back to the
    // system as it goes (they must be a read-only file mapping).
    FluxRle(const uint8_t* debut, const uint8_t* fin, bool liberer)
        : p_(debut), fin_(fin), libere_(debut), liberer_(liberer) {}

    // Fills n bytes; false when the stream ends first.
    bool Lire(uint8_t* sortie, size_t n) {
        size_t fait = 0;
        while (fait < n) {
            if (reste_ > 0) {
                size_t k = std::min(reste_, n - fait);
                std::memset(sortie + fait, valeur_, k);
                fait += k;
                reste_ -= k;
                continue;
            }
            if (p_ >= fin_) return false;
            if (liberer_ && p_ - libere_ >= kPasLiberation) Liberer();
            uint8_t c = *p_++;
            if ((c & 0xC0) != 0xC0) {
                sortie[fait++] = c;
                continue;
            }
            if (p_ >= fin_) return false;
            reste_ = c & 0x3F;
            valeur_ = *p_++;
        }
        return true;
    }

  private:
    static constexpr ptrdiff_t kPasLiberation = 4 << 20;

    void Liberer() {
        const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
        const uintptr_t debut = (reinterpret_cast<uintptr_t>(libere_) + page - 1) & ~(page - 1);
        const uintptr_t fin = reinterpret_cast<uintptr_t>(p_) & ~(page - 1);
        if (fin > debut && ::madvise(reinterpret_cast<void*>(debut), fin - debut, MADV_DONTNEED)) {
            // Only a hint: the bytes stay readable either way.
        }
        libere_ = p_;
    }

    const uint8_t* p_;
    const uint8_t* fin_;
    const uint8_t* libere_;
    bool liberer_;
    size_t reste_ = 0;
    uint8_t valeur_ = 0;
};

}  // namespace

int LireEntetePcx(std::span<const uint8_t> page, EntetePcx& e) {
    e = EntetePcx{};
    if (page.size() < kTailleEntete) return kFaxFichierInvalide;
    const uint8_t* h = page.data();
    if (h[0] != 10) return kFaxFichierInvalide;
    int version = h[1];
    if (version != 0 && version != 2 && version != 3 && version != 4 && version != 5) {
        return kFaxFichierInvalide;
    }
    if (h[2] != 1) return kFaxFichierInvalide;
    int bits = h[3];
    int plans = h[65];
    if (!CombinaisonPrise(bits, plans)) return kFaxFichierInvalide;
    int xmin = Lire16(h + 4), ymin = Lire16(h + 6), xmax = Lire16(h + 8), ymax = Lire16(h + 10);
    if (xmax < xmin || ymax < ymin) return kFaxFichierInvalide;
    int largeur = xmax - xmin + 1;
    int hauteur = ymax - ymin + 1;
    if (largeur > kLargeurMaxPcx || hauteur > kHauteurMaxPcx) return kFaxFichierInvalide;
    int octets = Lire16(h + 66);
    if (static_cast<int64_t>(octets) * 8 < static_cast<int64_t>(largeur) * bits) {
        return kFaxFichierInvalide;
    }
    // Cheapest possible encoding: two bytes for a run of 63. A header asking
    // for more than the bytes can hold is refused before any allocation.
    size_t fin = page.size();
    if (bits == 8 && plans == 1 && Palette256(page) != nullptr) fin -= kTaillePalette256;
    uint64_t disponibles = fin - kTailleEntete;
    uint64_t necessaires = static_cast<uint64_t>(hauteur) * plans * octets;
    if (necessaires > (disponibles + 1) / 2 * 63) return kFaxFichierInvalide;

    e.version = version;
    e.bits_par_pixel = bits;
    e.plans = plans;
    e.largeur = largeur;
    e.hauteur = hauteur;
    e.octets_par_ligne = octets;
    const int dpi_h = Lire16(h + 12), dpi_v = Lire16(h + 14);
    if (!TailleDEcran(dpi_h, dpi_v) && !TailleEnPixels(dpi_h, dpi_v, largeur, hauteur)) {
        e.dpi_h = Dpi(dpi_h);
        e.dpi_v = Dpi(dpi_v);
    }
    return 0;
}

int DecoderPcx(std::span<const uint8_t> page, ImageBinaire& image, bool liberer_lu) {
    image = ImageBinaire{};
    EntetePcx e;
    if (int err = LireEntetePcx(page, e)) return err;

    const uint8_t* h = page.data();
    const uint8_t* fin = page.data() + page.size();
    const uint8_t* palette256 = nullptr;
    if (e.bits_par_pixel == 8 && e.plans == 1) {
        palette256 = Palette256(page);
        if (palette256 != nullptr) fin -= kTaillePalette256;
    }

    // Which indexed colours are black.
    bool noir[256] = {};
    bool inverser_mono = true;  // 1-bit: a set bit is white unless the palette says otherwise
    const int couleurs_indexees = e.bits_par_pixel * e.plans;
    if (couleurs_indexees <= 4) {
        const uint8_t* pal = h + 16;
        bool palette_fiable = e.version != 3 && !PaletteVide(pal);
        if (couleurs_indexees == 1) {
            bool differentes = std::memcmp(pal, pal + 3, 3) != 0;
            if (palette_fiable && differentes) {
                int l0 = 299 * pal[0] + 587 * pal[1] + 114 * pal[2];
                int l1 = 299 * pal[3] + 587 * pal[4] + 114 * pal[5];
                inverser_mono = l1 >= l0;
            }
        } else {
            if (!palette_fiable) pal = kPaletteEga;
            for (int i = 0; i < 16; ++i)
                noir[i] = Sombre(pal[3 * i], pal[3 * i + 1], pal[3 * i + 2]);
        }
    } else if (e.bits_par_pixel == 8 && e.plans == 1) {
        for (int i = 0; i < 256; ++i) {
            noir[i] = palette256
                          ? Sombre(palette256[3 * i], palette256[3 * i + 1], palette256[3 * i + 2])
                          : i < 128;
        }
    }

    image.Allouer(e.largeur, e.hauteur);
    image.dpi_h = e.dpi_h;
    image.dpi_v = e.dpi_v;
    const size_t bpl = static_cast<size_t>(e.octets_par_ligne);
    std::vector<uint8_t> ligne(bpl * e.plans);
    const size_t octets_sortie = image.OctetsParLigne();
    const int w = e.largeur;
    // Bits past the width in the last byte of a row stay white.
    const uint8_t masque_fin =
        (w & 7) ? static_cast<uint8_t>(0xFF << (8 - (w & 7))) : static_cast<uint8_t>(0xFF);
    FluxRle flux(h + kTailleEntete, fin, liberer_lu);

    for (int y = 0; y < e.hauteur; ++y) {
        if (!flux.Lire(ligne.data(), ligne.size())) {
            image = ImageBinaire{};
            return kFaxFichierInvalide;
        }
        uint8_t* out = image.Ligne(y);
        const uint8_t* src = ligne.data();
        if (couleurs_indexees == 1) {
            if (inverser_mono) {
                for (size_t i = 0; i < octets_sortie; ++i) out[i] = static_cast<uint8_t>(~src[i]);
            } else {
                std::memcpy(out, src, octets_sortie);
            }
        } else if (e.bits_par_pixel == 1) {
            // Planar: bit i of the colour index comes from plane i.
            for (int x = 0; x < w; ++x) {
                size_t octet = static_cast<size_t>(x) >> 3;
                int decal = 7 - (x & 7);
                int index = 0;
                for (int p = 0; p < e.plans; ++p)
                    index |= ((src[p * bpl + octet] >> decal) & 1) << p;
                if (noir[index]) out[octet] |= static_cast<uint8_t>(1 << decal);
            }
        } else if (e.bits_par_pixel == 4) {
            for (int x = 0; x < w; ++x) {
                uint8_t v = src[x >> 1];
                int index = (x & 1) ? (v & 0x0F) : (v >> 4);
                if (noir[index]) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else if (e.plans == 1) {
            for (int x = 0; x < w; ++x) {
                if (noir[src[x]]) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        } else {
            const uint8_t* r = src;
            const uint8_t* g = src + bpl;
            const uint8_t* b = src + 2 * bpl;
            for (int x = 0; x < w; ++x) {
                if (Sombre(r[x], g[x], b[x])) out[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
        out[octets_sortie - 1] &= masque_fin;
    }
    if (couleurs_indexees == 1 && inverser_mono) RedresserNegatif(image, masque_fin);
    return 0;
}

int DecouperPages(std::span<const uint8_t> fichier, std::vector<std::span<const uint8_t>>& pages) {
    pages.clear();
    if (fichier.size() < 4 || Lire32(fichier.data()) != kSignatureDcx) {
        if (fichier.size() < kTailleEntete) return kFaxFichierInvalide;
        pages.push_back(fichier);
        return 0;
    }
    std::vector<uint32_t> offsets;
    size_t i = 0;
    for (;; ++i) {
        size_t pos = 4 + 4 * i;
        if (pos + 4 > fichier.size()) return kFaxFichierInvalide;  // table cut short
        uint32_t off = Lire32(fichier.data() + pos);
        if (off == 0) break;
        if (offsets.size() == kPagesMaxDcx) return kFaxFichierInvalide;
        offsets.push_back(off);
    }
    if (offsets.empty()) return kFaxFichierInvalide;
    const uint64_t fin_table = 4 + 4 * (offsets.size() + 1);
    std::vector<uint32_t> tries = offsets;
    std::sort(tries.begin(), tries.end());
    for (size_t k = 0; k < tries.size(); ++k) {
        if (tries[k] < fin_table) return kFaxFichierInvalide;
        if (k > 0 && tries[k] == tries[k - 1]) return kFaxFichierInvalide;
        uint64_t suivant = k + 1 < tries.size() ? tries[k + 1] : fichier.size();
        if (static_cast<uint64_t>(tries[k]) + kTailleEntete > suivant) return kFaxFichierInvalide;
    }
    pages.reserve(offsets.size());
    for (uint32_t off : offsets) {
        auto it = std::upper_bound(tries.begin(), tries.end(), off);
        size_t fin = it != tries.end() ? *it : fichier.size();
        pages.push_back(fichier.subspan(off, fin - off));
    }
    return 0;
}

}  // namespace vesko
