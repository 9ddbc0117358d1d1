#include "util/nom_fichier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "commun/repertoire_temporaire.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// A data directory with pictures in it and in a folder, links that lead
// back into it or out of it, and a secret beside it.
class DossierImages : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(app_ + "fax/2026");
        std::ofstream(app_ + "a.pcx") << "a";
        std::ofstream(app_ + "fax/2026/123.pcx") << "b";
        std::ofstream(tmp_.Sous("secret.pcx")) << "s";
        fs::create_symlink(tmp_.Sous("secret.pcx"), app_ + "dehors.pcx");
        fs::create_symlink("a.pcx", app_ + "dedans.pcx");
        fs::create_directory_symlink(app_ + "fax", app_ + "raccourci");
        fs::create_directory_symlink(tmp_.Chemin(), app_ + "fax/haut");
    }
    test::RepertoireTemporaire tmp_;
    const std::string app_ = tmp_.Sous("app/");
};

TEST_F(DossierImages, OnlyRegularFilesReachedWithoutLinksInsideTheDirectory) {
    struct Cas {
        std::string nom;
        int attendu;
    };
    const Cas cas[] = {
        {"a.pcx", 0},
        {"fax/2026/123.pcx", 0},
        {"absent.pcx", ENOENT},
        {"fax/absent/1.pcx", ENOENT},
        {"fax", EISDIR},
        {"dehors.pcx", ELOOP},
        {"dedans.pcx", ELOOP},  // even a link that stays inside
        {"raccourci/2026/123.pcx", ELOOP},
        {"fax/haut/secret.pcx", ELOOP},
        {"../secret.pcx", EINVAL},
        {"fax/../../secret.pcx", EINVAL},
        {"fax/./2026/123.pcx", EINVAL},
        {"fax//2026/123.pcx", EINVAL},
        {"fax\\2026\\123.pcx", EINVAL},
        {"", EINVAL},
        {tmp_.Sous("secret.pcx"), EINVAL},
        {"/etc/passwd", EINVAL},
    };
    for (const Cas& c : cas) EXPECT_EQ(EtatImage(app_, c.nom), c.attendu) << c.nom;
}

TEST_F(DossierImages, ADirectoryWithoutItsSeparatorIsJoinedAsItStands) {
    // "…/app" + "x.pcx" is appx.pcx beside the folder, as a plain join gives.
    std::ofstream(tmp_.Sous("appx.pcx")) << "x";
    const std::string sans = tmp_.Sous("app");
    EXPECT_EQ(EtatImage(sans, "x.pcx"), 0);
    EXPECT_EQ(EtatImage(sans, "/a.pcx"), EINVAL);  // absolute as given
    EXPECT_EQ(EtatImage(sans, "/../secret.pcx"), EINVAL);
}

TEST_F(DossierImages, DeletionRemovesOnlyWhatWouldBeRead) {
    EXPECT_EQ(SupprimerSousRepertoire(app_, "fax/2026/123.pcx"), 0);
    EXPECT_FALSE(fs::exists(app_ + "fax/2026/123.pcx"));
    EXPECT_TRUE(fs::is_directory(app_ + "fax/2026"));
    EXPECT_EQ(SupprimerSousRepertoire(app_, "fax/2026/123.pcx"), ENOENT);

    EXPECT_EQ(SupprimerSousRepertoire(app_, "dehors.pcx"), ELOOP);
    EXPECT_EQ(SupprimerSousRepertoire(app_, "fax/haut/secret.pcx"), ELOOP);
    EXPECT_EQ(SupprimerSousRepertoire(app_, "../secret.pcx"), EINVAL);
    EXPECT_EQ(SupprimerSousRepertoire(app_, "fax"), EISDIR);
    EXPECT_TRUE(fs::exists(tmp_.Sous("secret.pcx")));
    EXPECT_TRUE(fs::is_symlink(app_ + "dehors.pcx"));

    EXPECT_EQ(SupprimerSousRepertoire(app_, "a.pcx"), 0);
    EXPECT_FALSE(fs::exists(app_ + "a.pcx"));
}

}  // namespace
}  // namespace vesko
