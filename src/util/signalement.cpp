#include "util/signalement.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <mutex>

#ifdef VESKO_AVEC_JOURNAL
#include <sys/uio.h>
#include <systemd/sd-journal.h>
#endif

namespace vesko {
namespace {

std::mutex verrou_sortie;

// The longest field name the journal accepts.
constexpr size_t kLongueurMaxNomChamp = 64;

SortieSignalement& Sortie() {
    static SortieSignalement sortie;
    return sortie;
}

void EcrireSurStderr(std::string_view message) { std::cerr << "vesko: " << message << std::endl; }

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
bool EcrireDansJournal(Priorite priorite, std::string_view message,
                       const ChampsSignalement& champs) {
    const std::vector<std::string> entree = EntreeJournal(priorite, message, champs);
    std::vector<iovec> morceaux;
    morceaux.reserve(entree.size());
    for (const std::string& e : entree) {
        morceaux.push_back({const_cast<char*>(e.data()), e.size()});
    }
    return sd_journal_sendv(morceaux.data(), static_cast<int>(morceaux.size())) >= 0;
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
    for (size_t i = 0; i < texte.size(); ++i) {
        if (i != deux_points && !std::isdigit(static_cast<unsigned char>(texte[i]))) return false;
    }
    return std::strtoull(texte.c_str(), nullptr, 10) == peripherique &&
           std::strtoull(texte.c_str() + deux_points + 1, nullptr, 10) == inode;
}

bool SignalementVersJournal() {
#ifdef VESKO_AVEC_JOURNAL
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

void Signaler(Priorite priorite, std::string_view message, const ChampsSignalement& champs) {
    std::lock_guard<std::mutex> garde(verrou_sortie);
    if (Sortie()) {
        Sortie()(priorite, message, champs);
        return;
    }
#ifdef VESKO_AVEC_JOURNAL
    if (SignalementVersJournal() && EcrireDansJournal(priorite, message, champs)) return;
#endif
    EcrireSurStderr(message);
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
}

}  // namespace vesko
