#include "conversion/dessin_rapport.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unistd.h>

#include <cstdint>
#include <memory>

#include "device/image/programme_externe.h"

namespace vesko {
namespace {

constexpr double kLargeurA4 = 595.28;  // points
constexpr double kHauteurA4 = 841.89;
constexpr double kMarge = 56;

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;

// The grey pixels as a cairo image.
Surface Image(const DemandeRapport& d) {
    Surface s(cairo_image_surface_create(CAIRO_FORMAT_RGB24, d.largeur_px, d.hauteur_px),
              cairo_surface_destroy);
    cairo_surface_flush(s.get());
    unsigned char* donnees = cairo_image_surface_get_data(s.get());
    const int pas = cairo_image_surface_get_stride(s.get());
    for (int y = 0; donnees != nullptr && y < d.hauteur_px; ++y) {
        auto* pixels = reinterpret_cast<uint32_t*>(donnees + static_cast<size_t>(y) * pas);
        for (int x = 0; x < d.largeur_px; ++x) {
            const uint32_t gris = d.gris[static_cast<size_t>(y) * d.largeur_px + x];
            pixels[x] = (gris << 16) | (gris << 8) | gris;
        }
    }
    cairo_surface_mark_dirty(s.get());
    return s;
}

// Text at (x, y) in font `police`; returns its height in points.
double Ecrire(cairo_t* cr, const std::string& texte, const char* police, double x, double y,
              double largeur) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* desc = pango_font_description_from_string(police);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_width(layout, static_cast<int>(largeur * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout, texte.c_str(), -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    int l = 0, h = 0;
    pango_layout_get_size(layout, &l, &h);
    g_object_unref(layout);
    return static_cast<double>(h) / PANGO_SCALE;
}

cairo_status_t EcrireSurFd(void* fd, const unsigned char* donnees, unsigned int n) {
    return EcrireTout(*static_cast<int*>(fd), donnees, n) ? CAIRO_STATUS_SUCCESS
                                                          : CAIRO_STATUS_WRITE_ERROR;
}

}  // namespace

std::string DessinerRapportPdf(const DemandeRapport& d, int fd) {
    Surface pdf(cairo_pdf_surface_create_for_stream(EcrireSurFd, &fd, kLargeurA4, kHauteurA4),
                cairo_surface_destroy);
    cairo_t* cr = cairo_create(pdf.get());
    cairo_set_source_rgb(cr, 0, 0, 0);
    double y = kMarge;
    y += Ecrire(cr, "Rapport d'émission", "Sans Bold 20", kMarge, y, kLargeurA4 - 2 * kMarge);
    y += Ecrire(cr, "Fax " + std::to_string(d.id_fax), "Sans 11", kMarge, y + 4, 300) + 16;
    constexpr double kColonne = 170;
    for (const auto& [libelle, valeur] : d.lignes) {
        Ecrire(cr, libelle, "Sans Bold 11", kMarge, y, kColonne - 8);
        y += Ecrire(cr, valeur.empty() ? "—" : valeur, "Sans 11", kMarge + kColonne, y,
                    kLargeurA4 - 2 * kMarge - kColonne) +
             4;
    }
    if (d.largeur_px > 0) {
        Ecrire(cr, "Première page envoyée :", "Sans Bold 11", kMarge, kVignette.y - 20, 300);
        Surface reduite = Image(d);
        cairo_save(cr);
        cairo_translate(cr, kVignette.x, kVignette.y);
        cairo_scale(cr, d.largeur_pt / d.largeur_px, d.hauteur_pt / d.hauteur_px);
        cairo_set_source_surface(cr, reduite.get(), 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_set_line_width(cr, 0.5);
        cairo_rectangle(cr, kVignette.x - 0.5, kVignette.y - 0.5, d.largeur_pt + 1,
                        d.hauteur_pt + 1);
        cairo_stroke(cr);
    }
    cairo_show_page(cr);
    const cairo_status_t etat = cairo_status(cr);
    cairo_destroy(cr);
    cairo_surface_finish(pdf.get());
    const cairo_status_t fin = cairo_surface_status(pdf.get());
    if (etat != CAIRO_STATUS_SUCCESS || fin != CAIRO_STATUS_SUCCESS)
        return cairo_status_to_string(etat != CAIRO_STATUS_SUCCESS ? etat : fin);
    return {};
}

}  // namespace vesko
