#include "device/image/rendu_pdf.h"

#include <GfxState.h>
#include <Stream.h>
#include <goo/gmem.h>
#include <splash/Splash.h>
#include <splash/SplashBitmap.h>
#include <splash/SplashClip.h>
#include <splash/SplashFont.h>
#include <splash/SplashGlyphBitmap.h>
#include <splash/SplashMath.h>
#include <splash/SplashPattern.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/image/paralleles.h"

namespace vesko {
namespace {

// Beyond these the picture is left to poppler: device coordinates that an
// int could not hold, a picture scaled wider or taller than any page here.
constexpr double kCoordonneeMax = 1 << 24;
constexpr int kCoteMax = 1 << 16;
// A picture is decoded whole before it is scaled: beyond this many pixels
// it is poppler's, which scales it as it decodes.
constexpr int64_t kPixelsSourceMax = int64_t{64} << 20;

// The picture decoded whole, in grey, a row of `largeur` + 1 bytes each (the
// last one the row's last pixel again, see MettreABilineaire).
struct Source {
    int largeur = 0, hauteur = 0;
    std::vector<uint8_t> gris;
    uint8_t* Ligne(int y) {
        return gris.data() + static_cast<size_t>(y) * (static_cast<size_t>(largeur) + 1);
    }
    const uint8_t* Ligne(int y) const {
        return gris.data() + static_cast<size_t>(y) * (static_cast<size_t>(largeur) + 1);
    }
};

// The `l` x `h` picture of `flux` in grey, as poppler's drawing reads it: a
// picture of one component through a table of its values, any other pixel
// by pixel through its colour space; a row the stream no longer has comes
// out black.
Source Decoder(Stream* flux, int l, int h, GfxImageColorMap* couleurs) {
    const int composantes = couleurs->getNumPixelComps();
    ImageStream image(flux, l, composantes, couleurs->getBits());
    image.reset();
    std::vector<uint8_t> table;
    if (composantes == 1) {
        // Sixteen-bit samples come out of the stream as their high byte.
        table.resize(size_t{1} << std::min(couleurs->getBits(), 8));
        for (size_t i = 0; i < table.size(); ++i) {
            const auto valeur = static_cast<unsigned char>(i);
            GfxGray g;
            couleurs->getGray(&valeur, &g);
            table[i] = colToByte(g);
        }
    }
    Source s;
    s.largeur = l;
    s.hauteur = h;
    s.gris.resize(static_cast<size_t>(h) * (static_cast<size_t>(l) + 1));
    for (int y = 0; y < h; ++y) {
        uint8_t* gris = s.Ligne(y);
        const unsigned char* p = image.getLine();
        if (p == nullptr) {
            std::memset(gris, 0, static_cast<size_t>(l));
        } else if (composantes == 1) {
            for (int x = 0; x < l; ++x) gris[x] = table[p[x]];
        } else {
            for (int x = 0; x < l; ++x) {
                GfxGray g;
                couleurs->getGray(p + static_cast<size_t>(x) * composantes, &g);
                gris[x] = colToByte(g);
            }
        }
        gris[l] = gris[l - 1];
    }
    return s;
}

// Where the scaled picture falls: `largeur` x `hauteur` pixels; of its rows
// [j0, j1) and its columns [c0, c1) are seen.
struct Cadre {
    int largeur, hauteur;
    int j0, j1, c0, c1;
};

// Rows [j0, j1) of the picture shared among `fils` threads, each given a
// band of rows and a buffer of its own for them: `rang(j, ligne)` makes
// scaled row j in `ligne` (c.largeur bytes) and lays it on the page. Rows
// are independent of one another once the source is decoded.
template <typename Rang>
void EnBandes(const Cadre& c, int fils, Rang&& rang) {
    const int lignes = c.j1 - c.j0;
    const int bandes = std::max(1, std::min(fils, lignes / 64));
    const auto bande = [&](int k) {
        std::vector<uint8_t> ligne(static_cast<size_t>(c.largeur));
        const int debut = c.j0 + static_cast<int>(static_cast<int64_t>(lignes) * k / bandes);
        const int fin = c.j0 + static_cast<int>(static_cast<int64_t>(lignes) * (k + 1) / bandes);
        rang(debut, fin, ligne.data());
    };
    EnParallele(bandes, bande);
}

// Where each of `cible` scaled pixels falls in `source` pixels, its whole
// part and its fraction: the step summed pixel after pixel in double, as
// poppler sums it, so that the positions round alike.
void Positions(int source, int cible, std::vector<int>& entiers, std::vector<double>& fractions) {
    entiers.resize(static_cast<size_t>(cible));
    fractions.resize(static_cast<size_t>(cible));
    const double pas = static_cast<double>(source) / cible;
    double position = 0.0;
    for (int i = 0; i < cible; ++i) {
        double entier;
        fractions[i] = std::modf(position, &entier);
        entiers[i] = static_cast<int>(entier);
        position += pas;
    }
}

// Scaled up on both sides, each pixel between the four source pixels around
// it: first along the source rows, then between two of them. poppler goes
// through the rows once, so a row is between source rows c and c + 1 (the
// last one with itself) where c is the whole part of its position.
template <typename Poser>
void MettreABilineaire(const Source& source, const Cadre& c, int fils, Poser&& poser) {
    const int l = source.largeur, h = source.hauteur;
    std::vector<int> p, rangs;
    std::vector<double> f, g;
    Positions(l, c.largeur, p, f);
    Positions(h, c.hauteur, rangs, g);
    for (int& r : rangs) r = std::min(r, h - 1);
    EnBandes(c, fils, [&](int debut, int fin, uint8_t* ligne) {
        // The two source rows last spread along, kept while the rows below
        // fall between the same ones.
        std::vector<uint8_t> haut(static_cast<size_t>(c.largeur)), bas(haut.size());
        int r_haut = -1, r_bas = -1;
        const auto etendre = [&](int r, std::vector<uint8_t>& sortie) {
            const uint8_t* rang = source.Ligne(r);
            for (int x = c.c0; x < c.c1; ++x) {
                sortie[x] = static_cast<uint8_t>(rang[p[x]] * (1.0 - f[x]) + rang[p[x] + 1] * f[x]);
            }
        };
        for (int j = debut; j < fin; ++j) {
            const int r = rangs[j], r2 = std::min(r + 1, h - 1);
            if (r != r_haut) {
                if (r == r_bas) {
                    haut.swap(bas);
                    std::swap(r_haut, r_bas);
                } else {
                    etendre(r, haut);
                    r_haut = r;
                }
            }
            if (r2 != r_bas) {
                if (r2 == r_haut) {
                    bas = haut;
                } else {
                    etendre(r2, bas);
                }
                r_bas = r2;
            }
            if (g[j] == 0.0) {
                poser(j, haut.data());
            } else {
                const double a = 1.0 - g[j], b = g[j];
                for (int x = c.c0; x < c.c1; ++x)
                    ligne[x] = static_cast<uint8_t>(haut[x] * a + bas[x] * b);
                poser(j, ligne);
            }
        }
    });
}

// Scaled up four times or more without interpolation: each source pixel
// repeated, the repeats spread along the row and the column as poppler
// spreads them.
template <typename Poser>
void MettreARepetition(const Source& source, const Cadre& c, int fils, Poser&& poser) {
    const int l = source.largeur, h = source.hauteur;
    const auto repartir = [](int source, int cible) {
        std::vector<int> de(static_cast<size_t>(cible));
        const int q = cible / source, reste = cible % source;
        int t = 0, k = 0;
        for (int i = 0; i < source; ++i) {
            int n = q;
            if ((t += reste) >= source) {
                t -= source;
                ++n;
            }
            for (; n > 0; --n) de[k++] = i;
        }
        return de;
    };
    const std::vector<int> colonne = repartir(l, c.largeur), rang = repartir(h, c.hauteur);
    EnBandes(c, fils, [&](int debut, int fin, uint8_t* ligne) {
        for (int j = debut; j < fin; ++j) {
            const uint8_t* s = source.Ligne(rang[j]);
            for (int x = c.c0; x < c.c1; ++x) ligne[x] = s[colonne[x]];
            poser(j, ligne);
        }
    });
}

// Scaled down on both sides: each pixel the mean of the source pixels it
// covers, the rows and columns shared out as poppler shares them and the
// mean taken in the same fixed point.
template <typename Poser>
void MettreAMoyenne(const Source& source, const Cadre& c, int fils, Poser&& poser) {
    const int l = source.largeur, h = source.hauteur;
    const int yp = h / c.hauteur, yq = h % c.hauteur;
    const int xp = l / c.largeur, xq = l % c.largeur;
    // The source rows of each scaled row.
    std::vector<int> premier(static_cast<size_t>(c.hauteur) + 1);
    for (int j = 0, yt = 0; j < c.hauteur; ++j) {
        int n = yp;
        if ((yt += yq) >= c.hauteur) {
            yt -= c.hauteur;
            ++n;
        }
        premier[j + 1] = premier[j] + n;
    }
    EnBandes(c, fils, [&](int debut, int fin, uint8_t* ligne) {
        std::vector<uint32_t> sommes(static_cast<size_t>(l));
        for (int j = debut; j < fin; ++j) {
            const int n = premier[j + 1] - premier[j];
            std::fill(sommes.begin(), sommes.end(), 0);
            for (int y = premier[j]; y < premier[j + 1]; ++y) {
                const uint8_t* s = source.Ligne(y);
                for (int x = 0; x < l; ++x) sommes[x] += s[x];
            }
            const uint32_t d0 = (1u << 23) / static_cast<uint32_t>(n * xp);
            const uint32_t d1 = (1u << 23) / static_cast<uint32_t>(n * (xp + 1));
            int xt = 0, xx = 0;
            for (int x = 0; x < c.largeur; ++x) {
                int m = xp;
                uint32_t d = d0;
                if ((xt += xq) >= c.largeur) {
                    xt -= c.largeur;
                    ++m;
                    d = d1;
                }
                uint32_t somme = 0;
                for (int k = 0; k < m; ++k) somme += sommes[xx++];
                ligne[x] = static_cast<uint8_t>((somme * d) >> 23);
            }
            poser(j, ligne);
        }
    });
}

bool Fini(double v) { return std::isfinite(v) && std::abs(v) < kCoordonneeMax; }

// Each byte of a glyph's row (its first pixel in the top bit) as eight
// bytes of the page, 0xFF where the pixel is set, the first pixel in the
// lowest byte (the first in memory).
constexpr std::array<uint64_t, 256> kEtaler = [] {
    std::array<uint64_t, 256> t{};
    for (unsigned b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k)
            if (b & (0x80u >> k)) t[b] |= uint64_t{0xFF} << (8 * k);
    return t;
}();

// The glyph of `code` as poppler's fillChar asks its font for it. poppler
// does not export SplashFont's type information, which the sanitizers'
// check of a virtual call's type needs (the fuzzing build links against
// it): this one call goes unchecked.
__attribute__((no_sanitize("vptr"))) bool GlypheDePoppler(SplashFont* police, int code, int x_frac,
                                                          int y_frac, SplashGlyphBitmap* glyphe,
                                                          int x0, int y0, SplashClip* clip,
                                                          SplashClipResult* resultat) {
    return police->getGlyph(code, x_frac, y_frac, glyphe, x0, y0, clip, resultat);
}

}  // namespace

RenduPdf::RenduPdf(bool images_par_poppler, bool texte_par_poppler, int fils)
    // No paper colour: each pixel keeps its coverage beside its grey.
    : SplashOutputDev(splashModeMono8, 1, false, nullptr),
      images_par_poppler_(images_par_poppler),
      texte_par_poppler_(texte_par_poppler),
      fils_(std::max(1, fils)) {}

void RenduPdf::startPage(int numero, GfxState* state, XRef* xref) {
    SplashOutputDev::startPage(numero, state, xref);
    page_ = getBitmap();
}

void RenduPdf::updateFont(GfxState* state) {
    SplashOutputDev::updateFont(state);
    police_prete_ = false;
}

void RenduPdf::updateAll(GfxState* state) {
    SplashOutputDev::updateAll(state);
    police_prete_ = false;
}

void RenduPdf::restoreState(GfxState* state) {
    SplashOutputDev::restoreState(state);
    police_prete_ = false;
}

void RenduPdf::drawChar(GfxState* state, double x, double y, double dx, double dy, double ox,
                        double oy, CharCode code, int n, const Unicode* u, int ulen) {
    // Without antialiasing poppler draws a glyph at the whole pixel below
    // its origin (it keeps fractions of a pixel for antialiased glyphs
    // only): every letter a fraction of a pixel, half a pixel on average,
    // left of and above where it belongs, which at fax resolution moves a
    // whole column of a small letter's stroke. Half a pixel added on the
    // page makes that whole pixel the nearest one. Filled text only: an
    // outlined or clipping glyph is a path, drawn where it belongs.
    if (state->getRender() == 0) {
        const double* m = state->getCTM();
        const double det = m[0] * m[3] - m[1] * m[2];
        if (std::isfinite(det) && std::abs(det) > 1e-12) {
            // The user-space step that moves half a pixel right and down.
            x += 0.5 * (m[3] - m[2]) / det;
            y += 0.5 * (m[0] - m[1]) / det;
        }
        if (police_prete_ && DessinerGlyphe(state, x - ox, y - oy, code)) {
            ++glyphes_;
            return;
        }
    }
    SplashOutputDev::drawChar(state, x, y, dx, dy, ox, oy, code, n, u, ulen);
    // Invisible text returns before the font is looked up.
    if (state->getRender() != 3) police_prete_ = true;
}

bool RenduPdf::DessinerGlyphe(GfxState* state, double x, double y, CharCode code) {
    // Only where poppler's fillChar writes the fill's grey and full coverage
    // into every pixel the glyph sets: a solid colour, opaque, no blending,
    // no transfer function, no soft mask, on the page itself.
    SplashFont* police = getCurrentFont();
    if (texte_par_poppler_ || police == nullptr || page_ == nullptr || getBitmap() != page_)
        return false;
    if (state->getFillColorSpace() == nullptr || state->getFillColorSpace()->isNonMarking())
        return false;
    for (int i = 0; i < 4; ++i)
        if (state->getTransfer()[i] != nullptr) return false;
    Splash* s = getSplash();
    if (s == nullptr || s->getSoftMask() != nullptr || s->getFillAlpha() != 1.0 ||
        s->getInNonIsolatedGroup() || s->getBlendFunc() != nullptr || s->getClip() == nullptr)
        return false;
    SplashPattern* motif = s->getFillPattern();
    if (motif == nullptr || !motif->isStatic()) return false;
    SplashBitmap* page = page_;
    if (page->getMode() != splashModeMono8 || page->getAlphaPtr() == nullptr) return false;

    // Where poppler's fillChar puts the glyph, with its arithmetic.
    const SplashCoord* m = s->getMatrix();
    const SplashCoord xt = x * m[0] + y * m[2] + m[4];
    const SplashCoord yt = x * m[1] + y * m[3] + m[5];
    if (!Fini(xt) || !Fini(yt)) return false;
    const int x0 = splashFloor(xt), y0 = splashFloor(yt);
    const int x_frac = splashFloor((xt - x0) * splashFontFraction);
    const int y_frac = splashFloor((yt - y0) * splashFontFraction);
    SplashGlyphBitmap glyphe{};
    SplashClipResult clip = splashClipAllOutside;
    // No glyph: poppler draws nothing either.
    if (!GlypheDePoppler(police, static_cast<int>(code), x_frac, y_frac, &glyphe, x0, y0,
                         s->getClip(), &clip))
        return true;
    struct Liberer {
        SplashGlyphBitmap& g;
        ~Liberer() {
            if (g.freeData) gfree(g.data);
        }
    } liberer{glyphe};
    if (clip == splashClipAllOutside) return true;
    const int xs = x0 - glyphe.x, ys = y0 - glyphe.y;
    const int largeur = page->getWidth();
    // A glyph cut by the clip or the page's edge is poppler's.
    if (clip != splashClipAllInside || glyphe.aa || glyphe.data == nullptr || glyphe.w <= 0 ||
        glyphe.h <= 0 || xs < 0 || ys < 0 || xs + glyphe.w > largeur ||
        ys + glyphe.h > page->getHeight())
        return false;
    SplashColor couleur = {};
    motif->getColor(xs, ys, couleur);
    const uint64_t gris8 = 0x0101010101010101ULL * couleur[0];
    const int octets = (glyphe.w + 7) / 8;
    // poppler reads no bit past the glyph's width.
    const auto dernier = static_cast<uint8_t>(0xFF00u >> (glyphe.w - 8 * (octets - 1)));
    uint8_t* gris = page->getDataPtr();
    uint8_t* couverture = page->getAlphaPtr();
    const auto pas = static_cast<size_t>(page->getRowSize());
    for (int yy = 0; yy < glyphe.h; ++yy) {
        const uint8_t* p = glyphe.data + static_cast<size_t>(yy) * octets;
        uint8_t* g = gris + static_cast<size_t>(ys + yy) * pas + xs;
        uint8_t* a = couverture + static_cast<size_t>(ys + yy) * largeur + xs;
        for (int k = 0; k < octets; ++k) {
            const auto b = static_cast<uint8_t>(k + 1 == octets ? p[k] & dernier : p[k]);
            if (b == 0) continue;
            const int x8 = 8 * k;
            if (xs + x8 + 8 <= largeur) {
                const uint64_t masque = kEtaler[b];
                uint64_t vg, va;
                std::memcpy(&vg, g + x8, sizeof vg);
                std::memcpy(&va, a + x8, sizeof va);
                vg = (vg & ~masque) | (gris8 & masque);
                va |= masque;
                std::memcpy(g + x8, &vg, sizeof vg);
                std::memcpy(a + x8, &va, sizeof va);
            } else {
                for (int j = 0; j < 8; ++j)
                    if (b & (0x80u >> j)) {
                        g[x8 + j] = couleur[0];
                        a[x8 + j] = 255;
                    }
            }
        }
    }
    return true;
}

void RenduPdf::drawImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                         GfxImageColorMap* colorMap, bool interpolate, const int* maskColors,
                         bool inlineImg) {
    if (maskColors == nullptr && DessinerImage(state, str, width, height, colorMap, interpolate)) {
        ++dessinees_;
        return;
    }
    SplashOutputDev::drawImage(state, ref, str, width, height, colorMap, interpolate, maskColors,
                               inlineImg);
}

bool RenduPdf::DessinerImage(GfxState* state, Stream* str, int l, int h, GfxImageColorMap* couleurs,
                             bool interpoler) {
    // Only what poppler would lay on the page pixel for pixel, grey as it
    // comes: opaque, no blending, no transfer function, no soft mask.
    if (images_par_poppler_ || page_ == nullptr || getBitmap() != page_) return false;
    Splash* s = getSplash();
    if (s == nullptr || s->getSoftMask() != nullptr || s->getFillAlpha() != 1.0) return false;
    if (state->getBlendMode() != gfxBlendNormal) return false;
    for (int i = 0; i < 4; ++i)
        if (state->getTransfer()[i] != nullptr) return false;
    if (l <= 0 || h <= 0 || couleurs == nullptr || couleurs->getBits() < 1 ||
        (couleurs->getBits() > 8 && couleurs->getBits() != 16) ||
        couleurs->getNumPixelComps() < 1 || couleurs->getNumPixelComps() > gfxColorMaxComps) {
        return false;
    }
    SplashBitmap* page = page_;
    if (page->getMode() != splashModeMono8 || page->getAlphaPtr() == nullptr) return false;

    // The picture's unit square on the page, its first row at the top as
    // poppler places it.
    const double* ctm = state->getCTM();
    const double m0 = ctm[0], m1 = ctm[1], m2 = -ctm[2], m3 = -ctm[3];
    const double m4 = ctm[2] + ctm[4], m5 = ctm[3] + ctm[5];
    if (m1 != 0.0 || m2 != 0.0 || !(m0 > 0.0) || m3 == 0.0 || !(std::abs(m0 * m3) >= 1e-6))
        return false;
    if (!Fini(m0 + m4) || !Fini(m4) || !Fini(m3 + m5) || !Fini(m5)) return false;
    // The pixels whose area the square covers, by the rule poppler fills by.
    const bool retournee = m3 < 0.0;
    const int x0 = static_cast<int>(std::floor(m4));
    const int x1 = static_cast<int>(std::floor(m0 + m4)) + 1;
    const int y0 = static_cast<int>(std::floor(retournee ? m3 + m5 : m5));
    const int y1 = static_cast<int>(std::floor(retournee ? m5 : m3 + m5)) + 1;
    Cadre c{x1 - x0, y1 - y0, 0, 0, 0, 0};
    if (c.largeur > kCoteMax || c.hauteur > kCoteMax) return false;
    if (static_cast<int64_t>(l + 1) * h > kPixelsSourceMax) return false;
    // Scaled up one way and down the other: rare enough to leave.
    if ((c.hauteur < h) != (c.largeur < l)) return false;
    if (c.hauteur < h &&
        (static_cast<int64_t>(h / c.hauteur + 1) * (l / c.largeur + 1) >= (int64_t{1} << 23)))
        return false;

    // A clip of rectangles only (poppler's own page clip among them) shows
    // the pixels its test passes, a rectangle of whole pixels.
    SplashClip* clip = s->getClip();
    if (clip == nullptr || clip->getNumPaths() != 0) return false;
    int vx0 = std::max(x0, clip->getXMinI()), vx1 = std::min(x1, clip->getXMaxI() + 1);
    int vy0 = std::max(y0, clip->getYMinI()), vy1 = std::min(y1, clip->getYMaxI() + 1);
    vx0 = std::max(vx0, 0);
    vy0 = std::max(vy0, 0);
    vx1 = std::min(vx1, page->getWidth());
    vy1 = std::min(vy1, page->getHeight());
    if (vx0 >= vx1 || vy0 >= vy1) return false;
    c.c0 = vx0 - x0;
    c.c1 = vx1 - x0;
    // A flipped picture's first scaled row is the bottom one.
    c.j0 = retournee ? y1 - vy1 : vy0 - y0;
    c.j1 = retournee ? y1 - vy0 : vy1 - y0;

    uint8_t* gris = page->getDataPtr();
    uint8_t* couverture = page->getAlphaPtr();
    const auto pas = static_cast<size_t>(page->getRowSize());
    const auto largeur_page = static_cast<size_t>(page->getWidth());
    const auto n = static_cast<size_t>(vx1 - vx0);
    const auto poser = [&](int j, const uint8_t* ligne) {
        const int y = retournee ? y1 - 1 - j : y0 + j;
        std::memcpy(gris + static_cast<size_t>(y) * pas + vx0, ligne + c.c0, n);
        std::memset(couverture + static_cast<size_t>(y) * largeur_page + vx0, 255, n);
    };
    const Source source = Decoder(str, l, h, couleurs);
    str->close();
    if (c.hauteur < h) {
        MettreAMoyenne(source, c, fils_, poser);
    } else if (interpoler || (c.largeur / l < 4 && c.hauteur / h < 4)) {
        MettreABilineaire(source, c, fils_, poser);
    } else {
        MettreARepetition(source, c, fils_, poser);
    }
    return true;
}

}  // namespace vesko
