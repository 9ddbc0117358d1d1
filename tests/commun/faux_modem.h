// A modem that answers from a script, on a pseudo-terminal: the device opens
// the slave side as its serial port; a thread of the test plays the modem on
// the master side and keeps every command line it received.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesko::test {

// What the modem sends back for one command line ("ATD123", without CR):
// the bytes, or kFermer to make the port vanish (the master side closes).
inline const std::string kFermer = "<fermer>";

class FauxModem {
  public:
    using Script = std::function<std::string(const std::string& commande)>;

    explicit FauxModem(Script script) : script_(std::move(script)) {
        maitre_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (maitre_ < 0 || grantpt(maitre_) != 0 || unlockpt(maitre_) != 0)
            throw std::runtime_error("pty");
        esclave_ = ptsname(maitre_);
        fil_ = std::thread([this] { Jouer(); });
    }
    ~FauxModem() {
        arret_ = true;
        fil_.join();
        if (maitre_ >= 0) close(maitre_);
    }

    const std::string& Port() const { return esclave_; }

    std::vector<std::string> Commandes() const {
        std::lock_guard<std::mutex> v(m_);
        return commandes_;
    }

  private:
    void Jouer() {
        std::string ligne;
        while (!arret_ && maitre_ >= 0) {
            pollfd p{maitre_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0 || (p.revents & POLLIN) == 0) continue;
            char buf[256];
            const ssize_t n = read(maitre_, buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\n') continue;
                if (buf[i] != '\r') {
                    ligne.push_back(buf[i]);
                    continue;
                }
                {
                    std::lock_guard<std::mutex> v(m_);
                    commandes_.push_back(ligne);
                }
                const std::string reponse = script_(ligne);
                ligne.clear();
                if (reponse == kFermer) {
                    close(maitre_);
                    maitre_ = -1;
                    return;
                }
                if (!reponse.empty() && write(maitre_, reponse.data(), reponse.size()) < 0) return;
            }
        }
    }

    Script script_;
    int maitre_ = -1;
    std::string esclave_;
    std::thread fil_;
    std::atomic<bool> arret_{false};
    mutable std::mutex m_;
    std::vector<std::string> commandes_;
};

// A modem that does everything asked, with `au_numero` as its answer to ATD.
inline FauxModem::Script ModemOrdinaire(std::string au_numero) {
    return [au_numero](const std::string& c) -> std::string {
        if (c.rfind("ATD", 0) == 0) return au_numero;
        if (c == "AT+FTM=?") return "\r\n24,48,72,96\r\n\r\nOK\r\n";
        return "\r\nOK\r\n";
    };
}

}  // namespace vesko::test
