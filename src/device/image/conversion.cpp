#include "device/image/conversion.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "device/image/ouverture_image.h"
#include "device/image/pcx.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

int LireFichierImage(const std::string& chemin, std::vector<uint8_t>& octets) {
    int fd = -1;
    if (int err = OuvrirImage(chemin, fd)) return err;
    struct stat st {};
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = kFaxAccesFichier;
    } else if (st.st_size > kTailleMaxImage) {
        err = kFaxFichierInvalide;
    } else {
        octets.resize(static_cast<size_t>(st.st_size));
        size_t fait = 0;
        while (fait < octets.size()) {
            ssize_t r = ::read(fd, octets.data() + fait, octets.size() - fait);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) {
                err = kFaxAccesFichier;
                break;
            }
            if (r == 0) break;  // shrank while being read: decode what is there
            fait += static_cast<size_t>(r);
        }
        octets.resize(fait);
    }
    ::close(fd);
    return err;
}

}  // namespace

int CalculerGeometrieFax(int largeur, int hauteur, int dpi_h, int dpi_v, GeometrieFax& g) {
    g = GeometrieFax{};
    if (largeur <= 0 || hauteur <= 0) return kFaxFichierInvalide;
    if (dpi_h == 0) dpi_h = dpi_v;
    if (dpi_v == 0) dpi_v = dpi_h;
    if (dpi_h == 0) dpi_h = dpi_v = 200;
    g.fine = dpi_v >= 150;
    // Fine lines are taken as square with the 1728 columns, standard lines
    // as twice as tall; exact integer arithmetic keeps a picture already at
    // the fax's size line for line.
    const int64_t num = static_cast<int64_t>(hauteur) * kLargeurFax * dpi_h;
    const int64_t den = static_cast<int64_t>(largeur) * dpi_v * (g.fine ? 1 : 2);
    const int64_t lignes = (num + den / 2) / den;
    if (lignes > kLignesMaxPageFax) return kFaxFichierInvalide;
    g.hauteur = lignes < 1 ? 1 : static_cast<int>(lignes);
    return 0;
}

void MettreAuFormatFax(const ImageBinaire& source, int hauteur_totale, int premiere, int nombre,
                       ImageBinaire& page) {
    page.Allouer(kLargeurFax, nombre);
    const size_t octets = page.OctetsParLigne();
    const bool identite = source.largeur == kLargeurFax;
    std::vector<int> colonnes;
    if (!identite) {
        // Source column at the centre of each fax column.
        colonnes.resize(kLargeurFax);
        for (int x = 0; x < kLargeurFax; ++x) {
            colonnes[x] = static_cast<int>((2 * static_cast<int64_t>(x) + 1) * source.largeur /
                                           (2 * kLargeurFax));
        }
    }
    int precedente = -1;
    for (int y = 0; y < nombre; ++y) {
        const int64_t yy = premiere + y;
        const int sy = static_cast<int>((2 * yy + 1) * source.hauteur /
                                        (2 * static_cast<int64_t>(hauteur_totale)));
        uint8_t* out = page.Ligne(y);
        if (sy == precedente) {
            std::memcpy(out, page.Ligne(y - 1), octets);
            continue;
        }
        precedente = sy;
        const uint8_t* in = source.Ligne(sy);
        if (identite) {
            std::memcpy(out, in, octets);
            continue;
        }
        const int* c = colonnes.data();
        for (size_t xb = 0; xb < octets; ++xb, c += 8) {
            unsigned v = 0;
            for (int k = 0; k < 8; ++k) v = (v << 1) | ((in[c[k] >> 3] >> (7 - (c[k] & 7))) & 1u);
            out[xb] = static_cast<uint8_t>(v);
        }
    }
}

int ConvertirImageEnFax(const std::string& chemin_image, const std::string& chemin_tiff,
                        bool longueur_illimitee) {
    std::vector<uint8_t> fichier;
    if (int err = LireFichierImage(chemin_image, fichier)) return err;

    std::vector<std::span<const uint8_t>> pages;
    if (int err = DecouperPages(fichier, pages)) return err;

    // Every header is checked before the fax file is touched, and the total
    // page count (needed in each page's number) is known in advance.
    std::vector<GeometrieFax> geometries(pages.size());
    int total = 0;
    long long lignes = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        EntetePcx e;
        if (int err = LireEntetePcx(pages[i], e)) return err;
        if (int err = CalculerGeometrieFax(e.largeur, e.hauteur, e.dpi_h, e.dpi_v, geometries[i])) {
            return err;
        }
        const int max = geometries[i].fine ? kLignesA4Fine : kLignesA4Standard;
        total += longueur_illimitee ? 1 : (geometries[i].hauteur + max - 1) / max;
        lignes += geometries[i].hauteur;
    }
    if (lignes > kLignesMaxFichier) return kFaxFichierInvalide;

    EcrivainTiffFax tiff;
    if (int err = tiff.Ouvrir(chemin_tiff)) return err;
    ImageBinaire source;
    ImageBinaire page;
    int numero = 0;
    for (size_t i = 0; i < pages.size(); ++i) {
        if (int err = DecoderPcx(pages[i], source)) {
            tiff.Abandonner();
            return err;
        }
        const GeometrieFax& g = geometries[i];
        const int max =
            longueur_illimitee ? g.hauteur : (g.fine ? kLignesA4Fine : kLignesA4Standard);
        for (int debut = 0; debut < g.hauteur; debut += max) {
            const int n = std::min(max, g.hauteur - debut);
            MettreAuFormatFax(source, g.hauteur, debut, n, page);
            if (int err = tiff.AjouterPage(page, g.fine, numero++, total)) {
                tiff.Abandonner();
                return err;
            }
        }
    }
    if (int err = tiff.Fermer()) {
        // The file may hold part of the pages; make sure nothing half-written is sent.
        if (::truncate(chemin_tiff.c_str(), 0) != 0) {
            // Already reported as a write failure.
        }
        return err;
    }
    return 0;
}

}  // namespace vesko
