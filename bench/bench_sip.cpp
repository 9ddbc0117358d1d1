// The fax-over-IP device, measured.
//
// BM_LignePage/t38, /audio: one page (ITU chart 1) between two terminals of
// ours over UDP on 127.0.0.1, driven tick by tick (20 ms of line each) as
// fast as the CPU allows. Counters:
//   ligne_s     line time of the call, until the receiver's T.30 ends
//   plancher_s  the floor: the same T.30 engines wired straight to each
//               other (T.38 terminals handing IFPs over directly; audio
//               terminals exchanging samples), the same delay (delivered
//               within the tick), no UDPTL, RTP, jitter buffer or sockets
//   ratio       ligne_s / plancher_s (target: 1.03 at most)
// BM_InviteA200: INVITE to 200 OK against the rig's far end on loopback, in
//   ms (target < 20 ms).
// BM_CpuAppel/t38, /audio: one whole call in real time through AppelerSip
//   to the rig's far end; CPU time of this process (the far end runs in
//   another) in % of a core over the call (targets 1 % and 2 %).
// BM_Memoire: resident memory after 10 short answered calls and after 100
//   more (each: INVITE, 200 OK, media set up, BYE), in KiB.
#include <benchmark/benchmark.h>
#include <spandsp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "../tests/sip/banc_sip.h"
#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/sip/appel_sip.h"
#include "device/sip/media_fax.h"

namespace {

using namespace vesko;
using namespace vesko::sip;

constexpr int kTic = 160;

// Our two media over UDP; line ticks until the receiver is done.
long long TicsMedia(bool t38, const std::string& tiff, const std::string& recu) {
    PriseUdp pa, pb;
    std::string motif;
    pa.Ouvrir("127.0.0.1", 0, 0, motif);
    pb.Ouvrir("127.0.0.1", 0, 0, motif);
    const Extremite va = *Extremite::Depuis("127.0.0.1", pa.Port());
    const Extremite vb = *Extremite::Depuis("127.0.0.1", pb.Port());
    ParametresT30 a, b;
    a.fichier_emis = tiff;
    b.appelant = false;
    b.fichier_recu = recu;
    EtatT30 ea, eb;
    std::unique_ptr<MediaFax> ma, mb;
    if (t38) {
        ma = std::make_unique<MediaT38>(pa, vb, a, ParametresT38{}, ea, false);
        mb = std::make_unique<MediaT38>(pb, va, b, ParametresT38{}, eb, false);
    } else {
        ma = std::make_unique<MediaAudio>(pa, vb, LoiG711::Pcmu, 0, a, ea, false);
        mb = std::make_unique<MediaAudio>(pb, va, LoiG711::Pcmu, 0, b, eb, false);
    }
    uint8_t tampon[2048];
    long long tics = 0;
    while (!eb.fini && tics < 30000) {
        ma->Cadence();
        mb->Cadence();
        while (auto n = pa.Recevoir(vb, tampon)) ma->Datagramme({tampon, *n});
        while (auto n = pb.Recevoir(va, tampon)) mb->Datagramme({tampon, *n});
        ++tics;
    }
    return tics;
}

// The floor: the same engines wired straight together.
struct Direct {
    t38_terminal_state_t* autre = nullptr;
    uint16_t seq = 0;
};
int Remettre(t38_core_state_t*, void* u, const uint8_t* buf, int len, int) {
    auto* d = static_cast<Direct*>(u);
    if (d->autre != nullptr) {
        t38_core_rx_ifp_packet(t38_terminal_get_t38_core_state(d->autre), buf, len, d->seq++);
    }
    return 0;
}

long long TicsPlancher(bool t38, const std::string& tiff, const std::string& recu) {
    ParametresT30 a, b;
    a.fichier_emis = tiff;
    b.appelant = false;
    b.fichier_recu = recu;
    EtatT30 ea, eb;
    long long tics = 0;
    if (t38) {
        Direct da, db;
        t38_terminal_state_t* ta = t38_terminal_init(nullptr, 1, Remettre, &da);
        t38_terminal_state_t* tb = t38_terminal_init(nullptr, 0, Remettre, &db);
        da.autre = tb;
        db.autre = ta;
        for (auto* t : {ta, tb}) {
            t38_set_t38_version(t38_terminal_get_t38_core_state(t), 0);
            t38_set_data_rate_management_method(t38_terminal_get_t38_core_state(t), 2);
            t38_terminal_set_config(t, 0);
        }
        ConfigurerT30(t38_terminal_get_t30_state(ta), a, ea);
        ConfigurerT30(t38_terminal_get_t30_state(tb), b, eb);
        while (!eb.fini && tics < 30000) {
            t38_terminal_send_timeout(ta, kTic);
            t38_terminal_send_timeout(tb, kTic);
            ++tics;
        }
        t38_terminal_free(ta);
        t38_terminal_free(tb);
    } else {
        fax_state_t* fa = fax_init(nullptr, 1);
        fax_state_t* fb = fax_init(nullptr, 0);
        for (auto* f : {fa, fb}) fax_set_transmit_on_idle(f, 1);
        ConfigurerT30(fax_get_t30_state(fa), a, ea);
        ConfigurerT30(fax_get_t30_state(fb), b, eb);
        int16_t x[kTic], y[kTic];
        while (!eb.fini && tics < 30000) {
            int n = fax_tx(fa, x, kTic);
            if (n < kTic) std::memset(x + n, 0, (kTic - n) * 2);
            n = fax_tx(fb, y, kTic);
            if (n < kTic) std::memset(y + n, 0, (kTic - n) * 2);
            fax_rx(fb, x, kTic);
            fax_rx(fa, y, kTic);
            ++tics;
        }
        fax_free(fa);
        fax_free(fb);
    }
    return tics;
}

void BM_LignePage(benchmark::State& state) {
    const bool t38 = state.range(0) == 1;
    test::RepertoireTemporaire dir;
    test::EcrireTiff(dir.Sous("p.tif"),
                     {test::LirePagePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm")}, true);
    long long ligne = 0, plancher = 0;
    for (auto _ : state) {
        ligne = TicsMedia(t38, dir.Sous("p.tif"), dir.Sous("r1.tif"));
        plancher = TicsPlancher(t38, dir.Sous("p.tif"), dir.Sous("r2.tif"));
    }
    state.counters["ligne_s"] = ligne * 0.02;
    state.counters["plancher_s"] = plancher * 0.02;
    state.counters["ratio"] = plancher > 0 ? static_cast<double>(ligne) / plancher : 0;
}
BENCHMARK(BM_LignePage)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("t38")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

DemandeAppelSip Demande(const test::BancSip& banc, const std::string& numero,
                        const std::string& tiff, const std::string& options = "") {
    DemandeAppelSip d;
    std::string motif;
    LireOptionsSip("127.0.0.1:" + std::to_string(banc.Port()) + ";local=127.0.0.1" + options,
                   d.options, motif);
    d.numero = numero;
    d.t30.fichier_emis = tiff;
    return d;
}

// An answered call hung up at once: annule turns true 100 ms in.
ResultatAppelSip AppelCourt(const DemandeAppelSip& d) {
    const auto debut = std::chrono::steady_clock::now();
    return AppelerSip(d, [debut] {
        return std::chrono::steady_clock::now() - debut > std::chrono::milliseconds(100);
    });
}

void BM_InviteA200(benchmark::State& state) {
    test::RepertoireTemporaire dir;
    test::BancSip banc(dir.Chemin());
    test::EcrireTiff(dir.Sous("p.tif"), {test::PageDeTest(100)}, true);
    const DemandeAppelSip d = Demande(banc, "0145550003", dir.Sous("p.tif"));
    double total = 0, pire = 0;
    int n = 0;
    for (auto _ : state) {
        const ResultatAppelSip r = AppelCourt(d);
        total += static_cast<double>(r.ms_invite_200);
        pire = std::max(pire, static_cast<double>(r.ms_invite_200));
        ++n;
    }
    state.counters["invite_200_ms"] = n > 0 ? total / n : 0;
    state.counters["pire_ms"] = pire;
}
BENCHMARK(BM_InviteA200)->Iterations(20)->Unit(benchmark::kMillisecond);

double CpuS() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CpuAppel(benchmark::State& state) {
    const bool t38 = state.range(0) == 1;
    test::RepertoireTemporaire dir;
    test::BancSip banc(dir.Chemin());
    test::EcrireTiff(dir.Sous("p.tif"),
                     {test::LirePagePbm(std::string(VESKO_TEST_CHARTS) + "/itu1.pbm")}, true);
    const DemandeAppelSip d =
        Demande(banc, t38 ? "0145550100" : "0145550004", dir.Sous("p.tif"), t38 ? "" : ";t38=non");
    double cpu = 0, mur = 0;
    int erreur = -1;
    bool en_t38 = false;
    for (auto _ : state) {
        const double c0 = CpuS();
        const auto m0 = std::chrono::steady_clock::now();
        const ResultatAppelSip r = AppelerSip(d, [] { return false; });
        mur = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
        cpu = CpuS() - c0;
        erreur = r.fax_error;
        en_t38 = r.t38;
    }
    state.counters["appel_s"] = mur;
    state.counters["cpu_pct"] = mur > 0 ? 100.0 * cpu / mur : 0;
    state.counters["fax_error"] = erreur;
    state.counters["t38"] = en_t38 ? 1 : 0;
}
BENCHMARK(BM_CpuAppel)
    ->Arg(1)
    ->Arg(0)
    ->ArgName("t38")
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

long RssKio() {
    std::ifstream f("/proc/self/statm");
    long taille = 0, residente = 0;
    f >> taille >> residente;
    return residente * (sysconf(_SC_PAGESIZE) / 1024);
}

void BM_Memoire(benchmark::State& state) {
    test::RepertoireTemporaire dir;
    test::BancSip banc(dir.Chemin());
    test::EcrireTiff(dir.Sous("p.tif"), {test::PageDeTest(100)}, true);
    const DemandeAppelSip d = Demande(banc, "0145550003", dir.Sous("p.tif"));
    long apres10 = 0, apres110 = 0;
    for (auto _ : state) {
        for (int i = 0; i < 10; ++i) AppelCourt(d);
        apres10 = RssKio();
        for (int i = 0; i < 100; ++i) AppelCourt(d);
        apres110 = RssKio();
    }
    state.counters["rss_10_kio"] = apres10;
    state.counters["rss_110_kio"] = apres110;
    state.counters["par_appel_kio"] = (apres110 - apres10) / 100.0;
}
BENCHMARK(BM_Memoire)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
