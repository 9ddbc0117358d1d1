// The one failure type of the server: a run-time error carrying a number and a
// French description, as automation clients receive it. Engine errors keep the
// engine's number; the server's own use the numbers listed in erreur.cpp.
#pragma once

#include <stdexcept>
#include <string>

namespace vesko {

class ErreurVesko : public std::runtime_error {
  public:
    ErreurVesko(int numero, std::string description);

    int Numero() const noexcept { return numero_; }
    const std::string& Description() const noexcept { return description_; }

  private:
    int numero_;
    std::string description_;
};

// Numbers of the run-time errors the server raises itself (not the engine's).
inline constexpr int kErreurDepassement = 6;       // "Dépassement de capacité"
inline constexpr int kErreurArgumentInvalide = 5;  // "Argument ou appel de procédure incorrect"
inline constexpr int kErreurFichierIntrouvable = 53;

}  // namespace vesko
