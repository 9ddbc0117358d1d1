#include "device/sip/options_sip.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "device/codes_fax.h"
#include "device/numero_fax.h"
#include "device/sip/udptl.h"
#include "etat/etat.h"
#include "settings/reglages_poste.h"

namespace vesko::sip {

namespace {

bool Entier(std::string_view t, int min, int max, int& v) {
    int x = 0;
    const auto [fin, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
    if (ec != std::errc() || fin != t.data() + t.size() || x < min || x > max) return false;
    v = x;
    return true;
}

// HOST[:PORT], HOST a name or an IPv4 literal of safe characters.
bool HotePort(std::string_view t, std::string& hote, int& port, bool port_requis) {
    const size_t deux_points = t.rfind(':');
    std::string_view h = t.substr(0, deux_points);
    if (deux_points != std::string_view::npos) {
        if (!Entier(t.substr(deux_points + 1), 1, 65535, port)) return false;
    } else if (port_requis) {
        return false;
    }
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') return false;
    }
    hote = std::string(h);
    return true;
}

bool NomUtilisateur(std::string_view t) {
    if (t.empty() || t.size() > 64) return false;
    for (char c : t) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' &&
            c != '+') {
            return false;
        }
    }
    return true;
}

}  // namespace

bool LireOptionsSip(const std::string& argument, OptionsSip& o, std::string& motif) {
    o = OptionsSip{};
    o.canal = CanalFax;
    std::vector<std::string_view> parties;
    std::string_view reste = argument;
    for (;;) {
        const size_t p = reste.find(';');
        parties.push_back(reste.substr(0, p));
        if (p == std::string_view::npos) break;
        reste = reste.substr(p + 1);
    }
    if (!HotePort(parties[0], o.hote, o.port, false)) {
        motif = "hôte SIP invalide";
        return false;
    }
    for (size_t i = 1; i < parties.size(); ++i) {
        const std::string_view opt = parties[i];
        if (opt.empty()) continue;
        const size_t egal = opt.find('=');
        const std::string nom(opt.substr(0, egal));
        const std::string_view v = egal == std::string_view::npos ? "" : opt.substr(egal + 1);
        bool ok = true;
        if (nom == "transport") {
            ok = v == "udp" || v == "tcp";
            o.tcp = v == "tcp";
        } else if (nom == "utilisateur") {
            ok = NomUtilisateur(v);
            o.utilisateur = std::string(v);
        } else if (nom == "secret") {
            ok = !v.empty() && v.front() == '/';
            o.fichier_secret = std::string(v);
        } else if (nom == "local") {
            std::string adresse;
            int port = 0;
            in_addr a{};
            ok = HotePort(v, adresse, port, false) && inet_pton(AF_INET, adresse.c_str(), &a) == 1;
            o.local_adresse = adresse;
            o.local_port = port;
        } else if (nom == "ports") {
            const size_t tiret = v.find('-');
            ok = tiret != std::string_view::npos &&
                 Entier(v.substr(0, tiret), 1024, 65534, o.ports_min) &&
                 Entier(v.substr(tiret + 1), 1025, 65535, o.ports_max) && o.ports_min < o.ports_max;
        } else if (nom == "t38") {
            ok = v == "oui" || v == "non";
            o.t38 = v == "oui";
        } else if (nom == "audio") {
            ok = v == "pcmu" || v == "pcma";
            o.audio = v == "pcma" ? LoiG711::Pcma : LoiG711::Pcmu;
        } else if (nom == "redondance") {
            ok = Entier(v, 0, static_cast<int>(kUdptlRedondanceMax), o.redondance);
        } else if (nom == "sonnerie") {
            ok = Entier(v, 1, 600, o.sonnerie_s);
        } else if (nom == "canaux") {
            ok = Entier(v, 1, kCanauxMax, o.canaux);
        } else if (nom == "session") {
            ok = Entier(v, 0, 86400, o.session_s) && o.session_s != 1;
        } else {
            motif = "option SIP inconnue : " + nom;
            return false;
        }
        if (!ok) {
            motif = "valeur invalide pour l'option SIP " + nom;
            return false;
        }
    }
    if (!o.fichier_secret.empty() && o.utilisateur.empty()) {
        motif = "secret= demande utilisateur=";
        return false;
    }
    return true;
}

bool LireSecret(const std::string& chemin, std::string& secret, std::string& motif) {
    secret.clear();
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        motif = "fichier secret illisible : " + chemin + " (" + std::strerror(errno) + ")";
        return false;
    }
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0;
    if (ok && !S_ISREG(st.st_mode)) {
        motif = "le fichier secret n'est pas un fichier ordinaire : " + chemin;
        ok = false;
    } else if (ok && st.st_uid != ::geteuid()) {
        motif = "le fichier secret n'appartient pas à l'utilisateur du serveur : " + chemin;
        ok = false;
    } else if (ok && (st.st_mode & 077) != 0) {
        motif = "le fichier secret est lisible par d'autres (chmod 600) : " + chemin;
        ok = false;
    }
    char tampon[258];
    ssize_t n = 0;
    if (ok) {
        n = ::read(fd, tampon, sizeof tampon);
        ok = n >= 0;
        if (!ok) motif = "lecture du fichier secret impossible : " + chemin;
    }
    ::close(fd);
    if (!ok) return false;
    std::string s(tampon, static_cast<size_t>(n));
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    bool propre = !s.empty() && s.size() <= 256;
    for (unsigned char c : s) propre = propre && c >= 0x20 && c != 0x7F;
    if (!propre) {
        motif = "le fichier secret doit tenir une ligne de 1 à 256 caractères : " + chemin;
        return false;
    }
    secret = std::move(s);
    return true;
}

std::string AdresseLocaleVers(const std::string& hote, int port) {
    addrinfo indices{};
    indices.ai_family = AF_INET;
    indices.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(hote.c_str(), std::to_string(port).c_str(), &indices, &res) != 0) return {};
    std::string adresse;
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, res->ai_addr, res->ai_addrlen) == 0) {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        char texte[INET_ADDRSTRLEN] = {};
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &l) == 0 &&
            inet_ntop(AF_INET, &sa.sin_addr, texte, sizeof texte) != nullptr) {
            adresse = texte;
        }
    }
    if (fd >= 0) ::close(fd);
    freeaddrinfo(res);
    return adresse;
}

CodeErreurFax UtilisateurPourNumero(const std::string& numero, std::string& utilisateur) {
    utilisateur.clear();
    bool chiffre = false;
    for (char c : SansZeroNational(numero)) {
        switch (ClasserSigne(c)) {
            case SigneNumero::Chiffre:
                chiffre = true;
                utilisateur.push_back(c);
                break;
            case SigneNumero::Signe:
                if (c == '#') {
                    utilisateur += "%23";
                } else {
                    utilisateur.push_back(c);
                }
                break;
            case SigneNumero::Pause:
            case SigneNumero::Separateur:
                break;
            case SigneNumero::Refuse:
                utilisateur.clear();
                return kFaxParametreInvalide;
        }
    }
    if (!chiffre) {
        utilisateur.clear();
        return kFaxNumeroManquant;
    }
    return kFaxOk;
}

}  // namespace vesko::sip
