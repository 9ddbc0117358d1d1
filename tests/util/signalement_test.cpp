#include "util/signalement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/horloge.h"

namespace vesko {
namespace {

class HorlogeReglee : public Horloge {
  public:
    DateHeure Maintenant() override {
        return DateHeure{debut_.secondes + static_cast<int64_t>(monotone_)};
    }
    double Monotone() override { return monotone_; }
    void Avancer(double s) { monotone_ += s; }

  private:
    DateHeure debut_ = DateHeure::DepuisElements(2026, 12, 14, 4, 10, 0);
    double monotone_ = 0;
};

// Captures the lines with a clock the test moves.
class Journal {
  public:
    Journal() {
        InstallerHorloge(&horloge);
        InstallerSortieSignalement(
            [this](Priorite, std::string_view m, const ChampsSignalement& c) {
                lignes.emplace_back(m);
                champs = c;
            });
    }
    ~Journal() {
        InstallerSortieSignalement({});
        InstallerHorloge(nullptr);
    }
    HorlogeReglee horloge;
    std::vector<std::string> lignes;
    ChampsSignalement champs;
};

TEST(Signalement, ARepeatedFaultIsWrittenOnceThenCountedAtTheNextInterval) {
    Journal j;
    const std::string disque = "écriture impossible : disque plein";
    for (int i = 0; i < 120; ++i) {
        Signaler(Priorite::Erreur, disque);
        j.horloge.Avancer(1);
    }
    // Another fault, and events, are not held back by it.
    Signaler(Priorite::Avertissement, "PORT inconnu");
    Signaler(Priorite::Notice, "base rouverte");
    Signaler(Priorite::Notice, "base rouverte");
    ASSERT_EQ(j.lignes,
              (std::vector<std::string>{disque, "PORT inconnu", "base rouverte", "base rouverte"}));

    j.horloge.Avancer(kIntervalleRappelS);
    Signaler(Priorite::Erreur, disque);
    ASSERT_EQ(j.lignes.size(), 5u);
    EXPECT_EQ(j.lignes[4], disque + " (120 fois depuis 04:10)");
    // The count starts again from that line.
    Signaler(Priorite::Erreur, disque);
    EXPECT_EQ(j.lignes.size(), 5u);
    j.horloge.Avancer(kIntervalleRappelS);
    Signaler(Priorite::Erreur, disque);
    ASSERT_EQ(j.lignes.size(), 6u);
    EXPECT_EQ(j.lignes[5], disque + " (2 fois depuis 04:22)");
    // A fault that did not come back during the interval is written plainly.
    j.horloge.Avancer(kIntervalleRappelS);
    Signaler(Priorite::Erreur, disque);
    ASSERT_EQ(j.lignes.size(), 7u);
    EXPECT_EQ(j.lignes[6], disque);
}

TEST(Signalement, FaultsOfManyJobsUnderOneKeyMakeOneLine) {
    Journal j;
    for (int id = 1; id <= 50; ++id) {
        SignalerPanne(Priorite::Avertissement, "réclamation : disque plein",
                      "fax " + std::to_string(id) + " non réclamé : disque plein");
    }
    EXPECT_EQ(j.lignes, (std::vector<std::string>{"fax 1 non réclamé : disque plein"}));
    // A new capture starts with a clean slate (each test sees its own lines).
    Journal autre;
    SignalerPanne(Priorite::Avertissement, "réclamation : disque plein", "fax 51");
    EXPECT_EQ(autre.lignes.size(), 1u);
}

TEST(Signalement, OutsideTextIsCutAndKeptOnOneLine) {
    struct Cas {
        std::string texte, attendu;
    };
    const std::string e200 = [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "é";
        return s;
    }();
    const Cas cas[] = {
        {"fax/123.pcx", "fax/123.pcx"},
        {"a\nb\r\tc", "a b  c"},
        {std::string(200, 'x'), std::string(200, 'x')},
        {std::string(201, 'x'), std::string(200, 'x') + "…"},
        {std::string(1 << 20, 'x'), std::string(200, 'x') + "…"},
        // Characters, not bytes: a cut never splits one.
        {e200 + "é", e200 + "…"},
    };
    for (const Cas& c : cas) {
        EXPECT_EQ(TexteExterieur(c.texte), c.attendu) << c.texte.substr(0, 20);
    }
}

TEST(Signalement, AHugeMessageOrFieldIsCutWhateverTheCaller) {
    Journal j;
    const std::string enorme(1 << 20, 'r');
    Signaler(Priorite::Erreur, "InitDonneeFax : " + enorme, {{"REPERTAPP", enorme}});
    ASSERT_EQ(j.lignes.size(), 1u);
    EXPECT_LE(j.lignes[0].size(), kLongueurMaxMessage + 3);
    ASSERT_EQ(j.champs.size(), 1u);
    EXPECT_EQ(j.champs[0].second, std::string(kLongueurMaxExterieur, 'r') + "…");
}

}  // namespace
}  // namespace vesko
