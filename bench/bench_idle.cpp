// What an awake server costs while nothing is queued: the real executable,
// started by a private bus, given a data directory with an empty queue and a
// port, then left alone with the default 10 s Timer1 for 60 s
// ($VESKO_BENCH_SECONDS to shorten). Reports its CPU time over that period
// (utime + stime from /proc/<pid>/stat) and its peak resident memory
// (VmHWM from /proc/<pid>/status). Aims: under 0.1 s and 12 MiB.
// cpu_sched_s is the same CPU time from the scheduler's nanosecond counts
// (threads that ended during the period are not counted there).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "commun/bus_prive.h"

namespace {

using vesko::test::BusPrive;
using vesko::test::LireFichier;

double TempsCpu(pid_t pid) {
    std::string stat = LireFichier("/proc/" + std::to_string(pid) + "/stat");
    auto p = stat.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(stat.substr(p + 2));
    std::string champ;
    unsigned long long utime = 0, stime = 0;
    // Fields 3..13, then utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) in >> champ;
    in >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The same in nanoseconds: the run time of every thread of the process, as
// the scheduler counts it (clock ticks are too coarse for an idle process).
double TempsCpuPrecis(pid_t pid) {
    const std::string taches = "/proc/" + std::to_string(pid) + "/task";
    GDir* dir = g_dir_open(taches.c_str(), 0, nullptr);
    if (dir == nullptr) return -1;
    double total = 0;
    while (const gchar* t = g_dir_read_name(dir)) {
        std::string s = LireFichier(taches + "/" + t + "/schedstat");
        total += std::strtod(s.c_str(), nullptr) / 1e9;
    }
    g_dir_close(dir);
    return total;
}

double PicMemoireMio(pid_t pid) {
    std::string status = LireFichier("/proc/" + std::to_string(pid) + "/status");
    auto p = status.find("VmHWM:");
    if (p == std::string::npos) return -1;
    return std::strtod(status.c_str() + p + 6, nullptr) / 1024.0;
}

int Secondes() {
    const char* s = std::getenv("VESKO_BENCH_SECONDS");
    int n = s != nullptr ? std::atoi(s) : 0;
    return n > 0 ? n : 60;
}

bool Appeler(GDBusConnection* c, const char* methode, GVariant* params) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(c, "Vesko.Fonction", "/Vesko/Fonction",
                                              "Vesko._Fonction", methode, params, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
    if (r == nullptr) {
        std::fprintf(stderr, "%s : %s\n", methode, err->message);
        g_error_free(err);
        return false;
    }
    g_variant_unref(r);
    return true;
}

void BM_ServeurEveilleInactif(benchmark::State& state) {
    vesko::test::RepertoireTemporaire tmp;
    g_mkdir_with_parents(tmp.Sous("systeme").c_str(), 0755);
    g_mkdir_with_parents(tmp.Sous("app").c_str(), 0755);
    vesko::test::EcrireFichier(tmp.Sous("systeme/KEL.ini"),
                               "[ZAZAZI]\nPORT=1\nUTIL=/AB/\nENTETE=N\nTENTATIVE=2\nPREFIXE=\n"
                               "[Ports]\n1=simulation\n");
    vesko::test::EcrireFichier(tmp.Sous("app/APP.INI"), "[Mailing]\nDemande=\n");
    // The default timer: no VESKO_TIMER_MS in the server's environment.
    unsetenv("VESKO_TIMER_MS");
    BusPrive bus({{"VESKO_SYSTEM_DIR", tmp.Sous("systeme")}, {"VESKO_IDLE_EXIT_MS", "600000"}});
    if (bus.Enregistrer().statut != 0) {
        state.SkipWithError("vesko --regserver a échoué");
        return;
    }
    bus.Demarrer();
    GDBusConnection* c = bus.NouveauClient();
    const int secondes = Secondes();

    for (auto _ : state) {
        if (!Appeler(
                c, "InitDonneeFax",
                g_variant_new("(ss)", tmp.Sous("app/").c_str(), tmp.Sous("app/APP.INI").c_str()))) {
            state.SkipWithError("InitDonneeFax a échoué");
            break;
        }
        pid_t pid = vesko::test::PidDe(c, "Vesko.Fonction");
        const double cpu_depart = TempsCpu(pid);
        const double precis_depart = TempsCpuPrecis(pid);
        std::this_thread::sleep_for(std::chrono::seconds(secondes));
        state.counters["cpu_s"] = TempsCpu(pid) - cpu_depart;
        state.counters["cpu_sched_s"] = TempsCpuPrecis(pid) - precis_depart;
        state.counters["cpu_demarrage_s"] = cpu_depart;
        state.counters["vmhwm_MiB"] = PicMemoireMio(pid);
        state.counters["secondes"] = secondes;
        Appeler(c, "Quit", nullptr);
        vesko::test::AttendreFinProcessus(pid);
    }
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
}
BENCHMARK(BM_ServeurEveilleInactif)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
