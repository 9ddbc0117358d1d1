#include "util/erreur.h"

#include <utility>

namespace vesko {

ErreurVesko::ErreurVesko(int numero, std::string description)
    : std::runtime_error(std::to_string(numero) + " : " + description),
      numero_(numero),
      description_(std::move(description)) {}

}  // namespace vesko
