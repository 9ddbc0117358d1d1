// The report's request as the converter reads it back: what the queue
// gathered arrives whole, and anything cut short, padded or inconsistent is
// refused rather than drawn; a kept fax file the converter cannot read is
// the job's error, not a drawing failure. The preview's request and answer
// the same way: a converter that dies mid-answer is never taken for a
// preview of fewer pages.
#include "device/image/convertisseur.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "commun/bus_prive.h"
#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/image/demande_apercu.h"
#include "util/erreur.h"
#include "util/fichier_temporaire.h"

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
    d.fax_envoye = "/srv/fax/envoyes/fax-42.tif";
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
        EXPECT_EQ(lu.fax_envoye, d.fax_envoye);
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

// A kept fax file that does not read leaves the report its figures: the
// page is said unreadable in place of its image.
TEST(DemandeRapport, AKeptFaxFileTheConverterCannotReadIsSaidInTheReport) {
    vesko::test::RepertoireTemporaire tmp;
    const std::string faux = tmp.Chemin() + "/fax-42.tif";
    ASSERT_TRUE(vesko::EcrireFichierPrive(faux, "pas un TIFF"));
    DemandeRapport d = Exemple();
    d.fax_envoye = faux;
    const std::string pdf = tmp.Chemin() + "/rapport.pdf";
    ASSERT_NO_THROW(vesko::DessinerRapport(d, pdf));
    const vesko::test::Execution texte =
        vesko::test::Executer({vesko::test::Programme("pdftotext"), pdf, "-"});
    EXPECT_NE(texte.sortie.find("illisible dans le fax gardé"), std::string::npos) << texte.sortie;
}

TEST(DemandeApercu, ArgumentsComeBackWholeAndWrongOnesAreRefused) {
    vesko::DemandeApercu d{"/tmp/sortie",
                           7,
                           "/tmp/t",
                           "",
                           "/srv/fax/a b.pcx",
                           "0145550010",
                           true,
                           "+33 4 11 22 33 44",
                           "Cabinet Durand"};
    vesko::DemandeApercu lu;
    ASSERT_TRUE(vesko::LireDemandeApercu(vesko::ArgumentsApercu(d), lu));
    EXPECT_EQ(vesko::ArgumentsApercu(lu), vesko::ArgumentsApercu(d));
    for (auto [i, faux] :
         std::vector<std::pair<size_t, std::string>>{{1, "7x"}, {1, ""}, {1, "-1"}, {6, "oui"}}) {
        std::vector<std::string> a = vesko::ArgumentsApercu(d);
        a[i] = faux;
        EXPECT_FALSE(vesko::LireDemandeApercu(a, lu)) << i << " " << faux;
    }
    std::vector<std::string> court = vesko::ArgumentsApercu(d);
    court.pop_back();
    EXPECT_FALSE(vesko::LireDemandeApercu(court, lu));
}

TEST(DemandeApercu, TheAnswerGivesThePathsOrRaisesTheErrorItCarries) {
    const std::vector<std::string> fichiers = {"/tmp/s/apercu-7-1.png", "/tmp/s/apercu-7-2.png"};
    const std::string issue = vesko::EncoderIssueApercu(fichiers);
    EXPECT_EQ(vesko::LireIssueApercu(issue), fichiers);
    const auto erreur = [](const std::string& reponse) {
        try {
            vesko::LireIssueApercu(reponse);
        } catch (const vesko::ErreurVesko& e) {
            return std::make_pair(e.Numero(), e.Description());
        }
        return std::make_pair(0, std::string("no error"));
    };
    EXPECT_EQ(
        erreur(vesko::EncoderEchecApercu(vesko::kFaxFichierIntrouvable, "Fichier introuvable")),
        std::make_pair(int(vesko::kFaxFichierIntrouvable), std::string("Fichier introuvable")));
    // Nothing, cut inside a path, or not an answer: the converter failed.
    for (const std::string& reponse :
         {std::string(), issue.substr(0, issue.size() - 3), std::string("32015")})
        EXPECT_EQ(erreur(reponse).first, vesko::kErreurAccesChemin) << reponse;
}

}  // namespace
