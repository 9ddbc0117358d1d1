#include "util/signalement.h"

#include <iostream>
#include <mutex>


namespace vesko {
namespace {

std::mutex verrou_sortie;

SortieSignalement& Sortie() {
    static SortieSignalement sortie;
    return sortie;
}

void EcrireSurStderr(std::string_view message) {
    std::cerr << "vesko: " << message << std::endl;
}

}  // namespace

void Signaler(Priorite priorite, std::string_view message, const ChampsSignalement& champs) {
    std::lock_guard<std::mutex> garde(verrou_sortie);
    if (Sortie()) {
        Sortie()(priorite, message, champs);
        return;
    }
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
