#include "util/erreur.h"

#include <utility>

namespace vesko {

ErreurVesko::ErreurVesko(int numero, std::string description)
    : std::runtime_error(std::to_string(numero) + " : " + description),
      numero_(numero),
      description_(std::move(description)) {}

std::string TexteErreurExecution(int numero) {
    switch (numero) {
        case kErreurArgumentInvalide:
            return kTexteArgumentInvalide;
        case kErreurDepassement:
            return kTexteDepassement;
        case kErreurTypeIncompatible:
            return kTexteTypeIncompatible;
        case kErreurFichierIntrouvable:
            return kTexteFichierIntrouvable;
        case kErreurNulIncorrect:
            return kTexteNulIncorrect;
        case kErreurAccesChemin:
            return kTexteAccesChemin;
        case kErreurCheminIntrouvable:
            return kTexteCheminIntrouvable;
        default:
            return "Erreur " + std::to_string(numero);
    }
}

void LeverErreurExecution(int numero) { throw ErreurVesko(numero, TexteErreurExecution(numero)); }

}  // namespace vesko
