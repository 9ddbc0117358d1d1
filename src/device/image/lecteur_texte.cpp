// Plain text documents (see lecteur_texte.h), set by Pango and drawn by
// cairo.
//
// Why without antialiasing: a fax pixel is black or white, and the PDF path
// draws text the same way (see docs/documents.md, "Why PDF text is rendered
// without antialiasing"): each pixel is black when its centre lies inside
// the letter, so strokes stay whole and no grey fringe is left to cut. The
// page is drawn into an 8-bit coverage surface (0 paper, 255 ink) and each
// pixel of it taken as black from half coverage up, which, without
// antialiasing, only ever sees 0 and 255.
//
// The whole text is read, decoded and cut into lines and pages when the
// document is opened (a few milliseconds for hundreds of pages), so that the
// number of pages is known and each page is drawn alone, in any process:
// nothing is read from the file afterwards.
//
// Why the glyphs are laid on the page here rather than by cairo: cairo draws
// the page in bytes (4 MB for A4) through pixman's general compositing, and
// the page must then be read back and packed into bits; that was four
// fifths of a page's time. Pango still sets each line; each glyph is drawn
// once by cairo, alone, to learn its pixels, then laid straight into the
// page's bits wherever the line puts it, at the very pixel cairo would
// (cairo's glyphs do not change with the fraction of a pixel where they
// fall: it rounds their origin to the nearest pixel). A page with anything
// else on it (a glyph the font lacks, drawn as a box, a glyph of shades or
// larger than the cell it is drawn in) is drawn whole by cairo as before.
#include "device/image/lecteur_texte.h"

#include <cairo.h>
#include <glib.h>
#include <pango/pangocairo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/conversion.h"

namespace vesko {
namespace {

// Windows-1252 from 0x80 to 0x9F; 0 where it defines no character.
constexpr char32_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr int kTabulation = 8;
// Rows of the page: A4 at 196 lines per inch, as the far ends count it.
constexpr int kRangeesPage = kLignesA4Fine;
constexpr double kTaillePoints = 10;
constexpr double kInterlignePoints = 12;
constexpr double kMargeHautPoints = 42.5;  // 15 mm
// The fax's resolution, in pixels per point.
constexpr double kPixelsParPointH = 204.0 / 72.0;
constexpr double kPixelsParPointV = 196.0 / 72.0;

// The character at p (n bytes left) in UTF-8: its length and `c`; 0 when
// the bytes are not UTF-8 (overlong forms and surrogates included), -1 when
// a character is cut by the end.
int LireUtf8(const uint8_t* p, size_t n, char32_t& c) {
    const uint8_t b = p[0];
    int longueur;
    char32_t min;
    if (b < 0x80) {
        c = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        longueur = 2, min = 0x80, c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        longueur = 3, min = 0x800, c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        longueur = 4, min = 0x10000, c = b & 0x07;
    } else {
        return 0;
    }
    for (int k = 1; k < longueur; ++k) {
        if (static_cast<size_t>(k) >= n) return -1;
        if ((p[k] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[k] & 0x3F);
    }
    if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    return longueur;
}

// The control characters a text may hold: line ends, tabs, form feeds,
// and backspaces and escapes that some programs leave (they are dropped).
bool ControleDeTexte(char32_t c) {
    return c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\b' || c == 0x1B;
}

bool Imprimable(char32_t c) {
    if (c < 0x20) return ControleDeTexte(c);
    return c != 0x7F && !(c >= 0x80 && c < 0xA0);
}

// The text as characters: UTF-8 when it all is, Windows-1252 otherwise
// (its undefined bytes as U+FFFD). `tronque`: a character cut at the end
// is tolerated (the first bytes of a file). False when it holds a NUL.
bool Decoder(std::span<const uint8_t> d, bool tronque, std::u32string& texte,
             int& non_imprimables) {
    texte.clear();
    non_imprimables = 0;
    for (uint8_t b : d)
        if (b == 0) return false;
    bool utf8 = true;
    for (size_t i = 0; i < d.size();) {
        char32_t c = 0;
        const int n = LireUtf8(d.data() + i, d.size() - i, c);
        if (n == -1 && tronque) break;
        if (n <= 0) {
            utf8 = false;
            break;
        }
        if (!(i == 0 && c == 0xFEFF)) texte.push_back(c);  // a byte order mark is no text
        i += static_cast<size_t>(n);
    }
    if (!utf8) {
        texte.clear();
        for (uint8_t b : d) {
            char32_t c = b;
            if (b >= 0x80 && b < 0xA0) c = kWindows1252[b - 0x80] ? kWindows1252[b - 0x80] : 0xFFFD;
            texte.push_back(c);
        }
    }
    for (char32_t c : texte) non_imprimables += !Imprimable(c);
    if (!utf8)
        for (uint8_t b : d) non_imprimables += b >= 0x80 && b < 0xA0 && !kWindows1252[b - 0x80];
    return true;
}

// Columns a character takes in a monospaced font.
int Colonnes(char32_t c) {
    if (g_unichar_iszerowidth(c)) return 0;
    return g_unichar_iswide(c) ? 2 : 1;
}

std::string EnUtf8(const std::u32string& s) {
    std::string r;
    for (char32_t c : s) {
        char octets[6];
        r.append(octets, static_cast<size_t>(g_unichar_to_utf8(c, octets)));
    }
    return r;
}

// The text cut into pages of lines, each line at most kColonnesTexte
// columns.
std::vector<std::vector<std::string>> Paginer(const std::u32string& texte) {
    std::vector<std::vector<std::string>> pages(1);
    std::u32string ligne;
    int colonnes = 0;
    const auto emettre = [&] {
        if (static_cast<int>(pages.back().size()) == kLignesParPageTexte) pages.emplace_back();
        pages.back().push_back(EnUtf8(ligne));
        ligne.clear();
        colonnes = 0;
    };
    // Makes room for `largeur` more columns: the line goes on over the next
    // one, cut after its last space in its second half, or where it is full.
    // True when the line was cut.
    const auto place = [&](int largeur) {
        if (colonnes + largeur <= kColonnesTexte) return false;
        size_t espace = ligne.rfind(U' ');
        int avant = 0;
        if (espace != std::u32string::npos)
            for (size_t k = 0; k < espace; ++k) avant += Colonnes(ligne[k]);
        if (espace == std::u32string::npos || avant < kColonnesTexte / 2) {
            emettre();
            return true;
        }
        std::u32string suite = ligne.substr(espace + 1);
        ligne.resize(espace);
        emettre();
        ligne = std::move(suite);
        for (char32_t c : ligne) colonnes += Colonnes(c);
        return true;
    };
    for (size_t i = 0; i < texte.size(); ++i) {
        const char32_t c = texte[i];
        if (c == '\n' || c == '\r' || c == '\v') {
            if (c == '\r' && i + 1 < texte.size() && texte[i + 1] == '\n') ++i;
            emettre();
        } else if (c == '\f') {
            if (!ligne.empty()) emettre();
            pages.emplace_back();
        } else if (c == '\t') {
            const int n = kTabulation - colonnes % kTabulation;
            // A tab that would go past the last column ends the line.
            if (!place(n) || colonnes > 0) {
                const int espaces = kTabulation - colonnes % kTabulation;
                ligne.append(static_cast<size_t>(espaces), U' ');
                colonnes += espaces;
            }
        } else if (Imprimable(c) && c >= 0x20) {
            place(Colonnes(c));
            ligne.push_back(c);
            colonnes += Colonnes(c);
        }
    }
    if (!ligne.empty()) emettre();
    // A form feed at the very end begins no page.
    if (pages.size() > 1 && pages.back().empty()) pages.pop_back();
    return pages;
}

// A glyph as cairo draws it: its black pixels in rows of bits (the first
// pixel in the top bit), `gauche` and `haut` from the pixel its origin is
// rounded to. `pur`: drawn in black and white only and wholly inside the cell
// it was drawn in; a glyph that is not is left to cairo with its page.
struct Glyphe {
    bool pur = false;
    int gauche = 0, haut = 0, largeur = 0, hauteur = 0, octets = 0;
    std::vector<uint8_t> bits;
};

// The cell a glyph is drawn in to learn its pixels, and where its origin
// falls in it: room for a glyph of several times the font's size around it.
constexpr int kCelluleGlyphe = 160;
constexpr int kOrigineGlypheX = 48, kOrigineGlypheY = 112;

// The pixel cairo lays a glyph's origin on: the nearest one, halves upwards.
int PixelDeCairo(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// ORs the glyph into `page` with its origin at pixel (x, y), what falls
// outside the page dropped.
void PoserGlyphe(const Glyphe& g, int x, int y, ImageBinaire& page) {
    const int x0 = x + g.gauche, y0 = y + g.haut;
    const bool dedans =
        x0 >= 0 && y0 >= 0 && x0 + g.largeur <= page.largeur && y0 + g.hauteur <= page.hauteur;
    for (int r = 0; r < g.hauteur; ++r) {
        const uint8_t* source = g.bits.data() + static_cast<size_t>(r) * g.octets;
        if (dedans) {
            uint8_t* d = page.Ligne(y0 + r) + (x0 >> 3);
            const int decalage = x0 & 7;
            // The last byte of the page's row is touched only for pixels of
            // the glyph, which fit in it.
            for (int k = 0; k < g.octets; ++k) {
                const uint8_t b = source[k];
                if (b == 0) continue;
                d[k] |= static_cast<uint8_t>(b >> decalage);
                if (decalage != 0) {
                    const auto suite = static_cast<uint8_t>(b << (8 - decalage));
                    if (suite != 0) d[k + 1] |= suite;
                }
            }
            continue;
        }
        const int yy = y0 + r;
        if (yy < 0 || yy >= page.hauteur) continue;
        for (int c = 0; c < g.largeur; ++c) {
            const int xx = x0 + c;
            if (xx >= 0 && xx < page.largeur && (source[c >> 3] & (0x80 >> (c & 7))))
                page.MettreNoir(xx, yy, true);
        }
    }
}

class DocumentTexte : public Document {
  public:
    explicit DocumentTexte(const OptionsTexte& options) : options_(options) {}

    ~DocumentTexte() override {
        for (PangoFont* f : polices_vues_) g_object_unref(f);
        if (mesure_ != nullptr) cairo_destroy(mesure_);
        if (police_ != nullptr) pango_font_description_free(police_);
        if (contexte_ != nullptr) g_object_unref(contexte_);
        if (polices_ != nullptr) g_object_unref(polices_);
    }

    int Ouvrir(std::vector<std::vector<std::string>> pages) {
        pages_ = std::move(pages);
        if (pages_.empty() || pages_.size() > static_cast<size_t>(kPagesMaxDocument))
            return kFaxFichierInvalide;
        polices_ = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
        if (polices_ == nullptr) return kFaxFichierInvalide;
        contexte_ = pango_font_map_create_context(polices_);
        // The page is drawn in points: a point is a unit of the font's size.
        pango_cairo_context_set_resolution(contexte_, 72);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_NONE);
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        pango_cairo_context_set_font_options(contexte_, options);
        cairo_font_options_destroy(options);
        police_ = pango_font_description_from_string("DejaVu Sans Mono, monospace");
        pango_font_description_set_size(police_, static_cast<int>(kTaillePoints * PANGO_SCALE));
        PangoFont* police = pango_font_map_load_font(polices_, contexte_, police_);
        if (police == nullptr) return kFaxFichierInvalide;
        g_object_unref(police);
        PangoFontMetrics* m = pango_context_get_metrics(contexte_, police_, nullptr);
        if (m == nullptr) return kFaxFichierInvalide;
        montee_ = pango_font_metrics_get_ascent(m) / static_cast<double>(PANGO_SCALE);
        const double chasse =
            pango_font_metrics_get_approximate_char_width(m) / static_cast<double>(PANGO_SCALE);
        pango_font_metrics_unref(m);
        if (chasse <= 0) return kFaxFichierInvalide;
        // The 80 columns in the middle of the fax line.
        gauche_ = (kLargeurFax / kPixelsParPointH - kColonnesTexte * chasse) / 2;
        // Where the lines begin and where their glyphs fall on the page, as
        // cairo finds them on a page's own surface: the same scale, and the
        // context set from it as every page's is.
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_A8, 1, 1);
        mesure_ = cairo_create(s);
        cairo_surface_destroy(s);
        if (cairo_status(mesure_) != CAIRO_STATUS_SUCCESS) return kFaxMemoire;
        cairo_scale(mesure_, kPixelsParPointH, kPixelsParPointV);
        pango_cairo_update_context(mesure_, contexte_);
        return 0;
    }

    int NombrePages() const override { return static_cast<int>(pages_.size()); }
    bool PagesSeparables() const override { return true; }

    int LirePage(int i, PageFax& page) override {
        if (i < 0 || i >= NombrePages()) return kFaxFichierInvalide;
        page = PageFax{};
        page.fine = true;
        page.image.Allouer(kLargeurFax, kRangeesPage);
        page.image.dpi_h = 204;
        page.image.dpi_v = 196;
        if (!options_.par_cairo && PoserPage(pages_[static_cast<size_t>(i)], page.image)) {
            if (options_.pages_posees != nullptr) ++*options_.pages_posees;
            return 0;
        }
        std::fill(page.image.bits.begin(), page.image.bits.end(), 0);
        return DessinerParCairo(i, page);
    }

  private:
    // Lays the glyphs of `lignes` into `page` (white); false when one of
    // them must be drawn by cairo, and then the page is cairo's whole.
    bool PoserPage(const std::vector<std::string>& lignes, ImageBinaire& page) {
        PangoLayout* layout = pango_layout_new(contexte_);
        pango_layout_set_font_description(layout, police_);
        bool posee = true;
        for (size_t k = 0; k < lignes.size() && posee; ++k) {
            if (lignes[k].empty()) continue;
            pango_layout_set_text(layout, lignes[k].data(), static_cast<int>(lignes[k].size()));
            cairo_new_path(mesure_);
            cairo_move_to(mesure_, gauche_, kMargeHautPoints + kInterlignePoints * k + montee_);
            posee = PoserLigne(pango_layout_get_line_readonly(layout, 0), page);
        }
        g_object_unref(layout);
        return posee;
    }

    // One line from the current point of mesure_, each glyph where Pango's
    // cairo renderer puts it: the runs one after the other in Pango units,
    // each glyph at its run's start plus the widths before it and its own
    // offset, in the renderer's arithmetic.
    bool PoserLigne(PangoLayoutLine* ligne, ImageBinaire& page) {
        if (ligne == nullptr) return false;
        double ux = 0, uy = 0;
        cairo_get_current_point(mesure_, &ux, &uy);
        int x_off = 0;
        for (GSList* r = ligne->runs; r != nullptr; r = r->next) {
            const auto* run = static_cast<const PangoGlyphItem*>(r->data);
            if (run == nullptr || run->glyphs == nullptr) return false;
            if (run->item->analysis.flags & PANGO_ANALYSIS_FLAG_CENTERED_BASELINE) return false;
            const int largeur_run = pango_glyph_string_get_width(run->glyphs);
            x_off += run->start_x_offset;
            const double base_x = ux + static_cast<double>(x_off) / PANGO_SCALE;
            const double base_y = uy + static_cast<double>(-run->y_offset) / PANGO_SCALE;
            int x_position = 0;
            for (int k = 0; k < run->glyphs->num_glyphs; ++k) {
                const PangoGlyphInfo& gi = run->glyphs->glyphs[k];
                if (gi.glyph != PANGO_GLYPH_EMPTY) {
                    double cx = base_x + static_cast<double>(x_position + gi.geometry.x_offset) /
                                             PANGO_SCALE;
                    double cy =
                        gi.geometry.y_offset == 0
                            ? base_y
                            : base_y + static_cast<double>(gi.geometry.y_offset) / PANGO_SCALE;
                    if (gi.glyph & PANGO_GLYPH_UNKNOWN_FLAG) {
                        // A box with the character's code, drawn by cairo
                        // (a space the font lacks shows nothing).
                        if (gi.glyph != (0x20 | PANGO_GLYPH_UNKNOWN_FLAG)) return false;
                    } else {
                        const Glyphe& g = GlypheDe(run->item->analysis.font, gi.glyph);
                        if (!g.pur) return false;
                        cairo_user_to_device(mesure_, &cx, &cy);
                        if (!std::isfinite(cx) || !std::isfinite(cy) || std::abs(cx) > 1e6 ||
                            std::abs(cy) > 1e6)
                            return false;
                        PoserGlyphe(g, PixelDeCairo(cx), PixelDeCairo(cy), page);
                    }
                }
                x_position += gi.geometry.width;
            }
            x_off += largeur_run + run->end_x_offset;
        }
        return true;
    }

    // The glyph `glyphe` of `police`, drawn by cairo alone in a cell the
    // first time it is met.
    const Glyphe& GlypheDe(PangoFont* police, PangoGlyph glyphe) {
        size_t n = 0;
        while (n < polices_vues_.size() && polices_vues_[n] != police) ++n;
        if (n == polices_vues_.size()) {
            // Held, so that no other font takes its address in the cache.
            polices_vues_.push_back(PANGO_FONT(g_object_ref(police)));
        }
        const uint64_t cle = (static_cast<uint64_t>(n) << 32) | glyphe;
        auto [it, nouveau] = glyphes_.try_emplace(cle);
        if (nouveau) it->second = DessinerGlyphe(police, glyphe);
        return it->second;
    }

    Glyphe DessinerGlyphe(PangoFont* police, PangoGlyph glyphe) const {
        Glyphe g;
        cairo_surface_t* cellule =
            cairo_image_surface_create(CAIRO_FORMAT_A8, kCelluleGlyphe, kCelluleGlyphe);
        cairo_t* cr = cairo_create(cellule);
        cairo_scale(cr, kPixelsParPointH, kPixelsParPointV);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        cairo_move_to(cr, kOrigineGlypheX / kPixelsParPointH, kOrigineGlypheY / kPixelsParPointV);
        PangoGlyphString* chaine = pango_glyph_string_new();
        pango_glyph_string_set_size(chaine, 1);
        chaine->glyphs[0].glyph = glyphe;
        chaine->glyphs[0].geometry = PangoGlyphGeometry{0, 0, 0};
        chaine->glyphs[0].attr.is_cluster_start = 1;
        pango_cairo_show_glyph_string(cr, police, chaine);
        pango_glyph_string_free(chaine);
        const bool dessine = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
        cairo_surface_flush(cellule);
        const unsigned char* d = cairo_image_surface_get_data(cellule);
        const int pas = cairo_image_surface_get_stride(cellule);
        if (dessine && d != nullptr) {
            int x0 = kCelluleGlyphe, x1 = -1, y0 = kCelluleGlyphe, y1 = -1;
            bool pur = true;
            for (int y = 0; y < kCelluleGlyphe; ++y)
                for (int x = 0; x < kCelluleGlyphe; ++x) {
                    const unsigned char v = d[static_cast<ptrdiff_t>(pas) * y + x];
                    if (v != 0 && v != 255) pur = false;
                    if (v < 128) continue;
                    x0 = std::min(x0, x), x1 = std::max(x1, x);
                    y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
            // Ink on the cell's edge may be a glyph larger than the cell.
            if (x1 >= 0 &&
                (x0 == 0 || y0 == 0 || x1 == kCelluleGlyphe - 1 || y1 == kCelluleGlyphe - 1))
                pur = false;
            g.pur = pur;
            if (pur && x1 >= 0) {
                g.gauche = x0 - kOrigineGlypheX;
                g.haut = y0 - kOrigineGlypheY;
                g.largeur = x1 - x0 + 1;
                g.hauteur = y1 - y0 + 1;
                g.octets = (g.largeur + 7) / 8;
                g.bits.assign(static_cast<size_t>(g.octets) * g.hauteur, 0);
                for (int y = 0; y < g.hauteur; ++y)
                    for (int x = 0; x < g.largeur; ++x)
                        if (d[static_cast<ptrdiff_t>(pas) * (y0 + y) + x0 + x] >= 128)
                            g.bits[static_cast<size_t>(y) * g.octets + (x >> 3)] |=
                                static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
        cairo_surface_destroy(cellule);
        return g;
    }

    int DessinerParCairo(int i, PageFax& page) {
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_A8, kLargeurFax, kRangeesPage);
        if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(surface);
            return kFaxMemoire;
        }
        cairo_t* cr = cairo_create(surface);
        cairo_scale(cr, kPixelsParPointH, kPixelsParPointV);
        cairo_set_source_rgba(cr, 0, 0, 0, 1);
        pango_cairo_update_context(cr, contexte_);
        PangoLayout* layout = pango_layout_new(contexte_);
        pango_layout_set_font_description(layout, police_);
        const std::vector<std::string>& lignes = pages_[static_cast<size_t>(i)];
        for (size_t k = 0; k < lignes.size(); ++k) {
            if (lignes[k].empty()) continue;
            pango_layout_set_text(layout, lignes[k].data(), static_cast<int>(lignes[k].size()));
            cairo_move_to(cr, gauche_, kMargeHautPoints + kInterlignePoints * k + montee_);
            pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(layout, 0));
        }
        g_object_unref(layout);
        const bool dessinee = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        int code = dessinee ? 0 : kFaxFichierInvalide;
        if (code == 0) {
            const unsigned char* donnees = cairo_image_surface_get_data(surface);
            const int pas = cairo_image_surface_get_stride(surface);
            for (int y = 0; y < kRangeesPage; ++y) {
                const unsigned char* src = donnees + static_cast<ptrdiff_t>(pas) * y;
                uint8_t* dst = page.image.Ligne(y);
                for (int x = 0; x < kLargeurFax; ++x)
                    if (src[x] >= 128) dst[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
            }
        }
        cairo_surface_destroy(surface);
        return code;
    }

    OptionsTexte options_;
    std::vector<std::vector<std::string>> pages_;
    PangoFontMap* polices_ = nullptr;
    PangoContext* contexte_ = nullptr;
    PangoFontDescription* police_ = nullptr;
    double montee_ = 0, gauche_ = 0;  // in points
    // A page's scale and the context set from it, without a page.
    cairo_t* mesure_ = nullptr;
    // The fonts the glyphs came from, and the glyphs by font and index.
    std::vector<PangoFont*> polices_vues_;
    std::unordered_map<uint64_t, Glyphe> glyphes_;
};

}  // namespace

bool SembleTexte(std::span<const uint8_t> debut) {
    if (debut.empty()) return false;
    std::u32string texte;
    int non_imprimables = 0;
    if (!Decoder(debut, true, texte, non_imprimables)) return false;
    // Nearly every character printable: at most one in a hundred not.
    return non_imprimables * 100 <= static_cast<int>(texte.size());
}

int OuvrirDocumentTexte(int fd, std::unique_ptr<Document>& doc, const OptionsTexte& options) {
    doc.reset();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return kFaxAccesFichier;
    if (st.st_size <= 0 || st.st_size > kTailleMaxTexte) return kFaxFichierInvalide;
    std::vector<uint8_t> octets(static_cast<size_t>(st.st_size));
    size_t lus = 0;
    while (lus < octets.size()) {
        const ssize_t r =
            ::pread(fd, octets.data() + lus, octets.size() - lus, static_cast<off_t>(lus));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return kFaxAccesFichier;
        if (r == 0) break;
        lus += static_cast<size_t>(r);
    }
    octets.resize(lus);
    std::u32string texte;
    int non_imprimables = 0;
    if (!Decoder(octets, false, texte, non_imprimables)) return kFaxFichierInvalide;
    auto d = std::make_unique<DocumentTexte>(options);
    if (int code = d->Ouvrir(Paginer(texte))) return code;
    doc = std::move(d);
    return 0;
}

}  // namespace vesko
