// A TCP relay on 127.0.0.1 in front of a Unix socket (a throwaway
// PostgreSQL server's), that a test can freeze: frozen, it stops relaying in
// both directions and accepting, while the kernel keeps acknowledging
// everything the client sends, as a stalled proxy or firewall does. Neither
// TCP time-outs nor keepalives fire then: only the client's own deadlines
// can end its waits. Thawed, it relays again what was held.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vesko::test {

class ProxyGele {
  public:
    explicit ProxyGele(std::string socket_unix) : cible_(std::move(socket_unix)) {
        ecoute_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t l = sizeof a;
        if (ecoute_ < 0 || ::bind(ecoute_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(ecoute_, 64) != 0 ||
            ::getsockname(ecoute_, reinterpret_cast<sockaddr*>(&a), &l) != 0)
            throw std::runtime_error("relais TCP impossible");
        port_ = ntohs(a.sin_port);
        fil_ = std::thread([this] { Boucle(); });
    }
    ~ProxyGele() {
        fin_ = true;
        fil_.join();
        for (auto [a, b] : paires_) {
            ::close(a);
            ::close(b);
        }
        ::close(ecoute_);
    }
    ProxyGele(const ProxyGele&) = delete;
    ProxyGele& operator=(const ProxyGele&) = delete;

    int Port() const { return port_; }
    void Geler(bool gele) { gele_ = gele; }

  private:
    int VersCible() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, cible_.c_str(), sizeof a.sun_path - 1);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) ::close(fd);
        return -1;
    }

    static bool Relayer(int de, int vers) {
        char tampon[65536];
        const ssize_t n = ::read(de, tampon, sizeof tampon);
        if (n <= 0) return false;
        for (ssize_t fait = 0; fait < n;) {
            const ssize_t e = ::write(vers, tampon + fait, static_cast<size_t>(n - fait));
            if (e <= 0) return false;
            fait += e;
        }
        return true;
    }

    void Boucle() {
        while (!fin_) {
            if (gele_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::vector<pollfd> p{{ecoute_, POLLIN, 0}};
            for (auto [a, b] : paires_) {
                p.push_back({a, POLLIN, 0});
                p.push_back({b, POLLIN, 0});
            }
            if (::poll(p.data(), p.size(), 50) <= 0) continue;
            std::vector<std::pair<int, int>> restent;
            for (size_t i = 0; i < paires_.size(); ++i) {
                auto [a, b] = paires_[i];
                bool ouverte = true;
                if (p[1 + 2 * i].revents) ouverte = Relayer(a, b);
                if (ouverte && p[2 + 2 * i].revents) ouverte = Relayer(b, a);
                if (ouverte) {
                    restent.emplace_back(a, b);
                } else {
                    ::close(a);
                    ::close(b);
                }
            }
            if (p[0].revents & POLLIN) {
                const int client = ::accept4(ecoute_, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int cible = VersCible();
                    if (cible >= 0)
                        restent.emplace_back(client, cible);
                    else
                        ::close(client);
                }
            }
            paires_ = std::move(restent);
        }
    }

    std::string cible_;
    int ecoute_ = -1;
    int port_ = 0;
    std::atomic<bool> gele_{false};
    std::atomic<bool> fin_{false};
    std::vector<std::pair<int, int>> paires_;  // (client, target), touched by the thread only
    std::thread fil_;
};

}  // namespace vesko::test
