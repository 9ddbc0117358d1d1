#include "device/image/conversion.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/enfant_document.h"
#include "device/image/ouverture_image.h"
#include "device/image/tiff_fax.h"
#include "util/fichier_temporaire.h"

namespace vesko {
namespace {

bool LigneBlanche(const ImageBinaire& page, int y) {
    const uint8_t* l = page.Ligne(y);
    for (size_t i = 0; i < page.OctetsParLigne(); ++i)
        if (l[i] != 0) return false;
    return true;
}

}  // namespace

int LignesMaxPage(LongueurPage longueur, bool fine) {
    switch (longueur) {
        case LongueurPage::kA4:
            return fine ? kLignesA4Fine : kLignesA4Standard;
        case LongueurPage::kB4:
            return fine ? kLignesB4Fine : kLignesB4Standard;
        case LongueurPage::kIllimitee:
            break;
    }
    return 0;
}

std::vector<std::pair<int, int>> DecouperPourLongueur(const ImageBinaire& page, int lignes_max) {
    const int h = page.hauteur;
    if (lignes_max <= 0 || h <= lignes_max) return {{0, h}};
    int fin = h;
    while (fin > 0 && LigneBlanche(page, fin - 1)) --fin;
    if (fin <= lignes_max) return {{0, lignes_max}};
    std::vector<std::pair<int, int>> morceaux;
    int debut = 0;
    while (fin - debut > lignes_max) {
        // A white row in the lower third of the piece, the lowest one.
        int coupe = debut + lignes_max;
        for (int y = debut + lignes_max - 1; y >= debut + 2 * lignes_max / 3; --y) {
            if (LigneBlanche(page, y)) {
                coupe = y;
                break;
            }
        }
        morceaux.emplace_back(debut, coupe - debut);
        debut = coupe;
        while (debut < fin && LigneBlanche(page, debut)) ++debut;
    }
    if (debut < fin) morceaux.emplace_back(debut, fin - debut);
    return morceaux;
}

namespace {

int AjusterLongueur(const std::string& chemin_tiff, LongueurPage longueur) {
    if (longueur == LongueurPage::kIllimitee) return 0;
    // First pass: what each page becomes, so that the page count is known
    // before the new file is written. A page that fits goes whole, which its
    // tags tell: only a longer one is decoded to find where it is cut.
    struct Plan {
        bool fine = true;
        bool entiere = true;
        std::vector<std::pair<int, int>> coupes;
    };
    std::vector<Plan> plans;
    int total = 0;
    bool change = false;
    {
        LecteurTiffFax lecteur;
        if (int err = lecteur.Ouvrir(chemin_tiff)) return err;
        for (int i = 0; i < lecteur.NombrePages(); ++i) {
            Plan p;
            int hauteur = 0, dpi_v = 0;
            if (int err = lecteur.LireDimensions(i, hauteur, dpi_v)) return err;
            p.fine = dpi_v > 100;
            const int lignes_max = LignesMaxPage(longueur, p.fine);
            if (hauteur <= lignes_max) {
                p.coupes = {{0, hauteur}};
            } else {
                ImageBinaire page;
                if (int err = lecteur.LirePage(i, page)) return err;
                p.coupes = DecouperPourLongueur(page, lignes_max);
                p.entiere = p.coupes.size() == 1 && p.coupes[0].second == page.hauteur;
            }
            if (!p.entiere) change = true;
            total += static_cast<int>(p.coupes.size());
            plans.push_back(std::move(p));
        }
    }
    if (!change) return 0;
    const std::string nouveau = chemin_tiff + ".longueur";
    LecteurTiffFax lecteur;
    if (int err = lecteur.Ouvrir(chemin_tiff)) return err;
    EcrivainTiffFax tiff;
    if (int err = tiff.Ouvrir(nouveau)) return err;
    int numero = 0;
    for (int i = 0; i < lecteur.NombrePages(); ++i) {
        const Plan& p = plans[static_cast<size_t>(i)];
        // A whole T.6 page (a G4 document's, copied) is copied again.
        PageT6 t6;
        int err = p.entiere ? lecteur.LirePageT6(i, t6) : 0;
        if (err == 0 && !t6.bandes.empty()) {
            err = tiff.AjouterPageT6(t6, p.fine, numero++, total);
        } else if (err == 0) {
            ImageBinaire page, morceau;
            err = lecteur.LirePage(i, page);
            for (const auto& [debut, nombre] : p.coupes) {
                if (err) break;
                morceau.Allouer(page.largeur, nombre);
                const int dispo = std::max(0, std::min(nombre, page.hauteur - debut));
                std::memcpy(morceau.bits.data(), page.Ligne(debut),
                            page.OctetsParLigne() * static_cast<size_t>(dispo));
                err = tiff.AjouterPage(morceau, p.fine, numero++, total);
            }
        }
        if (err) {
            tiff.Abandonner();
            ::unlink(nouveau.c_str());
            return err;
        }
    }
    if (int err = tiff.Fermer()) {
        ::unlink(nouveau.c_str());
        return err;
    }
    if (::rename(nouveau.c_str(), chemin_tiff.c_str()) != 0) {
        ::unlink(nouveau.c_str());
        return kFaxAccesFichier;
    }
    return 0;
}

}  // namespace

CodeErreurFax AjusterLongueurFax(const std::string& chemin_tiff, LongueurPage longueur) {
    return CodeErreurDe(AjusterLongueur(chemin_tiff, longueur));
}

CodeErreurFax ConvertirImageEnFax(const std::string& chemin_image, const std::string& chemin_tiff,
                                  LongueurPage longueur) {
    int fd = -1;
    if (int err = OuvrirImage(chemin_image, fd)) return CodeErreurDe(err);
    const int sortie =
        ::open(chemin_tiff.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kModeFichierPrive);
    if (sortie < 0) {
        const CodeErreurFax err = errno == ENOSPC ? kFaxDisquePlein : kFaxAccesFichier;
        ::close(fd);
        return err;
    }
    int pages = 0;
    CodeErreurFax code = CodeErreurDe(ConvertirDansEnfant(fd, sortie, pages));
    ::close(fd);
    if (code != 0 && ::ftruncate(sortie, 0) != 0) {
        // Nothing more can be done; the fax file is deleted by the caller.
    }
    ::close(sortie);
    if (code == 0) code = AjusterLongueurFax(chemin_tiff, longueur);
    if (code != 0 && ::truncate(chemin_tiff.c_str(), 0) != 0) {
        // Already reported as a write failure.
    }
    return code;
}

}  // namespace vesko
