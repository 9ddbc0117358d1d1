// A temporary folder of the client, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <string>

namespace vesko::client {

class DossierTemporaire {
  public:
    // Makes the folder in the system's temporary directory; raises
    // ErreurVesko 75 when it cannot.
    DossierTemporaire();
    // Removes it; a failure is reported (IgnorerErreur), never raised.
    ~DossierTemporaire();
    DossierTemporaire(const DossierTemporaire&) = delete;
    DossierTemporaire& operator=(const DossierTemporaire&) = delete;

    std::string Sous(const std::string& nom) const;
    const std::string& Chemin() const { return chemin_; }

  private:
    std::string chemin_;
};

}  // namespace vesko::client
