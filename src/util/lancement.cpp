#include "util/lancement.h"

#include <fcntl.h>
#include <glib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "util/boucle.h"
#include "util/signalement.h"

extern char** environ;

namespace vesko {
namespace {

// Whether someone else than the owner and root may write through `st`: the
// others, or a group that is not root's.
bool ModifiableParDAutres(const struct stat& st) {
    return (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
}

// A program under way: what its end runs, and its time limit.
struct Lance {
    pid_t pid = 0;
    unsigned minuterie = 0;
    bool delai_depasse = false;
    std::function<void(const FinProgramme&)> fin;
};

// A program still running: its path and when its time is up.
struct EnCoursDe {
    std::string chemin;
    std::chrono::steady_clock::time_point limite;
};

// The programs still running, by process group. Their time limit is kept by
// this process's event loop: a process that ends (the server quitting)
// keeps it itself on its way out, waiting for each one until its time is up
// and killing it then, rather than leave it running past it. Never
// destroyed, so that it is still there when the exit handler runs.
std::map<pid_t, EnCoursDe>& EnCours() {
    static auto* en_cours = new std::map<pid_t, EnCoursDe>;
    return *en_cours;
}

void TerminerEnCours() {
    for (const auto& [pid, programme] : EnCours()) {
        while (::waitpid(pid, nullptr, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < programme.limite)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (::kill(pid, 0) != 0 && errno == ESRCH) continue;  // ended and reaped
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        Signaler(Priorite::Avertissement,
                 "programme " + TexteExterieur(programme.chemin) +
                     " arrêté au bout de son délai, à la sortie du processus qui l'a lancé");
    }
    EnCours().clear();
}

std::vector<std::string> Environnement(
    const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view v(*e);
        bool remplacee = false;
        for (const auto& [nom, valeur] : variables)
            remplacee |=
                v.size() > nom.size() && v.substr(0, nom.size()) == nom && v[nom.size()] == '=';
        if (!remplacee) env.emplace_back(v);
    }
    for (const auto& [nom, valeur] : variables) env.push_back(nom + "=" + valeur);
    return env;
}

}  // namespace

std::string FinProgramme::Texte(int delai_s) const {
    if (delai_depasse) return "arrêté au bout de " + std::to_string(delai_s) + " s";
    if (signal != 0) return "tué par le signal " + std::to_string(signal);
    return "statut " + std::to_string(statut);
}

std::string RaisonRefusProgramme(const std::string& chemin) {
    if (chemin.empty() || chemin.front() != '/') return "le chemin n'est pas absolu";
    struct stat st {};
    if (::stat(chemin.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "ce n'est pas un fichier ordinaire";
    if ((st.st_mode & 0111) == 0 || ::access(chemin.c_str(), X_OK) != 0)
        return "ce n'est pas un exécutable";
    if (ModifiableParDAutres(st))
        return "il est modifiable par d'autres que son propriétaire et root";
    // A folder on its way that others may write could have it replaced,
    // unless it is sticky (only owners then remove their files).
    char reel[PATH_MAX];
    if (::realpath(chemin.c_str(), reel) == nullptr) return std::strerror(errno);
    std::string dossier = reel;
    while (dossier.size() > 1) {
        dossier.resize(dossier.rfind('/') == 0 ? 1 : dossier.rfind('/'));
        struct stat sd {};
        if (::stat(dossier.c_str(), &sd) != 0) return std::strerror(errno);
        if (ModifiableParDAutres(sd) && (sd.st_mode & S_ISVTX) == 0)
            return "son dossier " + dossier +
                   " est modifiable par d'autres que son propriétaire et root";
    }
    return {};
}

int DemarrerProgramme(const std::vector<std::string>& arguments, char* const* env, int troisieme,
                      bool groupe, pid_t& pid) {
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributs;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributs);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Nothing of ours (the database, the bus, the device) is handed over but
    // the descriptor asked for.
    if (troisieme >= 0) posix_spawn_file_actions_adddup2(&actions, troisieme, 3);
    posix_spawn_file_actions_addclosefrom_np(&actions, troisieme >= 0 ? 4 : 3);
    // Signals as a new program expects them, whatever this one blocks or
    // ignores.
    sigset_t vide, tous;
    sigemptyset(&vide);
    sigfillset(&tous);
    posix_spawnattr_setsigmask(&attributs, &vide);
    posix_spawnattr_setsigdefault(&attributs, &tous);
    short drapeaux = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (groupe) {
        posix_spawnattr_setpgroup(&attributs, 0);
        drapeaux |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attributs, drapeaux);
    const int e = posix_spawn(&pid, argv[0], &actions, &attributs, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributs);
    return e;
}

pid_t LancerProgramme(const std::string& chemin,
                      const std::vector<std::pair<std::string, std::string>>& variables,
                      int delai_ms, std::function<void(const FinProgramme&)> fin,
                      std::string& erreur) {
    std::vector<std::string> env_s = Environnement(variables);
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    // A group of its own, so that the time limit ends what it started too.
    pid_t pid = 0;
    const int e = DemarrerProgramme({chemin}, env.data(), -1, true, pid);
    if (e != 0) {
        erreur = std::strerror(e);
        return 0;
    }

    static const bool fin_inscrite = std::atexit(TerminerEnCours) == 0;
    if (!fin_inscrite)
        IgnorerErreur("programmes lancés", "leur arrêt à la sortie n'a pas pu être prévu");
    EnCours()[pid] = {chemin,
                      std::chrono::steady_clock::now() + std::chrono::milliseconds(delai_ms)};
    auto* lance = new Lance{pid, 0, false, std::move(fin)};
    lance->minuterie = ProgrammerApres(delai_ms, [lance] {
        lance->minuterie = 0;
        lance->delai_depasse = true;
        ::kill(-lance->pid, SIGKILL);
    });
    g_child_watch_add_full(
        G_PRIORITY_DEFAULT, pid,
        [](GPid, gint statut, gpointer donnees) {
            std::unique_ptr<Lance> l(static_cast<Lance*>(donnees));
            EnCours().erase(l->pid);
            AnnulerProgramme(l->minuterie);
            FinProgramme f;
            f.delai_depasse = l->delai_depasse;
            if (WIFEXITED(statut)) f.statut = WEXITSTATUS(statut);
            if (WIFSIGNALED(statut)) f.signal = WTERMSIG(statut);
            l->fin(f);
        },
        lance, nullptr);
    return pid;
}

}  // namespace vesko
