// PDF documents through poppler, each page rendered straight at the fax
// resolution (204 x 196 dpi, less when the page is wider than the fax line),
// in grey with antialiasing off, centred on the 1728-pixel line, then through
// the error diffusion. Without antialiasing, text and line art come out in
// pure black and white, which the diffusion leaves exactly as they are (no
// grey fringe turning into stray dots around the letters), while photographs
// and tints, which are grey, are diffused. docs/documents.md gives the
// measurements behind the choice.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/document.h"
#include "device/image/mise_en_page.h"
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

void Silence(const std::string&, void*) {}

bool Pur(uint8_t g) { return g == 0 || g == 255; }

// Copies rendered row `ligne` (rows `haut` and `bas` around it, null at the
// page's edges) into `sortie`. A grey pixel touching pure black or pure white
// is the edge of something drawn or of an image the renderer resampled (a
// black-and-white scan embedded at the fax's size comes out with grey
// edges): it is cut at half instead of diffused, which would scatter dots
// along every edge. Greys among greys (photographs, tints) stay for the
// diffusion.
void PoserLigne(const uint8_t* haut, const uint8_t* ligne, const uint8_t* bas, int n,
                uint8_t* sortie) {
    for (int x = 0; x < n; ++x) {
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

class DocumentPdf : public Document {
  public:
    int Ouvrir(int fd) {
        poppler::set_debug_error_function(Silence, nullptr);
        // poppler opens files by name; the descriptor's own name under /proc
        // reads the file already opened, whatever its path.
        doc_.reset(poppler::document::load_from_file("/proc/self/fd/" + std::to_string(fd)));
        if (!doc_ || doc_->is_locked()) return kFaxFichierInvalide;
        pages_ = doc_->pages();
        if (pages_ <= 0 || pages_ > kPagesMaxDocument) return kFaxFichierInvalide;
        rendu_.set_render_hint(poppler::page_renderer::antialiasing, false);
        rendu_.set_render_hint(poppler::page_renderer::text_antialiasing, false);
        rendu_.set_render_hint(poppler::page_renderer::text_hinting, false);
        rendu_.set_image_format(poppler::image::format_gray8);
        return 0;
    }

    int NombrePages() const override { return pages_; }

    int LirePage(int i, PageFax& page) override {
        if (i < 0 || i >= pages_) return kFaxFichierInvalide;
        std::unique_ptr<poppler::page> p(doc_->create_page(i));
        if (!p) return kFaxFichierInvalide;
        const poppler::rectf r = p->page_rect(poppler::crop_box);
        double l = std::abs(r.width()), h = std::abs(r.height());
        if (!(l >= 1 && h >= 1 && l <= kCotePdfMax && h <= kCotePdfMax)) return kFaxFichierInvalide;
        // The page's own rotation comes first; a page then wider than tall
        // and wider than the fax line is turned a quarter to the left.
        const auto orientation = p->orientation();
        const bool couchee =
            orientation == poppler::page::landscape || orientation == poppler::page::seascape;
        if (couchee) std::swap(l, h);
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

        const poppler::image im =
            rendu_.render_page(p.get(), dpi_h, dpi_v, -1, -1, -1, -1,
                               tourner ? poppler::rotate_270 : poppler::rotate_0);
        if (!im.is_valid() || im.format() != poppler::image::format_gray8 || im.width() <= 0 ||
            im.height() <= 0 || im.width() > kLargeurFax || im.height() > kLignesMaxPageFax) {
            return kFaxFichierInvalide;
        }
        GeometrieFax g;
        g.fine = true;
        g.hauteur = im.height();
        TrameurFax trameur(kLargeurFax, g.hauteur, g);
        std::vector<uint8_t> ligne(kLargeurFax, 255);
        const int marge = (kLargeurFax - im.width()) / 2;
        const auto* donnees = reinterpret_cast<const uint8_t*>(im.const_data());
        const auto pas = static_cast<size_t>(im.bytes_per_row());
        for (int y = 0; y < im.height(); ++y) {
            const uint8_t* src = donnees + static_cast<size_t>(y) * pas;
            PoserLigne(y > 0 ? src - pas : nullptr, src, y + 1 < im.height() ? src + pas : nullptr,
                       im.width(), ligne.data() + marge);
            trameur.AjouterLigne(ligne.data());
        }
        trameur.Terminer(page.image);
        page.fine = true;
        return 0;
    }

  private:
    std::unique_ptr<poppler::document> doc_;
    poppler::page_renderer rendu_;
    int pages_ = 0;
};

}  // namespace

int OuvrirDocumentPdf(int fd, std::unique_ptr<Document>& doc) {
    auto d = std::make_unique<DocumentPdf>();
    if (int err = d->Ouvrir(fd)) return err;
    doc = std::move(d);
    return 0;
}

}  // namespace vesko
