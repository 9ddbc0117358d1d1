#include "util/texte.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "etat/etat.h"
#include "util/erreur.h"

namespace vesko {
namespace {

// Folds case byte for byte, so that positions in the folded text are positions
// in the original: ASCII letters, and the accented Latin-1 letters of UTF-8
// (two bytes in both cases, so the length never changes).
std::string Majuscules(std::string_view t) {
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
double NombreEnTete(std::string_view texte) {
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
// The next number of this process's temporary files: 64 bits, so that a
// process never runs out of them.
uint64_t NumeroSuivant() {
    static std::atomic<uint64_t> compteur{0};
    return compteur.fetch_add(1) + 1;
}

std::string NomDuPosteLocal() {
    char nom[256] = {};
    if (::gethostname(nom, sizeof nom - 1) != 0 || nom[0] == '\0') return "poste";
    std::string r = nom;
    // Only what a file name can carry; '-' stays (host names have it), the
    // name is read from the right.
    for (char& c : r)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) c = '_';
    return r;
}

// The process `pid` of this machine is gone.
bool ProcessusTermine(long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return true;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Reads "<poste>-<pid>" or, `avec_numero`, "<poste>-<pid>-<hex>" from the
// right; false when `milieu` is not such a text.
bool LireAuteur(const std::string& milieu, bool avec_numero, std::string& poste, long& pid) {
    std::string reste = milieu;
    if (avec_numero) {
        const size_t t = reste.rfind('-');
        if (t == std::string::npos || t + 1 == reste.size() ||
            reste.find_first_not_of("0123456789ABCDEF", t + 1) != std::string::npos)
            return false;
        reste.erase(t);
    }
    const size_t t = reste.rfind('-');
    if (t == std::string::npos || t == 0 || t + 1 == reste.size() ||
        reste.find_first_not_of("0123456789", t + 1) != std::string::npos || reste.size() - t > 11)
        return false;
    pid = std::stol(reste.substr(t + 1));
    poste = reste.substr(0, t);
    return true;
}

}  // namespace

void Remplace(std::string& texte, std::string_view recherche, std::string_view remplacement) {
    if (recherche.empty()) return;
    const std::string cherche = Majuscules(recherche);
    const std::string plie = Majuscules(texte);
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
        return NombreEnTete(valeur.EnTexte());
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
    // The name says who made the file (NomFichierTemp), so that once this
    // process is gone a later one can remove what it left. A name that
    // exists already (left by an ended process with the same id) is passed
    // over; the 64-bit numbers never run out.
    for (;;) {
        const std::string candidat = dossier + NomFichierTemp(::getpid(), NumeroSuivant());
        if (candidat.size() > 255) break;
        const int fd = ::open(candidat.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            ::close(fd);
            nom = candidat;
            return true;
        }
        if (errno != EEXIST) break;
    }
    nom.clear();
    return false;
}

std::string NomFichierTemp(long pid, uint64_t numero) {
    char fin[64];
    std::snprintf(fin, sizeof fin, "-%ld-%llX.TMP", pid, static_cast<unsigned long long>(numero));
    return kPrefixeFichierTemp + NomDuPosteLocal() + fin;
}

size_t SupprimerTemporairesOrphelins(const std::string& repert, const std::string& prefixe,
                                     const std::string& suffixe, bool avec_numero) {
    const std::string chemin = repert.empty() ? "./" : repert;
    DIR* dossier = ::opendir(chemin.c_str());
    if (dossier == nullptr) return 0;
    const std::string moi = NomDuPosteLocal();
    std::vector<std::string> orphelins;
    while (const dirent* e = ::readdir(dossier)) {
        const std::string nom = e->d_name;
        if (nom.size() <= prefixe.size() + suffixe.size() || nom.rfind(prefixe, 0) != 0 ||
            nom.compare(nom.size() - suffixe.size(), suffixe.size(), suffixe) != 0)
            continue;
        std::string poste;
        long pid = 0;
        const std::string milieu =
            nom.substr(prefixe.size(), nom.size() - prefixe.size() - suffixe.size());
        if (!LireAuteur(milieu, avec_numero, poste, pid)) continue;
        // Another workstation's files (a shared directory) are its own business.
        if (poste != moi || !ProcessusTermine(pid)) continue;
        orphelins.push_back(nom);
    }
    ::closedir(dossier);
    size_t supprimes = 0;
    const std::string avec_barre = chemin.back() == '/' ? chemin : chemin + "/";
    for (const std::string& nom : orphelins) {
        if (::unlink((avec_barre + nom).c_str()) == 0) ++supprimes;
    }
    return supprimes;
}

std::string ExtraitMot(std::string& texte, std::string_view separateur) {
    const size_t p = Majuscules(texte).find(Majuscules(separateur));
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
