// Running a program an administrator names (the notification of an
// outcome), from the server's one thread, without ever blocking it: the
// program is started without a shell, runs in the background in a process
// group of its own, is killed with all it started once its time is up, and
// its end is reaped from the event loop (util/boucle.h). A process that ends
// (exit) waits on its way out for those still running, each until its time
// is up, and kills those still there then, said one line each: their time
// limit could not be kept otherwise.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vesko {

// Why the program `chemin` may not be run: a relative path, a file that is
// not there, not a regular file, not executable, or one that someone else
// than its owner and root may change (the file itself, or a folder on its
// way that is not sticky). Empty when it may.
std::string RaisonRefusProgramme(const std::string& chemin);

// Starts `arguments` (the first the program's path) without a shell: stdin
// on /dev/null, this process's stdout and stderr, `troisieme` (when >= 0) as
// descriptor 3, no other descriptor of ours, signals as a new program
// expects them, in a process group of its own when `groupe`, with the
// environment `env`. 0 with `pid` set, or posix_spawn's error number.
int DemarrerProgramme(const std::vector<std::string>& arguments, char* const* env, int troisieme,
                      bool groupe, pid_t& pid);

// How a program started by LancerProgramme ended.
struct FinProgramme {
    bool delai_depasse = false;  // killed, with its process group, at the time limit
    int statut = 0;              // its exit status, when it exited
    int signal = 0;              // the signal that ended it, when one did
    bool Reussi() const { return !delai_depasse && signal == 0 && statut == 0; }
    // "statut 3", "tué par le signal 9", "arrêté au bout de 30 s".
    std::string Texte(int delai_s) const;
};

// Starts `chemin` with itself as its only argument, stdin on /dev/null, the
// process's own stdout and stderr, no other descriptor of ours, and the
// environment of this process with `variables` set (replacing those of the
// same name). Once `delai_ms` have passed it is killed (SIGKILL to its
// process group). `fin` runs on the event loop once it ended and was
// reaped. Returns its process id, or 0 with `erreur` set when it could not
// be started (then `fin` never runs).
pid_t LancerProgramme(const std::string& chemin,
                      const std::vector<std::pair<std::string, std::string>>& variables,
                      int delai_ms, std::function<void(const FinProgramme&)> fin,
                      std::string& erreur);

}  // namespace vesko
