#include "device/chargement_sip.h"

#include <dlfcn.h>

#include <mutex>

#include "device/annexes.h"
#include "util/signalement.h"

namespace vesko {
namespace {

// The entry point, or nullptr with the reason said; looked up once, the
// module never unloaded (its threads and sofia's state live as long as the
// process).
EntreeModuleSip Entree() {
    static EntreeModuleSip entree = nullptr;
    static std::once_flag une_fois;
    std::call_once(une_fois, [] {
        const std::string chemin = ChercherAnnexe(kNomModuleSip, GenreAnnexe::Module);
        if (chemin.empty()) {
            SignalerPanne(Priorite::Erreur, "module sip",
                          std::string("port SIP impossible : le module ") + kNomModuleSip +
                              " est introuvable (à côté du programme, ni dans " +
                              DossierAnnexesInstallees() + ") : réinstaller Vesko");
            return;
        }
        void* poignee = ::dlopen(chemin.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (poignee == nullptr) {
            const char* pourquoi = ::dlerror();
            SignalerPanne(Priorite::Erreur, "module sip",
                          "port SIP impossible : chargement de " + chemin + " : " +
                              (pourquoi != nullptr ? pourquoi : "raison inconnue"));
            return;
        }
        entree = reinterpret_cast<EntreeModuleSip>(::dlsym(poignee, kEntreeModuleSip));
        if (entree == nullptr)
            SignalerPanne(Priorite::Erreur, "module sip",
                          "port SIP impossible : " + chemin + " n'a pas " + kEntreeModuleSip);
    });
    return entree;
}

}  // namespace

std::unique_ptr<Peripherique> ChargerPeripheriqueSip(const std::string& argument) {
    const EntreeModuleSip entree = Entree();
    if (entree == nullptr) return nullptr;
    return std::unique_ptr<Peripherique>(entree(argument.c_str()));
}

}  // namespace vesko
