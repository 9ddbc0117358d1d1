// Runs a test under a locale whose decimal separator is a comma. Machines often
// have only C and POSIX installed, so when no such locale is installed one is
// compiled from the system's locale sources into the build tree.
#pragma once

#include <gtest/gtest.h>
#include <langinfo.h>
#include <locale.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace vesko::test {

inline bool locale_a_virgule(const char* nom) {
    locale_t l = newlocale(LC_NUMERIC_MASK, nom, static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) return false;
    const bool virgule = std::string(nl_langinfo_l(RADIXCHAR, l)) == ",";
    freelocale(l);
    return virgule;
}

// Sets LC_ALL (and LOCPATH when needed) to a comma locale for its lifetime;
// `disponible()` is false when none could be found or made.
class LocaleVirgule {
  public:
    LocaleVirgule() {
        sauver("LC_ALL", lc_all_);
        sauver("LOCPATH", locpath_);
        for (const char* nom : {"fr_FR.UTF-8", "fr_FR.utf8", "de_DE.UTF-8", "fr_FR", "de_DE"}) {
            if (locale_a_virgule(nom)) {
                nom_ = nom;
                break;
            }
        }
        if (nom_.empty()) {
            const std::string dossier = repertoire_compile();
            if (!dossier.empty()) {
                setenv("LOCPATH", dossier.c_str(), 1);
                if (locale_a_virgule("fr_FR.UTF-8")) nom_ = "fr_FR.UTF-8";
            }
        }
        if (!nom_.empty()) setenv("LC_ALL", nom_.c_str(), 1);
    }
    ~LocaleVirgule() {
        restaurer("LC_ALL", lc_all_);
        restaurer("LOCPATH", locpath_);
    }
    bool disponible() const { return !nom_.empty(); }

  private:
    static void sauver(const char* var, std::optional<std::string>& o) {
        if (const char* v = getenv(var)) o = v;
    }
    static void restaurer(const char* var, const std::optional<std::string>& o) {
        if (o) {
            setenv(var, o->c_str(), 1);
        } else {
            unsetenv(var);
        }
    }
    // Compiled once per build tree and kept there, so that later test
    // processes reuse it; made aside and renamed so parallel runs never see
    // half of it.
    static std::string repertoire_compile() {
        static const std::string dossier = [] {
            const std::string final = std::string(VESKO_BINARY_DIR) + "/test-locales";
            if (std::filesystem::exists(final + "/fr_FR.UTF-8")) return final;
            std::string modele_s = final + ".XXXXXX";
            if (mkdtemp(modele_s.data()) == nullptr) return std::string();
            const std::string commande =
                "localedef -i fr_FR -f UTF-8 '" + modele_s + "/fr_FR.UTF-8' >/dev/null 2>&1";
            const bool fait = std::system(commande.c_str()) == 0;
            std::error_code ec;
            if (fait && std::filesystem::exists(final)) {
                std::filesystem::remove_all(modele_s, ec);
                return final;
            }
            if (fait) std::filesystem::rename(modele_s, final, ec);
            if (!fait || ec) {
                std::filesystem::remove_all(modele_s, ec);
                return std::filesystem::exists(final + "/fr_FR.UTF-8") ? final : std::string();
            }
            return final;
        }();
        return dossier;
    }

    std::string nom_;
    std::optional<std::string> lc_all_;
    std::optional<std::string> locpath_;
};

}  // namespace vesko::test
