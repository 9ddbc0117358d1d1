// What a client sees when InitDonneeFax meets bad input: the engine's (or the
// conversion's) number in the D-Bus error, its French text in the message, and
// a server that stays usable for the next call.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "commun/serveur_e2e.h"

namespace vesko::test {
namespace {

namespace fs = std::filesystem;

TEST(ErreursParDBus, BadDataDirectoriesFailWithTheirNumberAndTheServerGoesOn) {
    RepertoireTemporaire tmp;
    const std::string racine = tmp.Chemin() + "/";
    const std::string systeme = racine + "systeme";
    fs::create_directories(systeme);
    auto kel = [&](const std::string& tentative) {
        std::ofstream(systeme + "/KEL.ini")
            << "[ZAZAZI]\nPORT=\nUTIL=/AB/\nTENTATIVE=" << tentative << "\n";
    };
    kel("2");
    ServeurE2E serveur({{"VESKO_SYSTEM_DIR", systeme}, {"VESKO_TIMER_MS", "200"}});

    fs::create_directories(racine + "pasunebase");
    std::ofstream(racine + "pasunebase/FAX.MDB") << "ceci n'est pas une base de données\n";
    fs::create_directories(racine + "lectureseule");
    {
        ServeurE2E createur({{"VESKO_SYSTEM_DIR", systeme}});
        ASSERT_TRUE(createur.InitDonneeFax(racine + "lectureseule/", racine + "app.ini"));
        ASSERT_TRUE(createur.Quitter());
    }
    ::chmod((racine + "lectureseule/FAX.MDB").c_str(), 0444);
    fs::create_directories(racine + "bon");

    struct Cas {
        std::string repert, tentative, numero;
    };
    const Cas cas[] = {
        {racine + "absent/", "2", "3044"},
        {racine + "pasunebase/", "2", "3343"},
        {racine + "lectureseule/", "2", "3051"},
        {racine + "bon/", "40000", "6"},
    };
    for (const auto& c : cas) {
        kel(c.tentative);
        std::string erreur;
        EXPECT_FALSE(serveur.Appeler(
            "InitDonneeFax", g_variant_new("(ss)", c.repert.c_str(), (racine + "app.ini").c_str()),
            &erreur));
        SCOPED_TRACE(c.repert + " TENTATIVE=" + c.tentative);
        EXPECT_NE(erreur.find("Vesko.Fonction.Error.E" + c.numero + ":"), std::string::npos)
            << erreur;
        EXPECT_NE(erreur.find(c.numero + " : "), std::string::npos) << erreur;
    }

    kel("2");
    EXPECT_TRUE(serveur.InitDonneeFax(racine + "bon/", racine + "app.ini"));
    EXPECT_TRUE(fs::exists(racine + "bon/FAX.MDB"));
    EXPECT_TRUE(serveur.Quitter());
}

}  // namespace
}  // namespace vesko::test
