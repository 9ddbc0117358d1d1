// vesko-banc-modem: a telephone line with two Class 1 fax modems on it, for
// tests and for developing the modem device without a telephone line.
//
// Each modem is a spandsp T.31 emulation behind a pseudo-terminal; a program
// opens the pseudo-terminal as if it were a serial port and speaks AT to it.
// The two modems' audio is wired back to back through a delay line. Modem A
// dials, modem B rings and answers (ATA, or S0 auto-answer). Instead of a
// modem, B can be a receiving fax terminal of our own (--recepteur FILE.tif),
// which answers every call and stores what it receives (each call's document
// replaces the last one's).
//
// Numbers dialled from A, by their last four digits:
//   ...0001  busy                   (BUSY after about 1 s)
//   ...0002  rings, nobody answers  (NO ANSWER after about 4 s)
//   ...0003  answered, then silence (the caller's fax protocol times out)
//   ...0009  no dial tone           (NO DIALTONE at once)
//   other    rings B
//
// Usage: vesko-banc-modem [--sortie FILE] [--recepteur FILE.tif] [--codage 1d|2d]
//                         [--ecm] [--bruit PCT] [--ftt-au-dessus DEBIT]
//                         [--raccroche-apres-ftt] [--retard-ms N]
// --codage limits what the receiving terminal offers to T.4 1-D only, or to
// 1-D and 2-D (the default), so that a sender can be made to use each.
// --ecm makes the receiving terminal offer error correction, and T.6 coding
// beside what --codage says. --bruit damages PCT % (a decimal number, 0 to
// 100) of the audio blocks that carry the sender's image data to the
// terminal: strong noise added to the 20 ms of signal, which garbles the
// bits without making the receiver lose the carrier. The blocks are chosen
// by a fixed pseudo-random sequence, so that every run damages the same ones.
// --ftt-au-dessus DEBIT makes the terminal fail every training faster than
// DEBIT bit/s: the whole TCF is damaged on the line as --bruit damages a
// block, so the terminal answers FTT as it would on a bad line; with
// --raccroche-apres-ftt it then hangs up (a far end that gives up on the
// first failed training), so that the caller's call fails in its training.
// Prints "A=<pty>" and "B=<pty>" (or "B=terminal") on standard output, and
// writes them to FILE when --sortie is given (written whole, then renamed
// into place, so that a reader never sees half of it). Runs in real time (one
// 20 ms audio block per 20 ms of wall time) until SIGTERM or SIGINT, or until
// its parent process ends. A call received by the terminal ends with the line
// "recu statut=<T.30 code> pages=<n> codage=<1d|2d|t6> ecm=<oui|non>
// blocs_abimes=<n> blocs_image=<m> ppr=<p> trames_redemandees=<f>" on
// standard output (blocks damaged by --bruit, out of the image blocks it
// could have damaged; the PPR the terminal sent, and the frames they asked
// for again, whoever the sender).
#include <fcntl.h>
#include <poll.h>
#include <spandsp.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kBloc = 160;  // 20 ms at 8000 samples/s
constexpr int kMsBloc = 20;

volatile std::sig_atomic_t g_arret = 0;
void SurSignal(int) { g_arret = 1; }

struct Extremite;

// Where the line stands between a DCS heard and the TCF: the rest of the
// DCS's carrier, the silence after it, then the training and the TCF.
enum class EtapeTcf { FinDcs, Silence, Porteuse };

// The call between A and B, as the exchange sees it.
enum class EtatAppel { Libre, Sonnerie, SansReponse, Occupe, Silence, Etabli };

struct Banc {
    Extremite* a = nullptr;
    Extremite* b = nullptr;
    EtatAppel etat = EtatAppel::Libre;
    long long debut_etat = 0;         // block number at which the state began
    long long bloc = 0;               // blocks since start
    fax_state_t* terminal = nullptr;  // B when it is our receiving terminal
    bool terminal_fini = false;
    // What the terminal is made of again for each call.
    std::string recepteur;
    int compressions = 0;
    bool ecm = false;
    int appels = 0;  // calls the terminal answered
    // --bruit: the share of image blocks to damage, and where the image phase stands.
    double bruit_pct = 0;
    bool phase_image = false;    // the terminal waits for image data (or is receiving it)
    bool page_suivante = false;  // the last command heard announces more image data
    uint32_t graine = 12345;
    long long blocs_image = 0;
    long long blocs_abimes = 0;
    // --ftt-au-dessus: the fastest training let through (0: any), whether
    // the TCF now on the line is to be damaged, and whether to hang up at FTT.
    int debit_max_tcf = 0;
    bool tcf_a_abimer = false;
    EtapeTcf etape_tcf = EtapeTcf::FinDcs;
    int blocs_apprentissage = 0;  // of the training before the TCF's zeros
    int blocs_porteuse = 0;       // since the training's carrier began
    bool raccroche_apres_ftt = false;
    // After an FTT handed to the terminal's transmitter: its carrier has
    // been heard (the preamble, then the frame), then the blocks of silence
    // since; the line drops once the far end has had the whole FTT.
    bool ftt_en_route = false;
    bool ftt_porteuse = false;
    int ftt_silences = 0;
    bool raccrocher = false;
    // What the terminal asked again: its PPR, and the frames they name, out
    // of the frames the sender's last PPS said the block holds.
    int bloc_ecm = -1;  // page and block counters of the last PPS
    int trames_bloc = 0;
    long long ppr = 0;
    long long trames_redemandees = 0;
};

struct Extremite {
    const char* nom = "";
    Banc* banc = nullptr;
    t31_state_t* t31 = nullptr;
    int maitre = -1;
    int esclave = -1;  // kept open so that the line does not drop between programs
    std::string chemin;
    bool cts = true;
    std::string a_ecrire;
    std::deque<std::vector<int16_t>> vers_autre;  // the delay line
};

int EcrireAt(at_state_t*, void* u, const uint8_t* buf, size_t len) {
    auto* e = static_cast<Extremite*>(u);
    e->a_ecrire.append(reinterpret_cast<const char*>(buf), len);
    return static_cast<int>(len);
}

std::string QuatreDerniers(const char* numero) {
    std::string chiffres;
    for (const char* p = numero; p != nullptr && *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') chiffres.push_back(*p);
    }
    return chiffres.size() >= 4 ? chiffres.substr(chiffres.size() - 4) : chiffres;
}

void Changer(Banc* b, EtatAppel e) {
    b->etat = e;
    b->debut_etat = b->bloc;
}

int ControleModem(t31_state_t*, void* u, int op, const char* num) {
    auto* e = static_cast<Extremite*>(u);
    Banc* banc = e->banc;
    switch (op) {
        case AT_MODEM_CONTROL_CALL: {
            if (e != banc->a || banc->etat != EtatAppel::Libre) {
                t31_call_event(e->t31, AT_CALL_EVENT_BUSY);
                return 0;
            }
            const std::string fin = QuatreDerniers(num);
            if (fin == "0009") {
                t31_call_event(e->t31, AT_CALL_EVENT_NO_DIALTONE);
            } else if (fin == "0001") {
                Changer(banc, EtatAppel::Occupe);
            } else if (fin == "0002") {
                Changer(banc, EtatAppel::SansReponse);
            } else if (fin == "0003") {
                Changer(banc, EtatAppel::Silence);
                t31_call_event(e->t31, AT_CALL_EVENT_CONNECTED);
            } else {
                Changer(banc, EtatAppel::Sonnerie);
            }
            return 0;
        }
        case AT_MODEM_CONTROL_ANSWER:
            if (e == banc->b && banc->etat == EtatAppel::Sonnerie) {
                t31_call_event(banc->b->t31, AT_CALL_EVENT_ANSWERED);
                t31_call_event(banc->a->t31, AT_CALL_EVENT_CONNECTED);
                Changer(banc, EtatAppel::Etabli);
            }
            return 0;
        case AT_MODEM_CONTROL_HANGUP:
        case AT_MODEM_CONTROL_ONHOOK:
            if (banc->etat == EtatAppel::Etabli) {
                // The line is free before the far end hears of it: its own
                // on-hook comes back here and must find nothing to do.
                Changer(banc, EtatAppel::Libre);
                Extremite* autre = e == banc->a ? banc->b : banc->a;
                if (autre != nullptr && autre->t31 != nullptr) {
                    t31_call_event(autre->t31, AT_CALL_EVENT_HANGUP);
                }
            } else if (banc->etat != EtatAppel::Libre && e == banc->a) {
                Changer(banc, EtatAppel::Libre);
            }
            return 0;
        case AT_MODEM_CONTROL_CTS:
            e->cts = num != nullptr;
            return 0;
        default:
            return 0;
    }
}

bool OuvrirPty(Extremite& e) {
    e.maitre = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (e.maitre < 0 || grantpt(e.maitre) != 0 || unlockpt(e.maitre) != 0) return false;
    const char* nom = ptsname(e.maitre);
    if (nom == nullptr) return false;
    e.chemin = nom;
    e.esclave = open(nom, O_RDWR | O_NOCTTY);
    if (e.esclave < 0) return false;
    termios t{};
    tcgetattr(e.esclave, &t);
    cfmakeraw(&t);
    tcsetattr(e.esclave, TCSANOW, &t);
    return true;
}

bool InitModem(Extremite& e, Banc* banc, const char* nom) {
    e.nom = nom;
    e.banc = banc;
    if (!OuvrirPty(e)) return false;
    e.t31 = t31_init(nullptr, EcrireAt, &e, ControleModem, &e, nullptr, nullptr);
    if (e.t31 == nullptr) return false;
    t31_set_transmit_on_idle(e.t31, 1);
    return true;
}

// Moves what the program wrote into the modem, while the modem accepts it.
void LireProgramme(Extremite& e) {
    if (e.t31 == nullptr) return;
    char buf[256];
    while (e.cts) {
        const ssize_t n = read(e.maitre, buf, sizeof buf);
        if (n <= 0) return;
        t31_at_rx(e.t31, buf, static_cast<int>(n));
    }
}

void EcrireProgramme(Extremite& e) {
    while (!e.a_ecrire.empty()) {
        const ssize_t n = write(e.maitre, e.a_ecrire.data(), e.a_ecrire.size());
        if (n <= 0) return;
        e.a_ecrire.erase(0, static_cast<size_t>(n));
    }
}

// The rate a DCS asks, from the second octet of its information field
// (bits 11 to 14 of the DCS, the lowest bit first), and how long the
// modem's training lasts before the TCF's zeros (long training for V.17).
struct DebitDemande {
    int debit = 0;
    int apprentissage_ms = 0;
};
DebitDemande DebitDcs(uint8_t octet) {
    switch ((octet >> 2) & 0x0F) {
        case 0x0:
            return {2400, 943};  // V.27ter
        case 0x2:
            return {4800, 708};  // V.27ter
        case 0x1:
            return {9600, 253};  // V.29
        case 0x3:
            return {7200, 253};  // V.29
        case 0x8:
            return {14400, 1393};  // V.17
        case 0xA:
            return {12000, 1393};  // V.17
        case 0x9:
            return {9600, 1393};  // V.17
        case 0xB:
            return {7200, 1393};  // V.17
        default:
            return {};
    }
}

// Follows the frames of our terminal to know when the sender's image data
// is on the line: from our CFR, PPR or CTR (and our MCF when more image
// comes) until the sender's next command. The image frames themselves (FCD,
// RCP) are part of the image phase.
void TrameTerminal(t30_state_t*, void* u, int reception, const uint8_t* trame, int len) {
    auto* banc = static_cast<Banc*>(u);
    if (len < 3) return;
    const int fcf = trame[2] & 0xFE;  // without the bit saying who sent the DIS
    if (reception) {
        if (fcf == T4_FCD || fcf == T4_RCP) return;
        banc->phase_image = false;
        if (fcf == (T30_DCS & 0xFE) && len >= 5 && banc->debit_max_tcf > 0) {
            const DebitDemande d = DebitDcs(trame[4]);
            banc->tcf_a_abimer = d.debit > banc->debit_max_tcf;
            banc->blocs_apprentissage = d.apprentissage_ms / kMsBloc;
            banc->etape_tcf = EtapeTcf::FinDcs;
        }
        if (fcf == (T30_MPS & 0xFE)) {
            banc->page_suivante = true;
        } else if (fcf == (T30_PPS & 0xFE) && len >= 4) {
            const int suite = trame[3] & 0xFE;
            banc->page_suivante = suite == T30_NULL || suite == (T30_MPS & 0xFE);
            // The PPS names its page and block, and ends with a count of
            // frames less one: the whole block's in the first PPS, only the
            // burst's after frames were sent again (so the largest is kept).
            if (len >= 7) {
                const int bloc = trame[4] << 8 | trame[5];
                if (bloc != banc->bloc_ecm) banc->trames_bloc = 0;
                banc->bloc_ecm = bloc;
                banc->trames_bloc = std::max(banc->trames_bloc, trame[6] + 1);
            }
        } else {
            banc->page_suivante = false;
        }
        return;
    }
    if (fcf == T30_CFR || fcf == T30_FTT) banc->tcf_a_abimer = false;
    if (fcf == T30_FTT && banc->raccroche_apres_ftt) {
        banc->ftt_en_route = true;
        banc->ftt_porteuse = false;
        banc->ftt_silences = 0;
    }
    if (fcf == T30_PPR) {
        // One bit per frame of the block, the first frame in the low bit of
        // the first octet; the bits past the block's last frame are set too.
        ++banc->ppr;
        for (int i = 0; i < banc->trames_bloc && 3 + i / 8 < len; ++i) {
            if ((trame[3 + i / 8] >> (i % 8)) & 1) ++banc->trames_redemandees;
        }
    }
    if (fcf == T30_CFR || fcf == T30_PPR || fcf == T30_CTR ||
        (fcf == T30_MCF && banc->page_suivante)) {
        banc->phase_image = true;
    }
}

uint32_t Suivant(uint32_t& graine) {
    graine = graine * 1103515245u + 12345u;
    return graine >> 8;
}

// --bruit: perhaps damages one block the sender's image data travels in.
// --ftt-au-dessus: damages the zeros of a TCF too fast to let through, and
// not its training, so that the terminal hears a training and judges it bad
// (a receiver that hears none answers nothing, and the caller tries again).
void Abimer(Banc& banc, std::vector<int16_t>& bloc) {
    int crete = 0;
    for (const int16_t e : bloc) crete = std::max(crete, std::abs(static_cast<int>(e)));
    const bool silence = crete < 500;  // between the carriers: nothing to damage
    bool tcf = false;
    if (banc.tcf_a_abimer) {
        if (banc.etape_tcf == EtapeTcf::FinDcs && silence) banc.etape_tcf = EtapeTcf::Silence;
        if (banc.etape_tcf == EtapeTcf::Silence && !silence) {
            banc.etape_tcf = EtapeTcf::Porteuse;
            banc.blocs_porteuse = 0;
        }
        if (banc.etape_tcf == EtapeTcf::Porteuse) {
            tcf = ++banc.blocs_porteuse > banc.blocs_apprentissage + 5;
        }
    }
    if (!tcf && (banc.bruit_pct <= 0 || !banc.phase_image)) return;
    if (silence) return;
    if (!tcf) {
        ++banc.blocs_image;
        if (static_cast<double>(Suivant(banc.graine) % 100000) >= banc.bruit_pct * 1000) return;
        ++banc.blocs_abimes;
    }
    for (int16_t& e : bloc) {
        const int bruit = static_cast<int>((Suivant(banc.graine) >> 8) & 0x7FFF) - 16384;
        e = static_cast<int16_t>(std::clamp(e + bruit / 4, -32767, 32767));
    }
}

void FinTerminal(t30_state_t* t, void* u, int code) {
    auto* banc = static_cast<Banc*>(u);
    t30_stats_t st;
    t30_get_transfer_statistics(t, &st);
    const char* codage = st.encoding == T4_COMPRESSION_ITU_T4_1D   ? "1d"
                         : st.encoding == T4_COMPRESSION_ITU_T4_2D ? "2d"
                         : st.encoding == T4_COMPRESSION_ITU_T6    ? "t6"
                                                                   : "?";
    std::printf(
        "recu statut=%d pages=%d codage=%s ecm=%s blocs_abimes=%lld blocs_image=%lld ppr=%lld "
        "trames_redemandees=%lld\n",
        code, st.pages_rx, codage, st.error_correcting_mode ? "oui" : "non", banc->blocs_abimes,
        banc->blocs_image, banc->ppr, banc->trames_redemandees);
    std::fflush(stdout);
    banc->terminal_fini = true;
}

// Our receiving terminal, made anew for each call (a T.30 session ends
// with its call), and what the rig follows of the call reset with it.
void NouveauTerminal(Banc& banc) {
    if (banc.terminal != nullptr) fax_free(banc.terminal);
    banc.terminal = fax_init(nullptr, 0);
    t30_state_t* t = fax_get_t30_state(banc.terminal);
    fax_set_transmit_on_idle(banc.terminal, 1);
    t30_set_tx_ident(t, "BANC RECEPTEUR");
    t30_set_supported_modems(t, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17);
    t30_set_supported_compressions(t,
                                   banc.compressions | (banc.ecm ? T30_SUPPORT_T6_COMPRESSION : 0));
    t30_set_ecm_capability(t, banc.ecm ? 1 : 0);
    t30_set_real_time_frame_handler(t, TrameTerminal, &banc);
    t30_set_supported_resolutions(t, T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION |
                                         T30_SUPPORT_SUPERFINE_RESOLUTION);
    t30_set_supported_image_sizes(t, T30_SUPPORT_215MM_WIDTH | T30_SUPPORT_255MM_WIDTH |
                                         T30_SUPPORT_303MM_WIDTH | T30_SUPPORT_UNLIMITED_LENGTH |
                                         T30_SUPPORT_A4_LENGTH | T30_SUPPORT_B4_LENGTH |
                                         T30_SUPPORT_US_LETTER_LENGTH);
    t30_set_rx_file(t, banc.recepteur.c_str(), -1);
    t30_set_phase_e_handler(t, FinTerminal, &banc);
    banc.phase_image = banc.page_suivante = banc.tcf_a_abimer = banc.raccrocher = false;
    banc.ftt_en_route = false;
    banc.blocs_image = banc.blocs_abimes = banc.ppr = banc.trames_redemandees = 0;
    banc.bloc_ecm = -1;
    banc.trames_bloc = 0;
}

// One 20 ms step of the line.
void Pas(Banc& banc, int retard_blocs) {
    int16_t a_emis[kBloc];
    int16_t b_emis[kBloc];
    int n = t31_tx(banc.a->t31, a_emis, kBloc);
    if (n < kBloc) std::memset(a_emis + n, 0, (kBloc - n) * sizeof(int16_t));
    if (banc.terminal != nullptr) {
        n = banc.etat == EtatAppel::Etabli ? fax_tx(banc.terminal, b_emis, kBloc) : 0;
    } else {
        n = t31_tx(banc.b->t31, b_emis, kBloc);
    }
    if (n < kBloc) std::memset(b_emis + n, 0, (kBloc - n) * sizeof(int16_t));

    const bool relie = banc.etat == EtatAppel::Etabli;
    if (banc.ftt_en_route && relie) {
        int crete = 0;
        for (const int16_t e : b_emis) crete = std::max(crete, std::abs(static_cast<int>(e)));
        if (crete >= 500) {
            banc.ftt_porteuse = true;
            banc.ftt_silences = 0;
        } else if (banc.ftt_porteuse && ++banc.ftt_silences > retard_blocs + 3) {
            banc.ftt_en_route = false;
            banc.raccrocher = true;
        }
    }
    if (!relie) {
        std::memset(b_emis, 0, sizeof b_emis);
        if (banc.terminal == nullptr) std::memset(a_emis, 0, sizeof a_emis);
    }
    banc.a->vers_autre.emplace_back(a_emis, a_emis + kBloc);
    banc.b->vers_autre.emplace_back(b_emis, b_emis + kBloc);
    if (static_cast<int>(banc.a->vers_autre.size()) > retard_blocs) {
        std::vector<int16_t> vers_b = std::move(banc.a->vers_autre.front());
        banc.a->vers_autre.pop_front();
        std::vector<int16_t> vers_a = std::move(banc.b->vers_autre.front());
        banc.b->vers_autre.pop_front();
        if (!relie) {
            std::fill(vers_a.begin(), vers_a.end(), 0);
            std::fill(vers_b.begin(), vers_b.end(), 0);
        }
        t31_rx(banc.a->t31, vers_a.data(), kBloc);
        if (banc.terminal != nullptr) {
            Abimer(banc, vers_b);
            if (relie) fax_rx(banc.terminal, vers_b.data(), kBloc);
        } else {
            t31_rx(banc.b->t31, vers_b.data(), kBloc);
        }
    }

    // The exchange: ringing, busy, no answer.
    const long long depuis = banc.bloc - banc.debut_etat;
    switch (banc.etat) {
        case EtatAppel::Occupe:
            if (depuis == 50) {
                t31_call_event(banc.a->t31, AT_CALL_EVENT_BUSY);
                Changer(&banc, EtatAppel::Libre);
            }
            break;
        case EtatAppel::SansReponse:
            if (depuis == 200) {
                t31_call_event(banc.a->t31, AT_CALL_EVENT_NO_ANSWER);
                Changer(&banc, EtatAppel::Libre);
            }
            break;
        case EtatAppel::Sonnerie:
            if (banc.terminal != nullptr) {
                if (depuis == 50) {
                    // Each call meets a terminal as new: the last call left
                    // its T.30 engine at its end (or halfway, when the
                    // caller hung up first).
                    if (banc.appels++ > 0) NouveauTerminal(banc);
                    t31_call_event(banc.a->t31, AT_CALL_EVENT_CONNECTED);
                    Changer(&banc, EtatAppel::Etabli);
                }
            } else if (depuis % 250 == 0) {
                if (depuis >= 250 * 8) {  // about 40 s of ringing
                    t31_call_event(banc.a->t31, AT_CALL_EVENT_NO_ANSWER);
                    Changer(&banc, EtatAppel::Libre);
                } else {
                    t31_call_event(banc.b->t31, AT_CALL_EVENT_ALERTING);
                }
            }
            break;
        default:
            break;
    }
    ++banc.bloc;
}

bool EcrireSortie(const std::string& chemin, const std::string& texte) {
    const std::string tmp = chemin + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) return false;
    const bool ok = std::fputs(texte.c_str(), f) >= 0;
    if (std::fclose(f) != 0 || !ok) return false;
    return std::rename(tmp.c_str(), chemin.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sortie;
    std::string recepteur;
    int retard_ms = 40;
    bool ecm = false;
    double bruit_pct = 0;
    int debit_max_tcf = 0;
    bool raccroche_apres_ftt = false;
    int compressions = T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sortie" && i + 1 < argc) {
            sortie = argv[++i];
        } else if (arg == "--recepteur" && i + 1 < argc) {
            recepteur = argv[++i];
        } else if (arg == "--codage" && i + 1 < argc && std::string(argv[i + 1]) == "1d") {
            compressions = T30_SUPPORT_T4_1D_COMPRESSION;
            ++i;
        } else if (arg == "--codage" && i + 1 < argc && std::string(argv[i + 1]) == "2d") {
            ++i;
        } else if (arg == "--ecm") {
            ecm = true;
        } else if (arg == "--bruit" && i + 1 < argc) {
            char* fin = nullptr;
            bruit_pct = std::strtod(argv[++i], &fin);
            if (fin == argv[i] || *fin != '\0' || bruit_pct < 0 || bruit_pct > 100) {
                std::fprintf(stderr, "vesko-banc-modem: --bruit takes a percentage, 0 to 100\n");
                return 2;
            }
        } else if (arg == "--ftt-au-dessus" && i + 1 < argc) {
            debit_max_tcf = std::atoi(argv[++i]);
            if (debit_max_tcf < 2400 || debit_max_tcf > 14400) {
                std::fprintf(stderr, "vesko-banc-modem: --ftt-au-dessus takes 2400 to 14400\n");
                return 2;
            }
        } else if (arg == "--raccroche-apres-ftt") {
            raccroche_apres_ftt = true;
        } else if (arg == "--retard-ms" && i + 1 < argc) {
            retard_ms = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: vesko-banc-modem [--sortie FICHIER] [--recepteur FICHIER.tif] "
                         "[--codage 1d|2d] [--ecm] [--bruit PCT] [--ftt-au-dessus DEBIT] "
                         "[--raccroche-apres-ftt] [--retard-ms N]\n");
            return 2;
        }
    }
    if (recepteur.empty() &&
        (compressions != (T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION) || ecm ||
         bruit_pct > 0 || debit_max_tcf > 0 || raccroche_apres_ftt)) {
        std::fprintf(stderr,
                     "vesko-banc-modem: --codage, --ecm, --bruit, --ftt-au-dessus and "
                     "--raccroche-apres-ftt only apply with --recepteur\n");
        return 2;
    }
    const int retard_blocs = retard_ms < 20 ? 1 : retard_ms / 20;

    prctl(PR_SET_PDEATHSIG, SIGTERM);
    std::signal(SIGTERM, SurSignal);
    std::signal(SIGINT, SurSignal);
    std::signal(SIGPIPE, SIG_IGN);

    Banc banc;
    Extremite a, b;
    banc.a = &a;
    banc.b = &b;
    if (!InitModem(a, &banc, "A")) {
        std::perror("vesko-banc-modem: modem A");
        return 1;
    }
    std::string texte = "A=" + a.chemin + "\n";
    if (recepteur.empty()) {
        if (!InitModem(b, &banc, "B")) {
            std::perror("vesko-banc-modem: modem B");
            return 1;
        }
        texte += "B=" + b.chemin + "\n";
    } else {
        b.banc = &banc;
        banc.recepteur = recepteur;
        banc.compressions = compressions;
        banc.ecm = ecm;
        banc.bruit_pct = bruit_pct;
        banc.debit_max_tcf = debit_max_tcf;
        banc.raccroche_apres_ftt = raccroche_apres_ftt;
        NouveauTerminal(banc);
        texte += "B=terminal\n";
    }
    std::fputs(texte.c_str(), stdout);
    std::fflush(stdout);
    if (!sortie.empty() && !EcrireSortie(sortie, texte)) {
        std::perror("vesko-banc-modem: --sortie");
        return 1;
    }

    using Horloge = std::chrono::steady_clock;
    const auto debut = Horloge::now();
    while (g_arret == 0) {
        const auto echeance = debut + std::chrono::milliseconds(20 * (banc.bloc + 1));
        // Until the next block is due, move bytes between the programs and the modems.
        for (;;) {
            Extremite* ext[2] = {&a, b.t31 != nullptr ? &b : nullptr};
            pollfd pf[2];
            int n = 0;
            for (Extremite* e : ext) {
                if (e == nullptr) continue;
                EcrireProgramme(*e);
                pf[n].fd = e->maitre;
                pf[n].events =
                    static_cast<short>((e->cts ? POLLIN : 0) | (e->a_ecrire.empty() ? 0 : POLLOUT));
                pf[n].revents = 0;
                ++n;
            }
            const auto reste =
                std::chrono::duration_cast<std::chrono::milliseconds>(echeance - Horloge::now());
            if (reste.count() <= 0 || g_arret != 0) break;
            const int r = poll(pf, static_cast<nfds_t>(n), static_cast<int>(reste.count()));
            if (r < 0 && errno != EINTR) break;
            for (Extremite* e : ext) {
                if (e != nullptr) LireProgramme(*e);
            }
        }
        Pas(banc, retard_blocs);
        if (banc.raccrocher) {
            banc.raccrocher = false;
            std::puts("raccroche apres FTT");
            std::fflush(stdout);
            banc.terminal_fini = true;
        }
        if (banc.terminal_fini) {
            banc.terminal_fini = false;
            if (banc.etat == EtatAppel::Etabli) {
                t31_call_event(a.t31, AT_CALL_EVENT_HANGUP);
                Changer(&banc, EtatAppel::Libre);
            }
        }
    }

    if (banc.terminal != nullptr) fax_free(banc.terminal);
    for (Extremite* e : {&a, &b}) {
        if (e->t31 != nullptr) t31_free(e->t31);
        if (e->esclave >= 0) close(e->esclave);
        if (e->maitre >= 0) close(e->maitre);
    }
    return 0;
}
