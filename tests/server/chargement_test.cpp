// Loading runs once: a call that opens the database on a form that is not
// loaded yet loads the form on the way, and that load must not open the
// database, read the settings and report their faults a second time.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "commun/bus_prive.h"
#include "commun/etat_neuf.h"
#include "commun/repertoire_temporaire.h"
#include "commun/signalements.h"
#include "database/records.h"
#include "etat/etat.h"
#include "server/fonction.h"
#include "server/host_form.h"

namespace vesko::test {
namespace {

// A data directory, and a KEL.ini with an empty PORT: every opening of the
// database says so once, as a notice (never held back as a repeated fault,
// so a second opening would show as a second line).
class ChargementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        repert = tmp.Sous("app/");
        const std::string systeme = tmp.Sous("systeme");
        ::mkdir(repert.c_str(), 0755);
        ::mkdir(systeme.c_str(), 0755);
        EcrireFichier(systeme + "/KEL.ini", "[ZAZAZI]\nPORT=\nUTIL=/AB/\n");
        setenv("VESKO_SYSTEM_DIR", systeme.c_str(), 1);
        DefinirDelaiLiberationVerrous(std::chrono::milliseconds(0));
        InstallerFinProcessus([] {});
        frmFax().SetIntervalleTimer1(0);
    }
    void TearDown() override {
        Class_Terminate();
        ReinitialiserEtat();
        InstallerFinProcessus(nullptr);
        unsetenv("VESKO_SYSTEM_DIR");
    }

    RepertoireTemporaire tmp;
    std::string repert;
    Signalements signalements;
};

constexpr const char* kPortVide = "PORT vide";

TEST_F(ChargementTest, InitDonneeFaxOnAFormNotLoadedLoadsItAndOpensOnce) {
    ASSERT_FALSE(frmFax().EstCharge());
    InitDonneeFax(repert, repert + "client.ini");

    EXPECT_TRUE(frmFax().EstCharge());
    ASSERT_TRUE(BaseFax && BaseFax->IsOpen());
    ASSERT_TRUE(RsListeFax && RsListeFax->IsOpen());
    EXPECT_FALSE(EnVeille);
    EXPECT_EQ(signalements.Compter(kPortVide), 1) << signalements.Tout();

    // On the loaded form, the procedure runs once as well.
    InitDonneeFax(repert, repert + "client.ini");
    EXPECT_EQ(signalements.Compter(kPortVide), 2) << signalements.Tout();
}

TEST_F(ChargementTest, ActiveFaxOnAFormNotLoadedLoadsItAndOpensOnce) {
    RepertApp = repert;
    ASSERT_FALSE(frmFax().EstCharge());
    ActiveFax();

    EXPECT_TRUE(frmFax().EstCharge());
    ASSERT_TRUE(RsListeFax && RsListeFax->IsOpen());
    EXPECT_FALSE(EnVeille);
    EXPECT_EQ(signalements.Compter(kPortVide), 1) << signalements.Tout();
}

}  // namespace
}  // namespace vesko::test
