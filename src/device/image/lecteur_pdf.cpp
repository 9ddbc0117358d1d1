// PDF documents through poppler, each page rendered straight at the fax
// resolution (204 x 196 dpi, less when the page is wider than the fax line),
// in grey with antialiasing off, centred on the 1728-pixel line, then through
// the error diffusion. Without antialiasing, text and line art come out in
// pure black and white, which the diffusion leaves exactly as they are (no
// grey fringe turning into stray dots around the letters), while photographs
// and tints, which are grey, are diffused. docs/documents.md gives the
// measurements behind the choice.
//
// poppler is driven through its own classes rather than its C++ wrapper: the
// wrapper makes a new renderer for every page, which loads every font again
// and forgets the glyphs already drawn, then lays the page on its paper
// colour in a pass of its own and copies it. Here one renderer lives as long
// as the document, and the page's coverage is laid on white in the same pass
// that reads it.
#include "device/image/lecteur_pdf.h"

#include <GlobalParams.h>
#include <PDFDoc.h>
#include <Page.h>
#include <goo/GooString.h>
#include <splash/SplashBitmap.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/mise_en_page.h"
#include "device/image/paralleles.h"
#include "device/image/rendu_pdf.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

// The largest page the PDF format allows (14,400 units, 200 inches a side).
// A page beyond it is not paper: refused rather than shrunk to a smudge.
constexpr double kCotePdfMax = 14400.0;
constexpr double kPointsParPouce = 72.0;
// Relative shrink of the rendering scale: a thousandth of a pixel across a
// whole line, more than the rounding of page sizes that PDF writers do.
constexpr double kCheveu = 2e-6;

// poppler's complaints about a damaged file: the page still comes out or
// the document is refused, which the caller is told.
void Silence(ErrorCategory, Goffset, const char*) {}

bool Pur(uint8_t g) { return g == 0 || g == 255; }

// What poppler's own compositing does with a pixel of coverage `a` and
// grey `c` laid on white paper, to the same rounding.
uint8_t SurBlanc(unsigned a, unsigned c) {
    const unsigned x = (255 - a) * 255 + a * c;
    return static_cast<uint8_t>((x + (x >> 8) + 0x80) >> 8);
}

// Black pixels of eight pure ones (each byte 0x00 or 0xFF, the first pixel
// in the lowest byte) as a byte of the fax page, the first pixel in the top
// bit.
uint8_t Paquet(uint64_t v) {
    constexpr uint64_t kHauts = 0x8080808080808080ULL;
    // Moves bit 8i (pixel i of a little-endian word) to bit 63 - i.
    constexpr uint64_t kRassembler = 0x8040201008040201ULL;
    return static_cast<uint8_t>((((~v & kHauts) >> 7) * kRassembler) >> 56);
}

// Lays rendered row `n` pixels wide (grey `c`, coverage `a`) on white into
// `sortie`. Eight pixels at a time: on a page of text almost every pixel is
// either untouched (no coverage) or wholly covered in black or white.
void PoserSurBlanc(const uint8_t* c, const uint8_t* a, int n, uint8_t* sortie) {
    constexpr uint64_t kHauts = 0x8080808080808080ULL;
    constexpr uint64_t kPlein = ~0ULL;
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t va, vc;
        std::memcpy(&va, a + x, sizeof va);
        if (va == 0) {
            std::memcpy(sortie + x, &kPlein, sizeof kPlein);
            continue;
        }
        // Each byte its own top bit repeated: 0x00 or 0xFF.
        if (((va & kHauts) >> 7) * 0xFF == va) {
            // Every pixel either untouched (white) or wholly covered.
            std::memcpy(&vc, c + x, sizeof vc);
            const uint64_t v = (vc & va) | ~va;
            std::memcpy(sortie + x, &v, sizeof v);
            continue;
        }
        for (int k = 0; k < 8; ++k) sortie[x + k] = SurBlanc(a[x + k], c[x + k]);
    }
    for (; x < n; ++x) sortie[x] = SurBlanc(a[x], c[x]);
}

// Packs rendered row `n` pixels wide (grey `c`, coverage `a`), laid on
// white, into `bits` (a whole fax row, kLargeurFax / 8 bytes), its first
// pixel at pixel `marge`, white around it, when every pixel comes out pure
// black or pure white; false as soon as one does not (`bits` then left
// unspecified). Nothing else is written: most rows of a page of text are
// pure, and go to the page from their bits alone.
bool PaqueterSurBlanc(const uint8_t* c, const uint8_t* a, int n, int marge, uint8_t* bits) {
    constexpr uint64_t kHauts = 0x8080808080808080ULL;
    std::memset(bits, 0, kLargeurFax / 8);
    const int decalage = marge & 7;
    uint8_t* b = bits + marge / 8;
    // Packed byte k (pixels 8k to 8k + 7) straddles two bytes of the row;
    // the second is touched only for a black pixel in it, which the row has.
    const auto placer = [&](int k, uint8_t octet) {
        b[k] |= static_cast<uint8_t>(octet >> decalage);
        const auto suite = static_cast<uint8_t>(decalage != 0 ? octet << (8 - decalage) : 0);
        if (suite != 0) b[k + 1] |= suite;
    };
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t va, vc;
        std::memcpy(&va, a + x, sizeof va);
        if (va == 0) continue;
        // Coverage all or nothing, and grey pure where covered.
        if (((va & kHauts) >> 7) * 0xFF != va) return false;
        std::memcpy(&vc, c + x, sizeof vc);
        const uint64_t v = (vc & va) | ~va;
        if (((v & kHauts) >> 7) * 0xFF != v) return false;
        placer(x / 8, Paquet(v));
    }
    if (x < n) {
        uint64_t v = ~0ULL;
        for (int k = 0; x + k < n; ++k) {
            const uint8_t g = SurBlanc(a[x + k], c[x + k]);
            if (!Pur(g)) return false;
            v &= ~(static_cast<uint64_t>(0xFF ^ g) << (8 * k));
        }
        placer(x / 8, Paquet(v));
    }
    return true;
}

// Copies row `ligne` (rows `haut` and `bas` around it, null at the page's
// edges) into `sortie`. A grey pixel touching pure black or pure white is
// the edge of something drawn or of an image the renderer resampled (a
// black-and-white scan embedded at the fax's size comes out with grey
// edges): it is cut at half instead of diffused, which would scatter dots
// along every edge. Greys among greys (photographs, tints) stay for the
// diffusion.
// Whether one of the eight bytes of `v` is pure black (0x00) or pure white
// (0xFF).
bool UnPur(uint64_t v) {
    constexpr uint64_t kUns = 0x0101010101010101ULL, kHauts = 0x8080808080808080ULL;
    const auto zero = [](uint64_t w) { return ((w - kUns) & ~w & kHauts) != 0; };
    return zero(v) || zero(~v);
}

uint64_t Mot(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void PoserLigne(const uint8_t* haut, const uint8_t* ligne, const uint8_t* bas, int n,
                uint8_t* sortie) {
    for (int x0 = 0; x0 < n; x0 += 8) {
        const int fin = std::min(n, x0 + 8);
        // Inside a photograph: none of the eight pixels nor of their
        // neighbours pure, they go as they are.
        if (x0 + 9 <= n && !UnPur(Mot(ligne + x0)) && !UnPur(Mot(ligne + x0 + 1)) &&
            (x0 == 0 || !UnPur(Mot(ligne + x0 - 1))) &&
            (haut == nullptr || !UnPur(Mot(haut + x0))) &&
            (bas == nullptr || !UnPur(Mot(bas + x0)))) {
            std::memcpy(sortie + x0, ligne + x0, 8);
            continue;
        }
        for (int x = x0; x < fin; ++x) {
            const uint8_t g = ligne[x];
            if (Pur(g)) {
                sortie[x] = g;
                continue;
            }
            const bool bord = (x > 0 && Pur(ligne[x - 1])) || (x + 1 < n && Pur(ligne[x + 1])) ||
                              (haut != nullptr && Pur(haut[x])) || (bas != nullptr && Pur(bas[x]));
            sortie[x] = bord ? (g < 128 ? 0 : 255) : g;
        }
    }
}

class DocumentPdf : public Document {
  public:
    explicit DocumentPdf(const OptionsPdf& options) : options_(options) {}

    int Ouvrir(int fd) {
        // poppler opens files by name; the descriptor's own name under /proc
        // reads the file already opened, whatever its path.
        doc_ = std::make_unique<PDFDoc>(
            std::make_unique<GooString>("/proc/self/fd/" + std::to_string(fd)));
        // A document locked by a password does not open either.
        if (!doc_->isOk()) return kFaxFichierInvalide;
        pages_ = doc_->getNumPages();
        if (pages_ <= 0 || pages_ > kPagesMaxDocument) return kFaxFichierInvalide;
        // No paper colour: the renderer keeps each pixel's coverage beside
        // its grey, which PoserSurBlanc lays on white while reading the row.
        rendu_ = std::make_unique<RenduPdf>(options_.images_par_poppler, options_.texte_par_poppler,
                                            FilsParPage());
        rendu_->setFontAntialias(false);
        rendu_->setVectorAntialias(false);
        rendu_->setFreeTypeHinting(false, false);
        rendu_->startDoc(doc_.get());
        return 0;
    }

    int NombrePages() const override { return pages_; }
    // poppler reads the file at given offsets (pread).
    bool PagesSeparables() const override { return true; }

    // A page whose resources hold a picture: decoding, scaling and
    // diffusing it weighs several pages of text.
    bool PageLourde(int i) const override {
        if (i < 0 || i >= pages_) return false;
        Page* p = doc_->getPage(i + 1);
        Dict* ressources = p != nullptr ? p->getResourceDict() : nullptr;
        if (ressources == nullptr) return false;
        const Object objets = ressources->lookup("XObject");
        if (!objets.isDict()) return false;
        for (int k = 0; k < objets.dictGetLength(); ++k) {
            const Object o = objets.dictGetVal(k);
            if (o.isStream() && o.streamGetDict()->lookup("Subtype").isName("Image")) return true;
        }
        return false;
    }

    int LirePage(int i, PageFax& page) override {
        if (i < 0 || i >= pages_) return kFaxFichierInvalide;
        Page* p = doc_->getPage(i + 1);
        if (p == nullptr) return kFaxFichierInvalide;
        const PDFRectangle* r = p->getCropBox();
        double l = std::abs(r->x2 - r->x1), h = std::abs(r->y2 - r->y1);
        if (!(l >= 1 && h >= 1 && l <= kCotePdfMax && h <= kCotePdfMax)) return kFaxFichierInvalide;
        // The page's own rotation comes first; a page then wider than tall
        // and wider than the fax line is turned a quarter to the left.
        const int rotation = p->getRotate();
        if (rotation == 90 || rotation == 270) std::swap(l, h);
        const double largeur_fax_pouces = static_cast<double>(kLargeurFax) / kDpiFaxH;
        const bool tourner = l > h && l / kPointsParPouce > largeur_fax_pouces;
        if (tourner) std::swap(l, h);
        // A hair under the scale: the renderer gives an image whose edge
        // falls exactly on a pixel boundary one more pixel, and resamples it
        // (1728 columns onto 1729), where a page made for the fax (a scan
        // embedded at 204 x 196 dpi) must come out pixel for pixel.
        const double dpi_h =
            std::min<double>(kDpiFaxH, kLargeurFax * kPointsParPouce / l) * (1.0 - kCheveu);
        const double dpi_v = dpi_h * kDpiFaxFin / kDpiFaxH;
        const double lignes = h * dpi_v / kPointsParPouce;
        if (lignes > kLignesMaxPageFax) return kFaxFichierInvalide;

        // The page's own rotation is applied by the renderer; the quarter
        // turn to the left is added to it.
        const int dessinees = rendu_->ImagesDessinees();
        const long glyphes = rendu_->GlyphesDessines();
        doc_->displayPageSlice(rendu_.get(), i + 1, dpi_h, dpi_v, tourner ? 270 : 0, false, true,
                               false, -1, -1, -1, -1);
        if (options_.images_dessinees != nullptr)
            *options_.images_dessinees += rendu_->ImagesDessinees() - dessinees;
        if (options_.glyphes_dessines != nullptr)
            *options_.glyphes_dessines += rendu_->GlyphesDessines() - glyphes;
        SplashBitmap* im = rendu_->getBitmap();
        if (im == nullptr || im->getMode() != splashModeMono8 || im->getAlphaPtr() == nullptr ||
            im->getWidth() <= 0 || im->getHeight() <= 0 || im->getWidth() > kLargeurFax ||
            im->getHeight() > kLignesMaxPageFax) {
            return kFaxFichierInvalide;
        }
        const int largeur = im->getWidth(), hauteur = im->getHeight();
        // A page whose memory could not be had comes out as one pixel.
        if (std::abs(hauteur - lignes) > 2) return kFaxFichierInvalide;
        GeometrieFax g;
        g.fine = true;
        g.hauteur = hauteur;
        TrameurFax trameur(kLargeurFax, hauteur, g);
        const int marge = (kLargeurFax - largeur) / 2;
        const uint8_t* gris = im->getDataPtr();
        const uint8_t* couverture = im->getAlphaPtr();
        const auto pas = static_cast<size_t>(im->getRowSize());
        // A row goes to the page from its bits where it is pure black and
        // white and the diffusion carries no error into it; otherwise it is
        // laid on white in grey, and a row with grey needs the rows above
        // and below laid on white too. Rows laid on white are kept three at
        // a time, by the row they hold.
        std::vector<uint8_t> sur_blanc(3 * static_cast<size_t>(largeur));
        int tenue[3] = {-1, -1, -1};
        std::vector<uint8_t> paquet(kLargeurFax / 8);
        const auto rang = [&](int y) {
            uint8_t* r = sur_blanc.data() + (y % 3) * largeur;
            if (tenue[y % 3] != y) {
                PoserSurBlanc(gris + y * pas, couverture + static_cast<size_t>(y) * largeur,
                              largeur, r);
                tenue[y % 3] = y;
            }
            return r;
        };
        std::vector<uint8_t> ligne(kLargeurFax, 255);
        for (int y = 0; y < hauteur; ++y) {
            const bool pure =
                PaqueterSurBlanc(gris + y * pas, couverture + static_cast<size_t>(y) * largeur,
                                 largeur, marge, paquet.data());
            if (pure) {
                if (trameur.AjouterLigneNoirEtBlanc(paquet.data())) continue;
                std::memcpy(ligne.data() + marge, rang(y), largeur);
            } else {
                const uint8_t* haut = y > 0 ? rang(y - 1) : nullptr;
                const uint8_t* bas = y + 1 < hauteur ? rang(y + 1) : nullptr;
                PoserLigne(haut, rang(y), bas, largeur, ligne.data() + marge);
            }
            trameur.AjouterLigne(ligne.data());
        }
        trameur.Terminer(page.image);
        page.fine = true;
        return 0;
    }

  private:
    // Before the document and its renderer, so that it outlives them.
    GlobalParamsIniter poppler_{Silence};
    OptionsPdf options_;
    std::unique_ptr<PDFDoc> doc_;
    std::unique_ptr<RenduPdf> rendu_;
    int pages_ = 0;
};

}  // namespace

int OuvrirDocumentPdf(int fd, std::unique_ptr<Document>& doc, const OptionsPdf& options) {
    auto d = std::make_unique<DocumentPdf>(options);
    if (int err = d->Ouvrir(fd)) return err;
    doc = std::move(d);
    return 0;
}

}  // namespace vesko
