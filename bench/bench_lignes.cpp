// Several lines on one workstation, measured through the real server (a
// private bus starts it; jobs go into its queue as a client's would), each
// figure taken side by side in one run, several lines against one.
//
// BM_LignesSip/canaux:8, /canaux:1: $VESKO_BENCH_JOBS one-page jobs (default
//   40; ITU chart 1 as PCX) over one `sip:` port through kamailio and
//   rtpengine, with 8 channels or 1. Eight far ends (the rig's, one call at a
//   time each) stand behind the proxy, which routes a call by the last digit
//   of its number; the jobs go to eight numbers, 0 to 7 as last digit, so the
//   rule of one call per number at a time keeps each far end to one call.
//   Counters:
//     file_s     from the jobs' queueing to an empty queue (wall time)
//     cpu_pct    CPU of the server and of its lines (utime, stime, cutime,
//                cstime from /proc: the lines are its children, reaped by
//                it), from the queueing until every line's process has
//                ended, in % of one core over that time
//     identiques pages that every far end stored pixel for pixel as the
//                server's conversion made them, out of `pages`
//     journal    jobs recorded sent; erreurs: jobs recorded failed
//   BM_LignesSip/canaux:1 then reports ratio = its file_s over the 8
//   channels' (aim: 7 at least; CPU aim: under 3 %).
// BM_LignesModem/lignes:4, /lignes:1: $VESKO_BENCH_JOBS_MODEM jobs (default
//   8) of the same chart over 4 `modem:` lines or 1, each line the calling
//   modem of a rig of its own (two emulated modems on pseudo-terminals, our
//   receiving terminal on the other). file_s, journal, erreurs as above;
//   /lignes:1 reports the ratio (aim: 3.8 at least).
// BM_LignesInactif/lignes:8, /lignes:1: the server awake on an empty queue
//   with 8 ports configured (loopback) or 1, the default 10 s timer, left
//   alone $VESKO_BENCH_SECONDS (default 30): cpu_s (the same four fields:
//   a line's process that ran would count), cpu_sched_s (the server's own
//   threads in nanoseconds) and vmhwm_MiB (peak resident memory of the
//   server). Aim: the same.
//
// The sending runs tick every $VESKO_BENCH_TIMER_MS (default 1000 ms; the
// server's own default of 10 s would add up to one tick of wait to each run).
//
//   bench_lignes [--benchmark_filter=Sip|Modem|Inactif]
//
// Needs kamailio and rtpengine (scripts/install-deps) for BM_LignesSip.
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/sip/banc_passerelle.h"
#include "../tests/sip/banc_sip.h"
#include "client/etat_client.h"
#include "commun/bus_prive.h"
#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/image/conversion.h"
#include "device/image/pbm.h"
#include "device/image/pcx_writer.h"

namespace {

using namespace vesko;
using namespace vesko::test;
using Horloge = std::chrono::steady_clock;

int Entier(const char* variable, int defaut) {
    const char* s = std::getenv(variable);
    const int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : defaut;
}

// The tick of the sending runs, in ms.
int Tic() { return Entier("VESKO_BENCH_TIMER_MS", 1000); }

double Secondes(Horloge::time_point depuis) {
    return std::chrono::duration<double>(Horloge::now() - depuis).count();
}

// CPU time of a process and of its children it reaped: utime, stime,
// cutime, cstime (fields 14 to 17 of /proc/<pid>/stat).
double CpuAvecEnfants(pid_t pid) {
    const std::string stat = LireFichier("/proc/" + std::to_string(pid) + "/stat");
    const size_t p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(stat.substr(p + 2));
    std::string champ;
    for (int i = 3; i <= 13; ++i) in >> champ;
    unsigned long long u = 0, s = 0, cu = 0, cs = 0;
    in >> u >> s >> cu >> cs;
    return static_cast<double>(u + s + cu + cs) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same for the process alone, in nanoseconds: the run time of each of
// its threads as the scheduler counts it (clock ticks are too coarse for an
// idle server; threads that ended meanwhile are not counted).
double CpuPrecis(pid_t pid) {
    const std::string taches = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    std::error_code e;
    for (const auto& t : std::filesystem::directory_iterator(taches, e))
        total += std::strtod(LireFichier(t.path().string() + "/schedstat").c_str(), nullptr) / 1e9;
    return total;
}

double PicMemoireMio(pid_t pid) {
    const std::string status = LireFichier("/proc/" + std::to_string(pid) + "/status");
    const size_t p = status.find("VmHWM:");
    return p == std::string::npos ? -1 : std::strtod(status.c_str() + p + 6, nullptr) / 1024.0;
}

// How many of the server's lines beyond its own have a process now
// (Vesko.Etat.Lire, "Lignes", as the client reads it); -1 when the server
// does not answer.
int ProcessusDeLignes(GDBusConnection* c) {
    const std::vector<vesko::client::EtatServeur::Ligne> lignes =
        vesko::client::LireLignesServeur(c);
    if (lignes.empty()) return -1;
    int n = 0;
    for (size_t i = 1; i < lignes.size(); ++i) n += lignes[i].pid != 0;
    return n;
}

std::string Valeur(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string v;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
        v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
}

// A workstation's data folder: KEL.ini with PORT=1..n and these ports, the
// chart as PCX, and the server on a private bus once Demarrer is called.
class Poste {
  public:
    // `ports`: the values of 1=, 2=, ... in [Ports].
    explicit Poste(const std::vector<std::string>& ports) {
        std::filesystem::create_directories(repert_ + "systeme");
        std::ofstream kel(repert_ + "systeme/KEL.ini");
        kel << "[ZAZAZI]\nPORT=";
        for (size_t k = 1; k <= ports.size(); ++k) kel << (k > 1 ? "," : "") << k;
        kel << "\nUTIL=/AB/\nTENTATIVE=1\nENTETE=N\nPREFIXE=0\nIDENTITE=+33 1 45 55 00 00\n"
            << "[Ports]\n";
        for (size_t k = 1; k <= ports.size(); ++k) kel << k << "=" << ports[k - 1] << "\n";
        ImageBinaire charte;
        LirePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm", charte);
        charte.dpi_h = charte.dpi_v = 200;
        charte_ = EcrirePcx(charte, FormatPcx::kMono);
        vesko::EcrireFichier(repert_ + "charte.pcx", charte_);
    }
    ~Poste() {
        if (c_ != nullptr) {
            Appeler(c_, "Quit");
            AttendreDisparition(c_, "Vesko.Fonction");
            g_object_unref(c_);
        }
        if (db_ != nullptr) sqlite3_close(db_);
    }

    // Starts the server on the folder; `timer_ms` 0 keeps the default timer.
    bool Demarrer(int timer_ms) {
        std::map<std::string, std::string> env = {{"VESKO_SYSTEM_DIR", repert_ + "systeme"}};
        if (timer_ms > 0) {
            env["VESKO_TIMER_MS"] = std::to_string(timer_ms);
        } else {
            unsetenv("VESKO_TIMER_MS");
        }
        bus_ = std::make_unique<BusPrive>(env);
        if (bus_->Enregistrer().statut != 0) return false;
        bus_->Demarrer();
        c_ = bus_->NouveauClient();
        if (!Appeler(c_, "InitDonneeFax",
                     g_variant_new("(ss)", repert_.c_str(), (repert_ + "client.ini").c_str()))
                 .ok)
            return false;
        pid_ = PidDe(c_, "Vesko.Fonction");
        if (sqlite3_open_v2((repert_ + "FAX.MDB").c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) !=
            SQLITE_OK)
            return false;
        sqlite3_busy_timeout(db_, 10000);
        return pid_ > 0;
    }

    // Queues one job of the chart to each number, in one transaction.
    void Mettre(const std::vector<std::string>& numeros) {
        std::string sql = "BEGIN;";
        for (size_t j = 0; j < numeros.size(); ++j) {
            const std::string image = "job" + std::to_string(j) + ".pcx";
            vesko::EcrireFichier(repert_ + image, charte_);
            sql +=
                "INSERT INTO ListeFax(NumFax, DateHeureCreat, DateHeureEnv, Concepteur, "
                "FichierPCX, EnCours, IdTiers, Mailing) VALUES('" +
                numeros[j] + "', '2026-01-01 08:00:00', '2026-01-01 09:00:00', 'AB', '" + image +
                "', 'N', 'T', 0);";
        }
        sql += "COMMIT;";
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::fprintf(stderr, "mise en file : %s\n", err ? err : "?");
            sqlite3_free(err);
        }
    }

    // Waits for an empty queue (up to `delai`); whether it came.
    bool AttendreFileVide(std::chrono::seconds delai) {
        const auto fin = Horloge::now() + delai;
        while (Horloge::now() < fin) {
            if (Valeur(db_, "SELECT COUNT(*) FROM ListeFax") == "0") return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    // Waits (up to 20 s) until no line of the server has a process.
    bool AttendreLignesFinies() {
        const auto fin = Horloge::now() + std::chrono::seconds(20);
        while (Horloge::now() < fin) {
            if (ProcessusDeLignes(c_) == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    int Compter(const char* table) {
        return std::atoi(Valeur(db_, std::string("SELECT COUNT(*) FROM ") + table).c_str());
    }
    pid_t Pid() const { return pid_; }
    const std::string& Repert() const { return repert_; }

  private:
    RepertoireTemporaire tmp_;
    std::string repert_ = tmp_.Chemin() + "/";
    std::vector<uint8_t> charte_;
    std::unique_ptr<BusPrive> bus_;
    GDBusConnection* c_ = nullptr;
    pid_t pid_ = 0;
    sqlite3* db_ = nullptr;
};

// One run of jobs through a workstation: wall time to the empty queue, CPU
// of the server and its lines until they have all ended.
struct Mesure {
    double file_s = 0;
    double cpu_pct = 0;
    int journal = 0;
    int erreurs = 0;
};

bool Envoyer(Poste& poste, const std::vector<std::string>& numeros, std::chrono::seconds delai,
             Mesure& m, benchmark::State& state) {
    const double cpu0 = CpuAvecEnfants(poste.Pid());
    const auto debut = Horloge::now();
    poste.Mettre(numeros);
    if (!poste.AttendreFileVide(delai)) {
        state.SkipWithError("la file ne se vide pas");
        return false;
    }
    m.file_s = Secondes(debut);
    if (!poste.AttendreLignesFinies()) {
        state.SkipWithError("des lignes ne finissent pas");
        return false;
    }
    m.cpu_pct = 100.0 * (CpuAvecEnfants(poste.Pid()) - cpu0) / Secondes(debut);
    m.journal = poste.Compter("Journal");
    m.erreurs = poste.Compter("Erreur");
    return true;
}

void Publier(benchmark::State& state, const Mesure& m) {
    state.counters["file_s"] = m.file_s;
    state.counters["cpu_pct"] = m.cpu_pct;
    state.counters["journal"] = m.journal;
    state.counters["erreurs"] = m.erreurs;
}

// The wall times of the several-line runs, for the one-line run's ratio.
std::map<std::string, double>& Plusieurs() {
    static std::map<std::string, double> m;
    return m;
}

// ---- SIP: 8 channels against 1 ----

constexpr int kDistants = 8;

// The page the server sends of the chart: its own conversion of the PCX.
std::vector<Page> PageEnvoyee(const std::string& repert) {
    if (ConvertirImageEnFax(repert + "charte.pcx", repert + "modele.tif") != 0) return {};
    return LireTiff(repert + "modele.tif");
}

void BM_LignesSip(benchmark::State& state) {
    const int canaux = static_cast<int>(state.range(0));
    const int jobs = Entier("VESKO_BENCH_JOBS", 40);
    for (auto _ : state) {
        RepertoireTemporaire dossier;
        std::vector<std::unique_ptr<BancSip>> distants;
        OptionsPasserelle o;
        for (int d = 0; d < kDistants; ++d) {
            const std::string sous = dossier.Sous("distant" + std::to_string(d));
            std::filesystem::create_directories(sous);
            distants.push_back(std::make_unique<BancSip>(sous));
            o.distants.push_back(distants.back()->Port());
        }
        BancPasserelle passerelle(dossier.Chemin(), distants[0]->Port(), o);
        Poste poste({"sip:127.0.0.1:" + std::to_string(passerelle.PortProxy()) +
                     ";local=127.0.0.1;canaux=" + std::to_string(canaux)});
        if (!poste.Demarrer(Tic())) {
            state.SkipWithError("le serveur ne démarre pas");
            break;
        }
        // Eight fax machines, the last digit naming each one's far end.
        std::vector<std::string> numeros;
        for (int j = 0; j < jobs; ++j)
            numeros.push_back("14555100" + std::to_string(j % kDistants));
        Mesure m;
        if (!Envoyer(poste, numeros, std::chrono::seconds(60 + 60 * jobs), m, state)) {
            std::fprintf(stderr, "%s\n", passerelle.Journaux().c_str());
            break;
        }
        // Every page each far end stored, against the page sent.
        const std::vector<Page> envoyee = PageEnvoyee(poste.Repert());
        int pages = 0, identiques = 0;
        for (int d = 0; d < kDistants; ++d) {
            for (int n = 1; std::filesystem::exists(distants[d]->Recu(n)); ++n) {
                const std::vector<Page> recue = LireTiff(distants[d]->Recu(n));
                ++pages;
                identiques +=
                    recue.size() == 1 && !envoyee.empty() && recue[0].lignes == envoyee[0].lignes;
            }
        }
        Publier(state, m);
        state.counters["pages"] = pages;
        state.counters["identiques"] = identiques;
        if (canaux > 1) {
            Plusieurs()["sip"] = m.file_s;
        } else if (Plusieurs().count("sip") != 0) {
            state.counters["ratio"] = m.file_s / Plusieurs()["sip"];
        }
    }
}
BENCHMARK(BM_LignesSip)
    ->Arg(8)
    ->Arg(1)
    ->ArgName("canaux")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- modem: 4 lines against 1 ----

void BM_LignesModem(benchmark::State& state) {
    const int lignes = static_cast<int>(state.range(0));
    const int jobs = Entier("VESKO_BENCH_JOBS_MODEM", 8);
    for (auto _ : state) {
        RepertoireTemporaire dossier;
        std::vector<std::unique_ptr<BancModem>> bancs;
        std::vector<std::string> ports;
        for (int l = 0; l < lignes; ++l) {
            const std::string sous = dossier.Sous("banc" + std::to_string(l));
            std::filesystem::create_directories(sous);
            bancs.push_back(std::make_unique<BancModem>(sous, sous + "/recu.tif"));
            ports.push_back("modem:" + bancs.back()->A() + ";verrous=" + sous);
        }
        Poste poste(ports);
        if (!poste.Demarrer(Tic())) {
            state.SkipWithError("le serveur ne démarre pas");
            break;
        }
        // Distinct numbers that each rig's terminal answers.
        std::vector<std::string> numeros;
        for (int j = 0; j < jobs; ++j) numeros.push_back("14555" + std::to_string(1000 + j));
        Mesure m;
        if (!Envoyer(poste, numeros, std::chrono::seconds(60 + 90 * jobs), m, state)) break;
        Publier(state, m);
        if (lignes > 1) {
            Plusieurs()["modem"] = m.file_s;
        } else if (Plusieurs().count("modem") != 0) {
            state.counters["ratio"] = m.file_s / Plusieurs()["modem"];
        }
    }
}
BENCHMARK(BM_LignesModem)
    ->Arg(4)
    ->Arg(1)
    ->ArgName("lignes")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---- idle: 8 lines configured against 1 ----

void BM_LignesInactif(benchmark::State& state) {
    const int lignes = static_cast<int>(state.range(0));
    const int secondes = Entier("VESKO_BENCH_SECONDS", 30);
    for (auto _ : state) {
        RepertoireTemporaire dossier;
        std::vector<std::string> ports;
        for (int l = 0; l < lignes; ++l) {
            const std::string sous = dossier.Sous("recus" + std::to_string(l));
            std::filesystem::create_directories(sous);
            ports.push_back("loopback:" + sous);
        }
        Poste poste(ports);
        if (!poste.Demarrer(0)) {
            state.SkipWithError("le serveur ne démarre pas");
            break;
        }
        const double cpu0 = CpuAvecEnfants(poste.Pid());
        const double precis0 = CpuPrecis(poste.Pid());
        std::this_thread::sleep_for(std::chrono::seconds(secondes));
        state.counters["cpu_s"] = CpuAvecEnfants(poste.Pid()) - cpu0;
        state.counters["cpu_sched_s"] = CpuPrecis(poste.Pid()) - precis0;
        state.counters["vmhwm_MiB"] = PicMemoireMio(poste.Pid());
        state.counters["secondes"] = secondes;
    }
}
BENCHMARK(BM_LignesInactif)
    ->Arg(8)
    ->Arg(1)
    ->ArgName("lignes")
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
