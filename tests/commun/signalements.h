// The reports the code writes through Signaler, captured for one test.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/signalement.h"

namespace vesko::test {

class Signalements {
  public:
    Signalements() {
        InstallerSortieSignalement(
            [this](Priorite, std::string_view message, const ChampsSignalement&) {
                lignes_.emplace_back(message);
            });
    }
    ~Signalements() { InstallerSortieSignalement({}); }
    Signalements(const Signalements&) = delete;
    Signalements& operator=(const Signalements&) = delete;

    // How many reports hold `morceau`.
    int Compter(const std::string& morceau) const {
        int n = 0;
        for (const auto& l : lignes_) n += l.find(morceau) != std::string::npos;
        return n;
    }
    // Every report, one a line.
    std::string Tout() const {
        std::string t;
        for (const auto& l : lignes_) t += l + "\n";
        return t;
    }

  private:
    std::vector<std::string> lignes_;
};

}  // namespace vesko::test
