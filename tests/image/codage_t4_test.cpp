// The fax pages coded by our own T.4 coder (CoderPageFax, the way the
// conversion writes) make the very file libtiff's encoder makes (AjouterPage),
// byte for byte, on pages with every kind of row: white, black, runs of every
// length, make-up codes, a row starting black, one ending black, the row of
// alternating pixels that loses its first one, dithered grey.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "commun/outils_image.h"
#include "device/codes_fax.h"
#include "device/image/mise_en_page.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

using test::RepertoireTemporaire;

std::vector<char> Octets(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Rows of every kind, one after the other.
ImageBinaire PageDeLignes() {
    ImageBinaire p;
    p.Allouer(kLargeurFax, 12 + kLargeurFax / 8);
    for (int x = 0; x < kLargeurFax; ++x) {
        p.MettreNoir(x, 1, true);                    // all black
        p.MettreNoir(x, 2, x % 2 == 0);              // alternating, starting black
        p.MettreNoir(x, 3, x % 2 == 1);              // alternating, starting white
        p.MettreNoir(x, 4, x >= kLargeurFax - 1);    // ends black
        p.MettreNoir(x, 5, x < 1);                   // starts black
        p.MettreNoir(x, 6, x >= 63 && x < 63 + 65);  // runs across make-up lengths
        p.MettreNoir(x, 7, x >= 64 && x < 64 + 1600);
    }
    // Row 12 + k: one black run of 8k pixels after a white one of 1728 - 8k.
    for (int k = 0; k < kLargeurFax / 8; ++k)
        for (int x = kLargeurFax - 8 * k; x < kLargeurFax; ++x) p.MettreNoir(x, 12 + k, true);
    return p;
}

// A grey ramp through the diffusion: runs of every short length.
ImageBinaire PageGrise() {
    GeometrieFax g;
    g.hauteur = 300;
    TrameurFax trameur(kLargeurFax, g.hauteur, g);
    std::vector<uint8_t> ligne(kLargeurFax);
    for (int y = 0; y < g.hauteur; ++y) {
        for (int x = 0; x < kLargeurFax; ++x) ligne[x] = static_cast<uint8_t>((x + y) * 255 / 2027);
        trameur.AjouterLigne(ligne.data());
    }
    ImageBinaire page;
    trameur.Terminer(page);
    return page;
}

TEST(FaxCoding, ACodedPageMakesTheFileLibtiffWouldWrite) {
    RepertoireTemporaire dir;
    const std::vector<ImageBinaire> pages = {PageDeLignes(), PageGrise(),
                                             test::Motif(kLargeurFax, 200, 7)};
    {
        EcrivainTiffFax libtiff;
        ASSERT_EQ(libtiff.Ouvrir(dir.Sous("libtiff.tif")), 0);
        EcrivainTiffFax nous;
        ASSERT_EQ(nous.Ouvrir(dir.Sous("nous.tif")), 0);
        for (size_t i = 0; i < pages.size(); ++i) {
            const int n = static_cast<int>(pages.size());
            const bool fine = i != 1;
            ImageBinaire copie = pages[i];  // AjouterPage may change a row
            ASSERT_EQ(libtiff.AjouterPage(copie, fine, static_cast<int>(i), n), 0);
            PageFaxCodee codee;
            ASSERT_EQ(CoderPageFax(pages[i], fine, codee), 0);
            EXPECT_EQ(codee.hauteur, pages[i].hauteur);
            ASSERT_EQ(nous.AjouterPageCodee(codee, static_cast<int>(i), n), 0);
        }
        ASSERT_EQ(libtiff.Fermer(), 0);
        ASSERT_EQ(nous.Fermer(), 0);
    }
    const std::vector<char> attendu = Octets(dir.Sous("libtiff.tif"));
    ASSERT_GT(attendu.size(), 1000u);
    EXPECT_TRUE(Octets(dir.Sous("nous.tif")) == attendu);

    // And it reads back as the pages, but for the alternating row's first pixel.
    std::vector<ImageBinaire> relues;
    ASSERT_EQ(LireTiffFax(dir.Sous("nous.tif"), relues), 0);
    ASSERT_EQ(relues.size(), pages.size());
    ImageBinaire premiere = pages[0];
    premiere.MettreNoir(0, 2, false);
    EXPECT_EQ(relues[0].bits, premiere.bits);
    EXPECT_EQ(relues[1].bits, pages[1].bits);
    EXPECT_EQ(relues[2].bits, pages[2].bits);
}

// Rows of a few black runs each, at random places: the code of a row ends at
// any bit of its last byte, so bands cut anywhere meet every way they can
// (the band before ending on a byte boundary, with room for the next one's
// leading zeros, or without).
ImageBinaire PageDeCourses(int hauteur, uint32_t graine) {
    ImageBinaire p;
    p.Allouer(kLargeurFax, hauteur);
    uint32_t s = graine;
    const auto hasard = [&s](uint32_t n) {
        s = s * 1103515245u + 12345u;
        return (s >> 8) % n;
    };
    for (int y = 0; y < hauteur; ++y)
        for (uint32_t k = hasard(4); k > 0; --k) {
            const int x = static_cast<int>(hasard(kLargeurFax - 40));
            for (int n = static_cast<int>(hasard(40)); n >= 0; --n) p.MettreNoir(x + n, y, true);
        }
    return p;
}

TEST(FaxCoding, BandsCodedSideBySideMakeTheSameBytes) {
    std::vector<ImageBinaire> pages = {PageGrise(), test::Motif(kLargeurFax, 2400, 3)};
    for (uint32_t graine = 1; graine <= 6; ++graine) pages.push_back(PageDeCourses(1500, graine));
    for (size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        PageFaxCodee seul;
        ASSERT_EQ(CoderPageFax(pages[i], true, seul), 0);
        for (int paralleles : {2, 3, 4, 5, 8}) {
            SCOPED_TRACE(std::to_string(paralleles) + " threads");
            PageFaxCodee bandes;
            ASSERT_EQ(CoderPageFax(pages[i], true, bandes, paralleles), 0);
            EXPECT_TRUE(bandes.octets == seul.octets);
        }
    }
}

TEST(FaxCoding, APageNotOfTheFaxWidthIsRefused) {
    PageFaxCodee codee;
    ImageBinaire etroite;
    etroite.Allouer(kLargeurFax - 8, 10);
    EXPECT_EQ(CoderPageFax(etroite, true, codee), kFaxFichierInvalide);
    EXPECT_EQ(CoderPageFax(ImageBinaire{}, true, codee), kFaxFichierInvalide);
}

}  // namespace
}  // namespace vesko
