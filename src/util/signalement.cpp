#include "util/signalement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>

#include "util/horloge.h"

#ifdef VESKO_AVEC_JOURNAL
#include <dlfcn.h>
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#endif

namespace vesko {
namespace {

// Held while an installed sink runs as well, so a sink must not report or install another one: the
// mutex is not recursive.
std::mutex verrou_sortie;

// The longest field name the journal accepts.
constexpr size_t kLongueurMaxNomChamp = 64;

SortieSignalement& Sortie() {
    static SortieSignalement sortie;
    return sortie;
}

void EcrireSurStderr(std::string_view message) { std::cerr << "vesko: " << message << std::endl; }

// A fault already written: when, and how often it came back since.
struct Repetition {
    double ecrit_a = 0;  // monotonic seconds
    DateHeure ecrit_le;  // the same moment, for the reader
    long depuis = 0;     // occurrences since, not written
};

// The faults written within the last interval, by key. Entries whose
// interval is over and that count nothing are dropped once the map grows, so
// that keys naming jobs or files do not pile up.
constexpr size_t kRepetitionsAvantMenage = 512;

std::map<std::string, Repetition>& Repetitions() {
    // Never destroyed: a thread may still report while the process exits.
    static auto* r = new std::map<std::string, Repetition>;
    return *r;
}

// An entry still counting is kept even when its interval is over, because its count is owed to the
// next line written for that key. The map may therefore stay above the threshold.
void MenageRepetitions(double maintenant) {
    auto& r = Repetitions();
    if (r.size() < kRepetitionsAvantMenage) return;
    for (auto it = r.begin(); it != r.end();) {
        if (maintenant - it->second.ecrit_a >= kIntervalleRappelS && it->second.depuis == 0)
            it = r.erase(it);
        else
            ++it;
    }
}

// Whether the fault `cle` is written now; `suffixe` receives the count to
// append, if any.
bool AEcrire(const std::string& cle, std::string& suffixe) {
    Horloge& horloge = HorlogeCourante();
    const double maintenant = horloge.Monotone();
    // The sweep comes before the insert: a fresh entry has time 0 and count 0, so a later sweep
    // could erase it and leave `rep` dangling.
    MenageRepetitions(maintenant);
    auto [it, nouveau] = Repetitions().try_emplace(cle);
    Repetition& rep = it->second;
    // Written at 100 s, a fault seen again at 200 and 650 is only counted; at 700 the 600 s are
    // over and the line goes out with "3 fois", the two counted and this one. Monotonic time keeps
    // a change of the clock from stretching or ending the interval.
    if (!nouveau && maintenant - rep.ecrit_a < kIntervalleRappelS) {
        ++rep.depuis;
        return false;
    }
    // Reads `ecrit_le` and `depuis` before they are reset below, since the suffix tells of the
    // previous line. With nothing counted the line goes out bare.
    if (!nouveau && rep.depuis > 0) {
        int a, mo, j, h, mi, s;
        rep.ecrit_le.Elements(a, mo, j, h, mi, s);
        char texte[64];
        std::snprintf(texte, sizeof texte, " (%ld fois depuis %02d:%02d)", rep.depuis + 1, h, mi);
        suffixe = texte;
    }
    rep.ecrit_a = maintenant;
    rep.ecrit_le = horloge.Maintenant();
    rep.depuis = 0;
    return true;
}

// The first `n` UTF-8 characters of `texte`, "…" added when something was cut.
std::string Couper(std::string_view texte, size_t n) {
    // Only bytes that start a character are counted, and the cut falls on one, so no character is
    // split. With n = 2, "été" becomes "ét…", while "ét" comes back unchanged.
    size_t caracteres = 0;
    for (size_t i = 0; i < texte.size(); ++i) {
        if ((static_cast<unsigned char>(texte[i]) & 0xC0) == 0x80) continue;
        if (caracteres == n) return std::string(texte.substr(0, i)) + "…";
        ++caracteres;
    }
    return std::string(texte);
}

int NiveauSyslog(Priorite priorite) {
    switch (priorite) {
        case Priorite::Erreur:
            return 3;
        case Priorite::Avertissement:
            return 4;
        case Priorite::Notice:
            return 5;
        case Priorite::Info:
            break;
    }
    return 6;
}

std::string NomChampJournal(const std::string& nom) {
    std::string r;
    for (unsigned char c : nom) {
        if (r.size() == kLongueurMaxNomChamp) break;
        if (std::isalnum(c)) {
            r.push_back(static_cast<char>(std::toupper(c)));
        } else if (!r.empty()) {
            // Leading '_' marks fields the journal itself sets: never ours.
            r.push_back('_');
        }
    }
    while (!r.empty() && std::isdigit(static_cast<unsigned char>(r.front()))) r.erase(0, 1);
    return r;
}

#ifdef VESKO_AVEC_JOURNAL
// sd_journal_sendv from libsystemd, opened only once stderr is found to lead
// to the journal: no program links libsystemd, which brings half a dozen
// libraries (compression, cryptography) that a program started from a shell
// or by the bus would load for nothing. nullptr when libsystemd is missing:
// the lines then go to stderr, which the journal reads too.
using EnvoiJournal = decltype(&sd_journal_sendv);
EnvoiJournal EnvoyerAuJournal() {
    static const EnvoiJournal envoi = []() -> EnvoiJournal {
        void* libsystemd = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (libsystemd == nullptr) return nullptr;
        return reinterpret_cast<EnvoiJournal>(::dlsym(libsystemd, "sd_journal_sendv"));
    }();
    return envoi;
}

bool EcrireDansJournal(Priorite priorite, std::string_view message,
                       const ChampsSignalement& champs) {
    const std::vector<std::string> entree = EntreeJournal(priorite, message, champs);
    std::vector<iovec> morceaux;
    morceaux.reserve(entree.size());
    for (const std::string& e : entree) {
        morceaux.push_back({const_cast<char*>(e.data()), e.size()});
    }
    const EnvoiJournal envoi = EnvoyerAuJournal();
    return envoi != nullptr && envoi(morceaux.data(), static_cast<int>(morceaux.size())) >= 0;
}
#endif

}  // namespace

std::vector<std::string> EntreeJournal(Priorite priorite, std::string_view message,
                                       const ChampsSignalement& champs) {
    std::vector<std::string> r;
    r.push_back("MESSAGE=" + std::string(message));
    r.push_back("PRIORITY=" + std::to_string(NiveauSyslog(priorite)));
    r.push_back("SYSLOG_IDENTIFIER=vesko");
    for (const auto& [nom, valeur] : champs) {
        const std::string n = NomChampJournal(nom);
        if (n.empty() || n == "MESSAGE" || n == "PRIORITY" || n == "SYSLOG_IDENTIFIER") continue;
        r.push_back(n + "=" + valeur);
    }
    return r;
}

bool StderrVersJournal(const char* journal_stream, unsigned long long peripherique,
                       unsigned long long inode) {
    if (journal_stream == nullptr) return false;
    const std::string texte = journal_stream;
    const size_t deux_points = texte.find(':');
    if (deux_points == std::string::npos || deux_points == 0 || deux_points + 1 == texte.size())
        return false;
    // strtoull would take leading blanks and a sign, so everything but the colon must be a digit
    // first: "8:1234" can match, "8:-1" and " 8:1234" cannot.
    for (size_t i = 0; i < texte.size(); ++i) {
        if (i != deux_points && !std::isdigit(static_cast<unsigned char>(texte[i]))) return false;
    }
    return std::strtoull(texte.c_str(), nullptr, 10) == peripherique &&
           std::strtoull(texte.c_str() + deux_points + 1, nullptr, 10) == inode;
}

bool SignalementVersJournal() {
#ifdef VESKO_AVEC_JOURNAL
    // Settled once per process, so a later change of the variable or of the stderr descriptor goes
    // unnoticed. A closed stderr makes fstat fail and rules the journal out.
    static const bool journal = [] {
        struct stat s {};
        if (fstat(STDERR_FILENO, &s) != 0) return false;
        return StderrVersJournal(std::getenv("JOURNAL_STREAM"),
                                 static_cast<unsigned long long>(s.st_dev),
                                 static_cast<unsigned long long>(s.st_ino));
    }();
    return journal;
#else
    return false;
#endif
}

std::string TexteExterieur(std::string_view texte) {
    // 200 characters of at most 4 bytes take 800; the 4 bytes more let Couper see that a 201st
    // follows and add its mark.
    std::string propre(texte.substr(0, std::min(texte.size(), kLongueurMaxExterieur * 4 + 4)));
    for (char& c : propre) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = ' ';
    }
    std::string r = Couper(propre, kLongueurMaxExterieur);
    // Cut above on bytes, so that a huge text is never copied whole: still a cut.
    if (propre.size() < texte.size() && r.size() == propre.size()) r += "…";
    return r;
}

namespace {

// What a fault and an event have in common; `cle` is null for an event.
void Ecrire(Priorite priorite, const std::string_view* cle, std::string_view message,
            const ChampsSignalement& champs) {
    std::lock_guard<std::mutex> garde(verrou_sortie);
    std::string ligne = Couper(message, kLongueurMaxMessage);
    // The one place that decides which lines are folded: faults only.
    const bool panne = priorite == Priorite::Erreur || priorite == Priorite::Avertissement;
    if (cle != nullptr && panne) {
        std::string suffixe;
        if (!AEcrire(std::string(cle->substr(0, kLongueurMaxMessage * 4)), suffixe)) return;
        ligne += suffixe;
    }
    ChampsSignalement bornes = champs;
    for (auto& champ : bornes) champ.second = Couper(champ.second, kLongueurMaxExterieur);
    if (Sortie()) {
        Sortie()(priorite, ligne, bornes);
        return;
    }
#ifdef VESKO_AVEC_JOURNAL
    if (SignalementVersJournal() && EcrireDansJournal(priorite, ligne, bornes)) return;
#endif
    EcrireSurStderr(ligne);
}

}  // namespace

void SignalerPanne(Priorite priorite, std::string_view cle, std::string_view message,
                   const ChampsSignalement& champs) {
    Ecrire(priorite, &cle, message, champs);
}

void Signaler(Priorite priorite, std::string_view message, const ChampsSignalement& champs) {
    Ecrire(priorite, &message, message, champs);
}

void SignalerEvenement(Priorite priorite, std::string_view message,
                       const ChampsSignalement& champs) {
    Ecrire(priorite, nullptr, message, champs);
}

void IgnorerErreur(std::string_view etape, std::string_view raison) {
    std::string ligne(etape);
    ligne += " : échec ignoré (";
    ligne += raison.empty() ? std::string_view("raison inconnue") : raison;
    ligne += ")";
    Signaler(Priorite::Avertissement, ligne, {{"ETAPE", std::string(etape)}});
}

std::string TexteExceptionCourante() {
    try {
        // Rethrows to find the type; with no exception being handled this would end the process
        // through std::terminate.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "exception inconnue";
    }
}

bool EssayerEtape(std::string_view nom, const std::function<void()>& etape) {
    try {
        etape();
        return true;
    } catch (...) {
        IgnorerErreur(nom, TexteExceptionCourante());
        return false;
    }
}

void InstallerSortieSignalement(SortieSignalement sortie) {
    std::lock_guard<std::mutex> garde(verrou_sortie);
    Sortie() = std::move(sortie);
    // A fault held back under the former sink goes out at once to the new one.
    Repetitions().clear();
}

}  // namespace vesko
