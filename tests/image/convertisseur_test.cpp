// The report's request as the converter reads it back: what the queue
// gathered arrives whole, and anything cut short, padded or inconsistent is
// refused rather than drawn.
#include "device/image/convertisseur.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace {

using vesko::DemandeRapport;

// `octets` as a file the converter reads from its start.
bool Relire(const std::string& octets, DemandeRapport& d) {
    const int fd = ::memfd_create("demande", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, octets.data(), octets.size()) != ssize_t(octets.size()) ||
        ::lseek(fd, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "memfd";
        return false;
    }
    const bool lu = vesko::LireDemandeRapport(fd, d);
    ::close(fd);
    return lu;
}

DemandeRapport Exemple() {
    DemandeRapport d;
    d.id_fax = 42;
    d.lignes = {{"Émetteur", "Cabinet Durand"}, {"Résultat", ""}, {"Poste", "bureau"}};
    d.largeur_px = 3;
    d.hauteur_px = 2;
    d.largeur_pt = 1.5;
    d.hauteur_pt = 1;
    d.gris = {0, 128, 255, 255, 128, 0};
    return d;
}

TEST(DemandeRapport, ComesBackWholeWithAndWithoutItsImage) {
    DemandeRapport sans = Exemple();
    sans.largeur_px = sans.hauteur_px = 0;
    sans.gris.clear();
    for (const DemandeRapport& d : {Exemple(), sans}) {
        DemandeRapport lu;
        ASSERT_TRUE(Relire(vesko::EncoderDemandeRapport(d), lu));
        EXPECT_EQ(lu.id_fax, d.id_fax);
        EXPECT_EQ(lu.lignes, d.lignes);
        EXPECT_EQ(lu.largeur_px, d.largeur_px);
        EXPECT_EQ(lu.hauteur_px, d.hauteur_px);
        EXPECT_EQ(lu.largeur_pt, d.largeur_pt);
        EXPECT_EQ(lu.hauteur_pt, d.hauteur_pt);
        EXPECT_EQ(lu.gris, d.gris);
    }
}

TEST(DemandeRapport, CutShortPaddedOrInconsistentIsRefused) {
    const std::string entier = vesko::EncoderDemandeRapport(Exemple());
    DemandeRapport lu;
    for (size_t n = 0; n < entier.size(); ++n)
        EXPECT_FALSE(Relire(entier.substr(0, n), lu)) << "cut at " << n;
    EXPECT_FALSE(Relire(entier + '\0', lu)) << "a byte after the pixels";
    DemandeRapport sans_hauteur = Exemple();
    sans_hauteur.hauteur_px = 0;  // a width without a height
    sans_hauteur.gris.clear();
    EXPECT_FALSE(Relire(vesko::EncoderDemandeRapport(sans_hauteur), lu));
    DemandeRapport trop = Exemple();
    trop.largeur_px = trop.hauteur_px = 1 << 16;  // pixels past any report's
    EXPECT_FALSE(Relire(vesko::EncoderDemandeRapport(trop), lu));
}

}  // namespace
