// A directory of its own for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace vesko::test {

class RepertoireTemporaire {
  public:
    RepertoireTemporaire() {
        std::string modele =
            (std::filesystem::temp_directory_path() / "vesko-test-XXXXXX").string();
        if (mkdtemp(modele.data()) == nullptr)
            throw std::runtime_error("répertoire temporaire impossible");
        chemin_ = modele;
    }
    ~RepertoireTemporaire() {
        std::error_code ec;
        std::filesystem::remove_all(chemin_, ec);
    }
    RepertoireTemporaire(const RepertoireTemporaire&) = delete;
    RepertoireTemporaire& operator=(const RepertoireTemporaire&) = delete;

    const std::string& Chemin() const { return chemin_; }
    std::string Sous(const std::string& nom) const { return chemin_ + "/" + nom; }

  private:
    std::string chemin_;
};

}  // namespace vesko::test
