#include "util/texte.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "etat/etat.h"
#include "util/erreur.h"

namespace vesko {
namespace {

// Folds case byte for byte, so that positions in the folded text are positions
// in the original: ASCII letters, and the accented Latin-1 letters of UTF-8
// (two bytes in both cases, so the length never changes).
std::string majuscules(std::string_view t) {
    std::string r(t);
    for (size_t i = 0; i < r.size(); ++i) {
        const auto c = static_cast<unsigned char>(r[i]);
        if (c >= 'a' && c <= 'z') {
            r[i] = static_cast<char>(c - 32);
        } else if (c == 0xC3 && i + 1 < r.size()) {
            const auto s = static_cast<unsigned char>(r[i + 1]);
            if (s >= 0xA0 && s <= 0xBE && s != 0xB7) r[i + 1] = static_cast<char>(s - 0x20);
            ++i;
        }
    }
    return r;
}

// The leading decimal number, blanks skipped anywhere; 0 when there is none.
// ErreurVesko 6 when it does not fit a double.
double nombre_en_tete(std::string_view texte) {
    std::string t;
    for (char c : texte) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') t += c;
    }
    std::string norme;
    size_t pos = 0;
    if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
        if (t[pos] == '-') norme += '-';
        ++pos;
    }
    auto chiffre = [&](size_t p) { return p < t.size() && t[p] >= '0' && t[p] <= '9'; };
    size_t chiffres = 0;
    while (chiffre(pos)) {
        norme += t[pos++];
        ++chiffres;
    }
    if (pos < t.size() && t[pos] == '.') {
        norme += t[pos++];
        while (chiffre(pos)) {
            norme += t[pos++];
            ++chiffres;
        }
    }
    if (chiffres == 0) return 0;
    // An exponent counts only when digits follow it: "3e" and "3 essais" are 3.
    if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E' || t[pos] == 'd' || t[pos] == 'D')) {
        size_t p = pos + 1;
        std::string exposant = "e";
        if (p < t.size() && (t[p] == '+' || t[p] == '-')) exposant += t[p++];
        if (chiffre(p)) {
            while (chiffre(p)) exposant += t[p++];
            norme += exposant;
        }
    }
    double valeur = 0;
    const char* debut = norme.data();
    if (*debut == '-') ++debut;
    const auto [fin, ec] = std::from_chars(debut, norme.data() + norme.size(), valeur);
    if (ec == std::errc::result_out_of_range) {
        const bool petit = norme.find("e-") != std::string::npos;
        if (!petit) LeverErreurExecution(kErreurDepassement);
        return 0;
    }
    if (ec != std::errc()) return 0;
    (void)fin;
    return norme[0] == '-' ? -valeur : valeur;
}

// A starting number that differs between processes and between calls.
unsigned numero_initial() {
    static std::atomic<unsigned> compteur{0};
    const auto ns = std::chrono::steady_clock::now().time_since_epoch().count();
    return static_cast<unsigned>(ns) ^ (static_cast<unsigned>(getpid()) << 7) ^
           (compteur.fetch_add(1) * 0x9E37u);
}

}  // namespace

void Remplace(std::string& texte, std::string_view recherche, std::string_view remplacement) {
    if (recherche.empty()) return;
    const std::string cherche = majuscules(recherche);
    const std::string plie = majuscules(texte);
    std::string resultat;
    size_t depuis = 0;
    size_t trouve;
    while ((trouve = plie.find(cherche, depuis)) != std::string::npos) {
        resultat.append(texte, depuis, trouve - depuis);
        resultat.append(remplacement);
        depuis = trouve + cherche.size();
    }
    if (depuis == 0) return;
    resultat.append(texte, depuis, std::string::npos);
    texte = std::move(resultat);
}

double ValeurNum(const Valeur& valeur) {
    // Not a failure being hidden: a value that is not a number is meant to
    // read as its leading number, or 0. Only the kinds that cannot convert
    // are turned away before trying.
    if (valeur.EstNul() || valeur.EstVide()) return 0;
    try {
        return valeur.EnDouble();
    } catch (const ErreurVesko&) {
        // Text that is not wholly a number: read its head below.
    }
    if (valeur.Genre() != GenreValeur::Texte) return 0;
    try {
        return nombre_en_tete(valeur.EnTexte());
    } catch (const ErreurVesko&) {
        return 0;  // a leading number too large for a double reads as 0 too
    }
}

int16_t ArrondiEntier16(double x) { return Valeur(x).EnEntier(); }

bool FichierTemp(std::string& nom, std::optional<std::string> repertoire) {
    std::string dossier = repertoire && !repertoire->empty() ? *repertoire : RepertApp;
    struct stat st;
    if (::stat(dossier.c_str(), &st) != 0 && errno == ENOENT) {
        if (::mkdir(dossier.c_str(), 0777) != 0) {
            const int e = errno;
            if (e == ENOENT || e == ENOTDIR) {
                throw ErreurVesko(kErreurCheminIntrouvable,
                                  std::string(kTexteCheminIntrouvable) + " : " + dossier);
            }
            throw ErreurVesko(kErreurAccesChemin, std::string(kTexteAccesChemin) + " : " + dossier);
        }
    }
    if (!dossier.empty() && dossier.back() != '/') dossier += '/';
    // Names are "fax" and up to four hexadecimal digits; every one of the
    // 65535 numbers is tried once before giving up.
    unsigned numero = numero_initial() % 0xFFFF + 1;
    for (unsigned essai = 0; essai < 0xFFFF; ++essai) {
        char suffixe[16];
        std::snprintf(suffixe, sizeof suffixe, "fax%X.TMP", numero);
        const std::string candidat = dossier + suffixe;
        if (candidat.size() > 255) break;
        const int fd = ::open(candidat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            nom = candidat;
            return true;
        }
        if (errno != EEXIST) break;
        numero = numero % 0xFFFF + 1;
    }
    nom.clear();
    return false;
}

std::string ExtraitMot(std::string& texte, std::string_view separateur) {
    const size_t p = majuscules(texte).find(majuscules(separateur));
    if (p == std::string::npos) {
        std::string mot = std::move(texte);
        texte.clear();
        return mot;
    }
    std::string mot = texte.substr(0, p);
    texte.erase(0, p + separateur.size());
    return mot;
}

std::string Supprime(std::string& texte, std::string_view recherche) {
    if (!recherche.empty()) {
        size_t p = 0;
        while ((p = texte.find(recherche, p)) != std::string::npos)
            texte.erase(p, recherche.size());
    }
    return texte;
}

}  // namespace vesko

namespace vesko {

bool EgauxSansCasse(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto bas = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (bas(a[i]) != bas(b[i])) return false;
    }
    return true;
}

bool CommenceParSansCasse(std::string_view texte, std::string_view partie) {
    return texte.size() >= partie.size() && EgauxSansCasse(texte.substr(0, partie.size()), partie);
}

bool FinitParSansCasse(std::string_view texte, std::string_view partie) {
    return texte.size() >= partie.size() &&
           EgauxSansCasse(texte.substr(texte.size() - partie.size()), partie);
}

size_t LongueurUtf8(std::string_view texte) {
    size_t n = 0;
    for (unsigned char c : texte) n += (c & 0xC0) != 0x80;
    return n;
}

std::string DebutUtf8(std::string_view texte, size_t caracteres) {
    size_t vus = 0;
    for (size_t i = 0; i < texte.size(); ++i) {
        if ((static_cast<unsigned char>(texte[i]) & 0xC0) != 0x80) {
            if (vus == caracteres) return std::string(texte.substr(0, i));
            ++vus;
        }
    }
    return std::string(texte);
}

}  // namespace vesko

namespace vesko {

int16_t Borne16(double x) {
    if (std::isnan(x)) return 0;
    if (x >= 32767.0) return 32767;
    if (x <= -32768.0) return -32768;
    return ArrondiEntier16(x);
}

}  // namespace vesko
