#include "settings/reglages_poste.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "etat/etat.h"

namespace vesko {
namespace {

// UTIL names users between slashes: the list a client takes its default user
// from and the test the queue applies to each job are one rule.
TEST(UtilisateursServis, AreTheTextsBetweenSlashesAndExactlyTheUsersServed) {
    struct Cas {
        std::string util;
        std::vector<std::string> servis;
        std::vector<std::string> non_servis;
    };
    const Cas cas[] = {
        {"/AB/CD/", {"AB", "CD"}, {"A", "ABCD", "ab"}},
        {"AB", {}, {"AB"}},
        {"AB/CD", {}, {"AB", "CD"}},
        {"AB/CD/", {"CD"}, {"AB"}},
        {"/AB//CD/", {"AB", "CD"}, {}},
        {"", {}, {"AB"}},
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE("UTIL=" + c.util);
        EXPECT_EQ(UtilisateursServis(c.util), c.servis);
        for (const auto& u : c.servis) EXPECT_TRUE(UtilisateurServi(c.util, u)) << u;
        for (const auto& u : c.non_servis) EXPECT_FALSE(UtilisateurServi(c.util, u)) << u;
    }
}

// PORT lists the workstation's lines; the process of line k drives its port.
TEST(LignesPoste, PortListsTheLinesAndEachProcessDrivesItsOwn) {
    test::RepertoireTemporaire tmp;
    const char* ancien = std::getenv("VESKO_SYSTEM_DIR");
    const std::string ancien_env = ancien != nullptr ? ancien : "";
    setenv("VESKO_SYSTEM_DIR", tmp.Chemin().c_str(), 1);
    struct Cas {
        std::string port;
        std::vector<std::string> noms;   // LignePoste::Nom of each line
        std::vector<std::string> ports;  // PortFax for line 0, 1, ...; "" beyond
    };
    const Cas cas[] = {
        // One port is one line whatever it holds, as before.
        {"1", {"1"}, {"1", ""}},
        {"abc", {"abc"}, {"abc", ""}},
        {"", {}, {""}},
        {"1,2,3,4", {"1", "2", "3", "4"}, {"1", "2", "3", "4", ""}},
        {" 1 , 2 ,, 1 ,", {"1", "2"}, {"1", "2", ""}},
        // A SIP port of three channels: three lines on one port.
        {"1,5", {"1", "5/1", "5/2", "5/3"}, {"1", "5", "5", "5", ""}},
        {"6", {"6"}, {"6", ""}},  // canaux= out of range: one
    };
    for (const Cas& c : cas) {
        SCOPED_TRACE("PORT=" + c.port);
        std::ofstream(tmp.Chemin() + "/KEL.ini")
            << "[ZAZAZI]\nPORT=" << c.port << "\n[Ports]\n1=loopback\n2=modem:/dev/ttyS0\n"
            << "5=sip:10.0.0.1;canaux=3;t38=oui\n6=sip:10.0.0.1;canaux=0\n";
        std::vector<std::string> noms;
        for (const LignePoste& l : LignesPoste()) noms.push_back(l.Nom());
        EXPECT_EQ(noms, c.noms);
        for (size_t k = 0; k < c.ports.size(); ++k) {
            LigneFax = static_cast<int>(k);
            RelirePort();
            EXPECT_EQ(PortFax, c.ports[k]) << "ligne " << k;
            if (k < c.noms.size()) {
                EXPECT_EQ(NomLigneFax(), c.noms[k]) << "ligne " << k;
            }
        }
    }
    LigneFax = 0;
    CanalFax = 1;
    PortFax.clear();
    if (ancien != nullptr)
        setenv("VESKO_SYSTEM_DIR", ancien_env.c_str(), 1);
    else
        unsetenv("VESKO_SYSTEM_DIR");
}

}  // namespace
}  // namespace vesko
