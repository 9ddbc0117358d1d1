// The far end of the fax-over-IP rig (tools/banc_sip), started for a test on
// 127.0.0.1 and stopped by pid at the end.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "commun/outils_banc.h"
#include "device/sip/prise_udp.h"

namespace vesko::test {

// The rows of the whole matrix that CI leaves out (each a call of 20 s or
// more that another row already covers in part): run by tests/sip/matrice.
#define VESKO_MATRICE_SEULEMENT()                                               \
    do {                                                                        \
        if (std::getenv("VESKO_SIP_MATRICE") == nullptr)                        \
            GTEST_SKIP() << "matrice complète seulement (VESKO_SIP_MATRICE=1)"; \
    } while (0)

// A UDP port that was free a moment ago.
inline int PortLibre() {
    sip::PriseUdp p;
    std::string motif;
    if (!p.Ouvrir("127.0.0.1", 0, 0, motif)) return 0;
    return p.Port();
}

// Waits until `chemin` exists (a daemon's pidfile); false after `delai_s`.
inline bool AttendreFichier(const std::string& chemin, int delai_s) {
    const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(delai_s);
    while (std::chrono::steady_clock::now() < fin) {
        if (std::filesystem::exists(chemin)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

class BancSip {
  public:
    explicit BancSip(const std::string& dossier, bool tcp = false)
        : dossier_(dossier), port_(PortLibre()) {
        std::vector<std::string> args = {VESKO_BINARY_DIR "/tools/vesko-banc-sip",
                                         "--ecoute",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "--dossier",
                                         dossier,
                                         "--pidfile",
                                         dossier + "/banc-sip.pid"};
        if (tcp) args.push_back("--tcp");
        if (std::getenv("VESKO_TRACE_SIP") != nullptr) args.push_back("--trace");
        p_ = std::make_unique<Processus>(args, dossier + "/banc-sip.log");
        AttendreFichier(dossier + "/banc-sip.pid", 10);
    }
    int Port() const { return port_; }
    std::string Journal() const { return LireTexte(dossier_ + "/banc-sip.log"); }
    // The document of the n-th call answered (from 1).
    std::string Recu(int n) const { return dossier_ + "/recu-" + std::to_string(n) + ".tif"; }

  private:
    std::string dossier_;
    int port_;
    std::unique_ptr<Processus> p_;
};

}  // namespace vesko::test
