#include "device/modem/modem_class1.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vesko::modem {

namespace {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kSub = 0x1A;  // DLE SUB: two DLE in a row, for modems that pack them
constexpr int kTranche = 20;    // ms between two calls of `attente`

// The result codes, in words (ATV1) and in digits (ATV0).
bool CodeFinal(const std::string& l, Resultat& r) {
    struct {
        const char* mot;
        const char* chiffre;
        Resultat r;
    } static const codes[] = {
        {"OK", "0", Resultat::Ok},
        {"CONNECT", "1", Resultat::Connect},
        {"NO CARRIER", "3", Resultat::NoCarrier},
        {"ERROR", "4", Resultat::Error},
        {"NO DIALTONE", "6", Resultat::NoDialtone},
        {"NO DIAL TONE", nullptr, Resultat::NoDialtone},
        {"BUSY", "7", Resultat::Busy},
        {"NO ANSWER", "8", Resultat::NoAnswer},
        {"+FCERROR", "+F4", Resultat::FcError},
    };
    for (const auto& c : codes) {
        if (l == c.mot || (c.chiffre != nullptr && l == c.chiffre)) {
            r = c.r;
            return true;
        }
    }
    // "CONNECT 14400" and the like.
    if (l.rfind("CONNECT ", 0) == 0) {
        r = Resultat::Connect;
        return true;
    }
    return false;
}

std::string Hex(const std::vector<uint8_t>& octets, size_t max) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < octets.size() && i < max; ++i) {
        std::snprintf(b, sizeof b, "%02x ", octets[i]);
        s += b;
    }
    if (octets.size() > max) s += "...";
    return s;
}

}  // namespace

long long MaintenantMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* NomResultat(Resultat r) {
    switch (r) {
        case Resultat::Ok:
            return "OK";
        case Resultat::Connect:
            return "CONNECT";
        case Resultat::Error:
            return "ERROR";
        case Resultat::NoCarrier:
            return "NO CARRIER";
        case Resultat::Busy:
            return "BUSY";
        case Resultat::NoDialtone:
            return "NO DIALTONE";
        case Resultat::NoAnswer:
            return "NO ANSWER";
        case Resultat::FcError:
            return "+FCERROR";
        case Resultat::Delai:
            return "(délai dépassé)";
        case Resultat::Disparu:
            return "(port disparu)";
        case Resultat::Interrompu:
            return "(interrompu)";
    }
    return "?";
}

ModemClass1::ModemClass1(Canal& canal, bool trace) : canal_(canal), trace_(trace) {}

void ModemClass1::Tracer(const std::string& ligne) const {
    if (trace_) std::fprintf(stderr, "vesko-modem: %s\n", ligne.c_str());
}

EtatCanal ModemClass1::EcrireBrut(const uint8_t* donnees, size_t n, int delai_ms) {
    return canal_.Ecrire(donnees, n, delai_ms);
}

Resultat ModemClass1::LireOctet(uint8_t& octet, long long echeance_ms, const Attente& attente) {
    while (lu_ >= tampon_.size()) {
        tampon_.clear();
        lu_ = 0;
        const long long reste = echeance_ms - MaintenantMs();
        if (reste <= 0) return Resultat::Delai;
        uint8_t bloc[512];
        size_t n = 0;
        const EtatCanal e = canal_.Lire(bloc, sizeof bloc,
                                        static_cast<int>(std::min<long long>(reste, kTranche)), n);
        if (e == EtatCanal::Disparu) return Resultat::Disparu;
        tampon_.assign(bloc, bloc + n);
        if (n == 0 && attente && !attente()) return Resultat::Interrompu;
    }
    octet = tampon_[lu_++];
    return Resultat::Ok;
}

Resultat ModemClass1::LireLigne(std::string& ligne, long long echeance_ms, const Attente& attente) {
    ligne.clear();
    for (;;) {
        uint8_t c = 0;
        const Resultat r = LireOctet(c, echeance_ms, attente);
        if (r != Resultat::Ok) return r;
        if (c == '\r' || c == '\n') {
            if (!ligne.empty()) return Resultat::Ok;
            continue;
        }
        if (ligne.size() < 256) ligne.push_back(static_cast<char>(c));
    }
}

Reponse ModemClass1::AttendreResultat(int delai_ms, const Attente& attente) {
    Reponse rep;
    const long long echeance = MaintenantMs() + delai_ms;
    for (;;) {
        std::string l;
        const Resultat r = LireLigne(l, echeance, attente);
        if (r != Resultat::Ok) {
            rep.resultat = r;
            Tracer(std::string("<-- ") + NomResultat(r) +
                   (r == Resultat::Disparu ? " " + canal_.Detail() : std::string()));
            return rep;
        }
        Resultat code;
        if (CodeFinal(l, code)) {
            rep.resultat = code;
            Tracer("<-- " + l);
            return rep;
        }
        // The echo of our command (when the modem still echoes), RING, and
        // the information lines of a query.
        if (l == derniere_commande_ || l == "RING") continue;
        Tracer("<-- " + l);
        rep.lignes.push_back(l);
    }
}

Reponse ModemClass1::Commande(const std::string& commande, int delai_ms, const Attente& attente) {
    derniere_commande_ = "AT" + commande;
    Tracer("--> " + derniere_commande_);
    const std::string ligne = derniere_commande_ + "\r";
    const EtatCanal e =
        EcrireBrut(reinterpret_cast<const uint8_t*>(ligne.data()), ligne.size(), delai_ms);
    if (e != EtatCanal::Ok) {
        Reponse rep;
        rep.resultat = e == EtatCanal::Disparu ? Resultat::Disparu : Resultat::Delai;
        Tracer(std::string("<-- ") + NomResultat(rep.resultat));
        return rep;
    }
    return AttendreResultat(delai_ms, attente);
}

EtatCanal ModemClass1::EnvoyerDonnees(const uint8_t* donnees, size_t n, int delai_ms) {
    std::vector<uint8_t> bourre;
    bourre.reserve(n + n / 8 + 2);
    for (size_t i = 0; i < n; ++i) {
        bourre.push_back(donnees[i]);
        if (donnees[i] == kDle) bourre.push_back(kDle);
    }
    return EcrireBrut(bourre.data(), bourre.size(), delai_ms);
}

EtatCanal ModemClass1::FinirDonnees(int delai_ms) {
    const uint8_t fin[2] = {kDle, kEtx};
    return EcrireBrut(fin, 2, delai_ms);
}

EtatCanal ModemClass1::Interrompre() {
    Tracer("--> (interruption)");
    const uint8_t c = 'A';
    return EcrireBrut(&c, 1, 1000);
}

void ModemClass1::Purger() {
    tampon_.clear();
    lu_ = 0;
    uint8_t bloc[256];
    size_t n = 0;
    while (canal_.Lire(bloc, sizeof bloc, 0, n) == EtatCanal::Ok && n > 0) {
    }
}

TrameRecue ModemClass1::LireTrame(int delai_ms, const Attente& attente) {
    TrameRecue t;
    const long long echeance = MaintenantMs() + delai_ms;
    for (;;) {
        uint8_t c = 0;
        Resultat r = LireOctet(c, echeance, attente);
        if (r != Resultat::Ok) {
            t.resultat = r;
            Tracer(std::string("<-- trame ") + NomResultat(r));
            return t;
        }
        if (c != kDle) {
            // The end of the CONNECT line may come first; a frame starts with 0xFF.
            if (t.octets.empty() && (c == '\r' || c == '\n')) continue;
            if (t.octets.size() < 1024) t.octets.push_back(c);
            continue;
        }
        r = LireOctet(c, echeance, attente);
        if (r != Resultat::Ok) {
            t.resultat = r;
            return t;
        }
        if (c == kDle) {
            t.octets.push_back(kDle);
        } else if (c == kSub) {
            t.octets.push_back(kDle);
            t.octets.push_back(kDle);
        } else if (c == kEtx) {
            break;
        }
        // Any other DLE pair is a shielded code we do not use.
    }
    t.resultat =
        AttendreResultat(static_cast<int>(std::max<long long>(echeance - MaintenantMs(), 3000)),
                         attente)
            .resultat;
    Tracer("<-- trame " + Hex(t.octets, 12) + "(" + NomResultat(t.resultat) + ")");
    return t;
}

}  // namespace vesko::modem
