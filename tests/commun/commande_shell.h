// A command line run by the shell to its end, as an administrator's script
// runs it: its exit status and what it printed, both outputs together when
// the command says `2>&1`.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <string>

namespace vesko::test {

struct Sortie {
    int statut = -1;    // exit status, or -1 if it did not exit normally
    std::string texte;  // standard output (and error, with 2>&1)
};

inline Sortie SortieDe(const std::string& commande) {
    Sortie s;
    FILE* f = popen(commande.c_str(), "r");
    if (f == nullptr) return s;
    char tampon[4096];
    size_t n;
    while ((n = fread(tampon, 1, sizeof tampon, f)) > 0) s.texte.append(tampon, n);
    const int etat = pclose(f);
    if (WIFEXITED(etat)) s.statut = WEXITSTATUS(etat);
    return s;
}

}  // namespace vesko::test
