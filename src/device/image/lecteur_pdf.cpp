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

void Silence(const std::string&, void*) {}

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
        const double dpi_h = std::min<double>(kDpiFaxH, kLargeurFax * kPointsParPouce / l);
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
        const char* donnees = im.const_data();
        for (int y = 0; y < im.height(); ++y) {
            const auto* src = reinterpret_cast<const uint8_t*>(donnees) +
                              static_cast<size_t>(y) * static_cast<size_t>(im.bytes_per_row());
            std::copy(src, src + im.width(), ligne.begin() + marge);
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
