// The software fax line in fast mode, sending the eight ITU charts in one
// call: how much line time one second of CPU buys, how long each page holds
// the line with ECM/T.6 and with T.4 1-D, against the floor of the protocol
// (the coded bits at 14400 bit/s plus the control phases of the same call,
// measured in samples while our fast modem was silent), and the peak resident
// memory of a process that does nothing but the eight-page send.
//
//   bench_loopback                       the benchmarks
//   bench_loopback --memoire FAX DIR     one send of FAX, then prints ru_maxrss (KiB)

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "device/loopback/ligne_loopback.h"

namespace {

namespace fs = std::filesystem;
using vesko::loopback::AppelerLoopback;
using vesko::loopback::OptionsAppel;
using vesko::loopback::ResultatAppel;

double CpuThread() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// The eight charts as one TIFF Class F file, T.6, 204 x 196 dpi.
bool EcrireHuitPlanches(const std::string& chemin) {
    TIFF* t = TIFFOpen(chemin.c_str(), "w");
    if (t == nullptr) return false;
    for (int n = 1; n <= 8; ++n) {
        std::ifstream f(std::string(VESKO_TEST_CHARTS) + "/itu" + std::to_string(n) + ".pbm",
                        std::ios::binary);
        std::string magie;
        int largeur = 0, hauteur = 0;
        f >> magie >> largeur >> hauteur;
        f.get();
        std::vector<uint8_t> bits(static_cast<size_t>((largeur + 7) / 8) * hauteur);
        f.read(reinterpret_cast<char*>(bits.data()), bits.size());
        if (!f) return false;
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, largeur);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, hauteur);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, hauteur);
        TIFFSetField(t, TIFFTAG_PAGENUMBER, n - 1, 8);
        for (int y = 0; y < hauteur; ++y) {
            TIFFWriteScanline(t, bits.data() + static_cast<size_t>(y) * ((largeur + 7) / 8), y, 0);
        }
        TIFFWriteDirectory(t);
    }
    TIFFClose(t);
    return true;
}

struct Banc {
    vesko::test::RepertoireTemporaire temp;
    std::string racine;
    std::string fax;
    std::string recus;

    Banc() {
        racine = temp.Chemin();
        fax = racine + "/huit.tif";
        recus = racine + "/recus";
        fs::create_directories(recus);
        if (!EcrireHuitPlanches(fax)) std::abort();
    }
};

Banc& LeBanc() {
    static Banc b;
    return b;
}

// One eight-page call per iteration to the receiver that `numero` selects.
void Envoi(benchmark::State& state, const char* numero) {
    Banc& b = LeBanc();
    OptionsAppel o;
    o.fichier_fax = b.fax;
    o.repertoire = b.recus;
    o.numero = numero;
    double ligne = 0, cpu = 0, rapides = 0, octets = 0, pages = 0;
    ResultatAppel r;
    for (auto _ : state) {
        const double c0 = CpuThread();
        r = AppelerLoopback(o, [] { return false; });
        cpu += CpuThread() - c0;
        if (r.fax_error != 0 || r.pages_confirmees != 8) {
            state.SkipWithError("the eight-page call failed");
            return;
        }
        ligne += r.echantillons / 8000.0;
        rapides += r.echantillons_rapides / 8000.0;
        octets += static_cast<double>(r.octets_image);
        pages += r.pages_confirmees;
        std::error_code ec;
        fs::remove(r.fichier_recu, ec);
    }
    const double controle = ligne - rapides;  // V.21 exchanges, tones, turn-arounds
    const double plancher = octets * 8.0 / 14400.0 + controle;
    state.counters["ligne_s_par_cpu_s"] = ligne / cpu;
    state.counters["ligne_s_par_page"] = ligne / pages;
    state.counters["plancher_s_par_page"] = plancher / pages;
    state.counters["controle_s_par_page"] = controle / pages;
    state.counters["octets_par_page"] = octets / pages;
    state.counters["debit"] = r.debit;
    state.counters["ecm"] = r.ecm ? 1 : 0;
    state.counters["codage"] = r.codage;
    state.counters["pages"] = benchmark::Counter(pages, benchmark::Counter::kIsRate);
}

void BM_HuitPlanches_EcmT6(benchmark::State& state) { Envoi(state, "0123456789"); }
void BM_HuitPlanches_T4_2D(benchmark::State& state) { Envoi(state, "0100000006"); }
void BM_HuitPlanches_T4_1D(benchmark::State& state) { Envoi(state, "0100000005"); }
BENCHMARK(BM_HuitPlanches_EcmT6)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HuitPlanches_T4_2D)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HuitPlanches_T4_1D)->Unit(benchmark::kMillisecond);

long MaxRssKio() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// The peak resident memory of a fresh process whose only work is the
// eight-page send, so that nothing the benchmarks hold is counted.
void BM_MemoireCreteHuitPages(benchmark::State& state) {
    Banc& b = LeBanc();
    long crete = 0, base = 0;
    for (auto _ : state) {
        int tube[2];
        if (pipe(tube) != 0) std::abort();
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(tube[1], STDOUT_FILENO);
            execl("/proc/self/exe", "bench_loopback", "--memoire", b.fax.c_str(), b.recus.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        close(tube[1]);
        char texte[128] = {};
        const ssize_t n = read(tube[0], texte, sizeof texte - 1);
        close(tube[0]);
        int statut = 0;
        waitpid(pid, &statut, 0);
        if (n <= 0 || !WIFEXITED(statut) || WEXITSTATUS(statut) != 0 ||
            std::sscanf(texte, "%ld %ld", &base, &crete) != 2) {
            state.SkipWithError("the measuring process failed");
            return;
        }
    }
    state.counters["crete_MiB"] = crete / 1024.0;
    state.counters["avant_appel_MiB"] = base / 1024.0;
}
BENCHMARK(BM_MemoireCreteHuitPages)->Unit(benchmark::kMillisecond)->Iterations(3);

int Memoire(const char* fax, const char* recus) {
    const long base = MaxRssKio();
    OptionsAppel o;
    o.fichier_fax = fax;
    o.repertoire = recus;
    o.numero = "0123456789";
    const ResultatAppel r = AppelerLoopback(o, [] { return false; });
    std::error_code ec;
    fs::remove(r.fichier_recu, ec);
    if (r.fax_error != 0 || r.pages_confirmees != 8) return 1;
    std::printf("%ld %ld\n", base, MaxRssKio());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--memoire") == 0) return Memoire(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
