// A throwaway PostgreSQL server for tests and benchmarks: initdb into a
// temporary folder, the server listening only on a Unix socket in that folder
// (no TCP port), stopped and removed with the object. The server is a child
// process that dies with the test program, however that ends. Run as root, the
// server's commands run as the user `nobody` (PostgreSQL refuses root), and
// the folder belongs to that user; root still reaches the socket.
//
// Authentication is `trust`, which is safe here only because the socket sits
// in a folder no other user can enter.
//
// The binaries are looked for in $VESKO_PG_BIN, then in the newest
// /usr/lib/postgresql/<version>/bin, then on the PATH; Disponible() says
// whether they were found, so that a test can skip with a clear message.
#pragma once

#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesko::test {

class PostgresTemporaire {
  public:
    // The folder of initdb and postgres, empty when PostgreSQL is not installed.
    static std::string RepertoireBinaires() {
        namespace fs = std::filesystem;
        auto complet = [](const fs::path& d) {
            return fs::exists(d / "initdb") && fs::exists(d / "postgres");
        };
        if (const char* env = std::getenv("VESKO_PG_BIN"); env && *env)
            return complet(env) ? std::string(env) : std::string();
        std::error_code ec;
        std::string meilleur;
        int version = -1;
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            const std::string nom = e.path().filename().string();
            const int v = std::atoi(nom.c_str());
            if (v > version && complet(e.path() / "bin")) {
                version = v;
                meilleur = (e.path() / "bin").string();
            }
        }
        if (!meilleur.empty()) return meilleur;
        if (const char* path = std::getenv("PATH")) {
            std::stringstream ss(path);
            std::string d;
            while (std::getline(ss, d, ':'))
                if (!d.empty() && complet(d)) return d;
        }
        return {};
    }
    static bool Disponible() { return !RepertoireBinaires().empty(); }
    static std::string RaisonAbsence() {
        return "PostgreSQL n'est pas installé (initdb et postgres introuvables dans "
               "$VESKO_PG_BIN, /usr/lib/postgresql/*/bin ou le PATH) : scripts/install-deps "
               "installe le paquet postgresql.";
    }

    // Starts the server; raises std::runtime_error with the server's log when
    // it cannot.
    PostgresTemporaire() : binaires_(RepertoireBinaires()) {
        if (binaires_.empty()) throw std::runtime_error(RaisonAbsence());
        // Always under /tmp: the socket's path must stay short (about 100
        // bytes at most) and the server's user must be able to reach it.
        std::string modele = "/tmp/vesko-pg-XXXXXX";
        if (::mkdtemp(modele.data()) == nullptr)
            throw std::runtime_error("répertoire temporaire impossible");
        dossier_ = modele;
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("nobody");
            if (!pw) throw std::runtime_error("utilisateur nobody introuvable");
            uid_ = pw->pw_uid;
            gid_ = pw->pw_gid;
            if (::chown(dossier_.c_str(), uid_, gid_) != 0)
                throw std::runtime_error("chown du répertoire du serveur impossible");
        }
        ::chmod(dossier_.c_str(), 0700);
        Lancer({"initdb", "-D", Donnees(), "-U", "vesko", "-A", "trust", "-E", "UTF8", "--locale=C",
                "--no-sync", "--no-instructions"});
        Demarrer();
    }

    ~PostgresTemporaire() {
        Terminer(SIGQUIT);  // immediate shutdown: the data goes with the folder
        std::error_code ec;
        std::filesystem::remove_all(dossier_, ec);
    }

    PostgresTemporaire(const PostgresTemporaire&) = delete;
    PostgresTemporaire& operator=(const PostgresTemporaire&) = delete;

    // One server for the whole test program, started on first use and
    // stopped at its end; nullptr when PostgreSQL is not installed.
    static PostgresTemporaire* Partage() {
        static std::unique_ptr<PostgresTemporaire> serveur =
            Disponible() ? std::make_unique<PostgresTemporaire>() : nullptr;
        return serveur.get();
    }

    const std::string& Dossier() const { return dossier_; }

    // The libpq connection string of database `base` on this server.
    std::string Connexion(const std::string& base = "postgres") const {
        return "host=" + dossier_ + " port=" + std::to_string(kPort) + " user=vesko dbname=" + base;
    }

    // A new empty database; returns its name.
    std::string CreerBase() {
        static std::atomic<int> compteur{0};
        const std::string nom =
            "vesko_" + std::to_string(::getpid()) + "_" + std::to_string(++compteur);
        Executer("postgres", "CREATE DATABASE " + nom);
        return nom;
    }

    void SupprimerBase(const std::string& nom) {
        Executer("postgres", "DROP DATABASE IF EXISTS " + nom + " WITH (FORCE)");
    }

    // Runs SQL on `base` over a connection of its own; raises
    // std::runtime_error with the server's text. Returns the rows, the
    // values of a row separated by '|', the rows by ','.
    std::string Executer(const std::string& base, const std::string& sql) const {
        PGconn* c = PQconnectdb(Connexion(base).c_str());
        std::string erreur, lignes;
        if (PQstatus(c) != CONNECTION_OK) {
            erreur = PQerrorMessage(c);
        } else {
            PGresult* r = PQexec(c, sql.c_str());
            const ExecStatusType s = PQresultStatus(r);
            if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) erreur = PQresultErrorMessage(r);
            for (int i = 0; s == PGRES_TUPLES_OK && i < PQntuples(r); ++i) {
                if (i) lignes += ",";
                for (int j = 0; j < PQnfields(r); ++j)
                    lignes += (j ? "|" : "") + std::string(PQgetvalue(r, i, j));
            }
            PQclear(r);
        }
        PQfinish(c);
        if (!erreur.empty()) throw std::runtime_error(sql + " : " + erreur);
        return lignes;
    }

    // Restarts the server: every open connection is cut.
    void Redemarrer() {
        Arreter();
        Demarrer();
    }
    // As `pg_ctl restart -m immediate`: the server stops at once, without a
    // checkpoint nor flushing the commits it acknowledged without waiting
    // (the server runs with synchronous_commit=off), and recovers from its
    // write-ahead log at the next start, which this waits for.
    void RedemarrerImmediatement() {
        Terminer(SIGQUIT);
        Demarrer();
    }
    // Stops the server (fast shutdown: every connection is cut) until Demarrer.
    void Arreter() { Terminer(SIGINT); }

    // Starts the server and waits until it accepts connections. The server is
    // a child of this process that dies with it, so a test killed midway
    // leaves no server behind.
    void Demarrer() {
        serveur_ = Enfant(
            {"postgres", "-D", Donnees(), "-k", dossier_, "-h", "", "-p", std::to_string(kPort),
             "-c", "fsync=off", "-c", "full_page_writes=off", "-c", "synchronous_commit=off"},
            dossier_ + "/journal", true);
        const std::string connexion = Connexion();
        for (int essai = 0; essai < 600; ++essai) {
            if (PQping(connexion.c_str()) == PQPING_OK) return;
            int etat = 0;
            if (::waitpid(serveur_, &etat, WNOHANG) == serveur_) {
                serveur_ = -1;
                break;
            }
            ::usleep(100000);
        }
        std::ifstream journal(dossier_ + "/journal");
        std::stringstream texte;
        texte << "le serveur PostgreSQL ne démarre pas :\n" << journal.rdbuf();
        Terminer(SIGQUIT);
        throw std::runtime_error(texte.str());
    }

  private:
    static constexpr int kPort = 5432;  // only names the socket file

    std::string Donnees() const { return dossier_ + "/donnees"; }

    void Terminer(int signal) {
        if (serveur_ <= 0) return;
        ::kill(serveur_, signal);
        while (::waitpid(serveur_, nullptr, 0) < 0 && errno == EINTR) {
        }
        serveur_ = -1;
    }

    // Starts one of the server's programs as the server's user, its output
    // into `sortie`.
    pid_t Enfant(const std::vector<std::string>& arguments, const std::string& sortie,
                 bool mourir_avec_nous) const {
        const std::string programme = binaires_ + "/" + arguments[0];
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork");
        if (pid == 0) {
            if (::geteuid() == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)
                    ::_exit(126);
            }
            // After the change of user, which would clear it.
            if (mourir_avec_nous) ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
            if (::chdir(dossier_.c_str()) != 0) ::_exit(126);
            FILE* f = std::freopen(sortie.c_str(), "w", stdout);
            if (f) ::dup2(::fileno(stdout), 2);
            std::vector<char*> argv;
            for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
            argv[0] = const_cast<char*>(programme.c_str());
            argv.push_back(nullptr);
            ::execv(programme.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // Runs one of the server's programs and waits for it.
    void Lancer(const std::vector<std::string>& arguments) const {
        const std::string sortie = dossier_ + "/commande.log";
        const pid_t pid = Enfant(arguments, sortie, false);
        int etat = 0;
        while (::waitpid(pid, &etat, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(etat) || WEXITSTATUS(etat) != 0) {
            std::ifstream log(sortie);
            std::stringstream texte;
            texte << arguments[0] << " a échoué (état " << etat << ") :\n" << log.rdbuf();
            throw std::runtime_error(texte.str());
        }
    }

    std::string binaires_;
    std::string dossier_;
    pid_t serveur_ = -1;
    uid_t uid_ = ::geteuid();
    gid_t gid_ = ::getegid();
};

}  // namespace vesko::test
