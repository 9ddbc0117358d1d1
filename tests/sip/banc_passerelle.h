// The third-party middle of the fax-over-IP rig: rtpengine in userspace
// (its T.38 gateway) and kamailio as the SIP proxy in front of the rig's far
// end, all on 127.0.0.1, started by hand with pidfiles and stopped by pid.
#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "banc_sip.h"
#include "commun/outils_banc.h"

namespace vesko::test {

struct OptionsPasserelle {
    std::string t38 = "T.38=decode";  // the gateway flags of rtpengine_manage on INVITE
    bool authentification = false;
    std::string secret = "motdepasse-du-banc";
    // Several far ends, each taking one call at a time: a call whose number
    // ends in digit d goes to the far end on port distants[d] (digits
    // beyond the list go to port_distant). Empty: every call to port_distant.
    std::vector<int> distants;
};

class BancPasserelle {
  public:
    BancPasserelle(const std::string& dossier, int port_distant, const OptionsPasserelle& o)
        : dossier_(dossier), ng_(PortLibre()), proxy_(PortLibre()) {
        // rtpengine's media ports: a block of its own.
        const int base = 30000 + (getpid() % 100) * 200;
        rtpengine_ = std::make_unique<Processus>(
            std::vector<std::string>{
                "rtpengine", "--config-file=none", "--table=-1", "--interface=127.0.0.1",
                "--listen-ng=127.0.0.1:" + std::to_string(ng_),
                "--port-min=" + std::to_string(base), "--port-max=" + std::to_string(base + 199),
                "--delete-delay=0", "--foreground", "--log-stderr",
                "--pidfile=" + dossier + "/rtpengine.pid"},
            dossier + "/rtpengine.log");
        std::string cfg = LireTexte(VESKO_SOURCE_DIR "/tests/sip/kamailio.cfg.in");
        auto remplacer = [&cfg](const std::string& nom, const std::string& valeur) {
            for (size_t p; (p = cfg.find("@" + nom + "@")) != std::string::npos;) {
                cfg.replace(p, nom.size() + 2, valeur);
            }
        };
        remplacer("PROXY", std::to_string(proxy_));
        remplacer("NG", std::to_string(ng_));
        remplacer("FAR", std::to_string(port_distant));
        remplacer("T38", o.t38);
        remplacer("AUTH", o.authentification ? "1" : "0");
        remplacer("SECRET", o.secret);
        std::string routage;
        for (size_t d = 0; d < o.distants.size() && d < 10; ++d)
            routage += "    if ($rU =~ \"" + std::to_string(d) +
                       "$\") {\n        $du = \"sip:127.0.0.1:" + std::to_string(o.distants[d]) +
                       "\";\n    }\n";
        remplacer("ROUTAGE", routage);
        std::ofstream(dossier + "/kamailio.cfg") << cfg;
        AttendreFichier(dossier + "/rtpengine.pid", 10);
        kamailio_ = std::make_unique<Processus>(
            std::vector<std::string>{"kamailio", "-f", dossier + "/kamailio.cfg", "-DD", "-E", "-m",
                                     "64", "-M", "8", "-Y", dossier, "-P",
                                     dossier + "/kamailio.pid"},
            dossier + "/kamailio.log");
        AttendreFichier(dossier + "/kamailio.pid", 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    ~BancPasserelle() {
        kamailio_.reset();
        rtpengine_.reset();
    }

    int PortProxy() const { return proxy_; }
    std::string Journaux() const {
        return "--- kamailio\n" + LireTexte(dossier_ + "/kamailio.log") + "--- rtpengine\n" +
               LireTexte(dossier_ + "/rtpengine.log");
    }

    // rtpengine's answer to the ng command `list`, as bencode text.
    std::string ListeAppels() const { return Ng("d7:command4:liste"); }
    // How many calls rtpengine holds; -1 when it does not answer.
    int AppelsEnCours() const {
        const std::string l = ListeAppels();
        const size_t p = l.find("5:callsl");
        if (p == std::string::npos || l.find("6:result2:ok") == std::string::npos) return -1;
        int n = 0;
        for (size_t i = p + 8; i < l.size() && l[i] != 'e';) {
            const size_t deux_points = l.find(':', i);
            if (deux_points == std::string::npos) return -1;
            i = deux_points + 1 + std::stoul(l.substr(i, deux_points - i));
            ++n;
        }
        return n;
    }

  private:
    std::string Ng(const std::string& commande) const {
        const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(ng_));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        timeval delai{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &delai, sizeof delai);
        // rtpengine answers a cookie it has seen with its cached answer: a
        // new cookie for every command.
        const std::string m = "vesko" + std::to_string(++cookie_) + " " + commande;
        ::sendto(fd, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        char tampon[65536];
        const ssize_t n = ::recv(fd, tampon, sizeof tampon, 0);
        ::close(fd);
        return n > 0 ? std::string(tampon, static_cast<size_t>(n)) : std::string();
    }

    std::string dossier_;
    int ng_, proxy_;
    mutable int cookie_ = 0;
    std::unique_ptr<Processus> rtpengine_, kamailio_;
};

}  // namespace vesko::test
