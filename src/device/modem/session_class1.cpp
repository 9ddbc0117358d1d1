#include "device/modem/session_class1.h"

#include <spandsp.h>
#include <spandsp/expose.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/modem/options_modem.h"
#include "device/t30/capacites.h"
#include "device/t30/compte_rendu.h"

namespace vesko::modem {

namespace {

// T.30 timers in spandsp count samples at 8000 per second, so 20 ms of wall clock is 160 samples.
constexpr int kEchantillonsParMs = 8;
constexpr int kDelaiCommande = 5000;        // an ordinary command
constexpr int kDelaiNumerotation = 120000;  // ATD: ringing and answer; T0 (60 s) ends it sooner
constexpr int kDelaiPorteuse = 60000;       // +FRH=3: the T.30 timers end it sooner
constexpr int kDelaiEcriture = 30000;       // flow control held off this long: the modem is stuck

// The modulations that carry the training check and the pages. They go out through EmettreDonnees
// and +FTM; V.21 frames take the +FTH path instead.
bool ModemRapide(int type) {
    return type == T30_MODEM_V27TER || type == T30_MODEM_V29 || type == T30_MODEM_V17;
}

void MessageT30(int, const char* texte) { std::fprintf(stderr, "vesko-modem: t30: %s", texte); }

// One request from T.30. gen rises with each one, so that a request identical to the one before is
// still seen as new.
struct Demande {
    int type = T30_MODEM_NONE;
    int debit = 0;
    int court = 0;  // the short training flag; for a pause, its length in ms
    bool hdlc = false;
    unsigned long gen = 0;
};

// The rate bits (11 to 14) of a DCS, in its second FIF octet, for each rung
// of the step-down, and the rung's place in spandsp's own fallback order
// (14400, 12000, 9600 V.17, 9600 V.29, 7200 V.17, 7200 V.29, 4800, 2400).
constexpr uint8_t kMasqueDebitDcs = 0x3C;
struct DepartPalier {
    uint8_t bits_dcs;
    int repli;
};
constexpr DepartPalier kDepartsPaliers[t30::kNombrePaliers] = {
    {0x20, 0}, {0x28, 1}, {0x24, 2}, {0x2C, 4}, {0x04, 3}, {0x0C, 5}, {0x08, 6}, {0x00, 7},
};
constexpr size_t kOctetDebitDcs = 4;  // address, control, FCF, FIF 1, then FIF 2

bool EstDcs(const std::vector<uint8_t>& trame) {
    return trame.size() > kOctetDebitDcs && (trame[2] & 0xFE) == T30_DCS;
}

// What the line last carried. Intervalle picks the silence to keep from it.
enum class Derniere { Rien, Reception, Emission, Pause };

// Where a burst of ECM frames stands: frames still coming from T.30, the
// closing flags, done.
enum class FinBloc { EnCours, Drapeaux, Fini };

class Session {
  public:
    // The modem, the options and the callback are held by reference and must outlive the session.
    Session(ModemClass1& modem, const OptionsSession& o, const std::function<bool()>& annule)
        : modem_(modem), o_(o), annule_(annule) {}

    ~Session() {
        // t30_ is still null when the modem was refused before T.30 started.
        if (t30_ != nullptr) t30_free(t30_);
    }

    // Failures before T.30 runs return with fax_error already set. From there on Conclure decides
    // it, after the hang-up, because losing the port while hanging up must not change an outcome
    // already recorded in code_.
    ResultatSession Executer() {
        if (!Preparer()) return r_;
        if (!DemarrerT30()) return r_;
        const long long debut = MaintenantMs();
        Boucle();
        // A cancellation leaves the loop with T.30 still running; Echec and SurFin have already
        // set fini_ in the other cases.
        if (!fini_) {
            t30_terminate(t30_);
            fini_ = true;
        }
        Raccrocher();
        r_.ms_appel = MaintenantMs() - debut;
        Conclure();
        return r_;
    }

  private:
    // --- the modem before the call ---

    bool Preparer() {
        modem_.Purger();
        Reponse rep;
        for (int essai = 0; essai < 3; ++essai) {
            rep = modem_.Commande("", 1500);
            if (rep.resultat == Resultat::Ok || rep.resultat == Resultat::Disparu) break;
        }
        if (rep.resultat == Resultat::Disparu) return Refus(kFaxPortHorsService);
        if (rep.resultat != Resultat::Ok) {
            // Deaf to AT: no command will hang it up; DTR may.
            modem_.CouperDtr();
            r_.fax_error = kFaxModemMuet;
            return false;
        }
        if (!o_.init.empty() && modem_.Commande(o_.init, 10000).resultat != Resultat::Ok) {
            return Refus(kFaxModemMuet);
        }
        if (modem_.Commande("E0V1", kDelaiCommande).resultat != Resultat::Ok ||
            modem_.Commande("+FCLASS=1", kDelaiCommande).resultat != Resultat::Ok) {
            return Refus(kFaxModemMuet);
        }
        rep = modem_.Commande("+FTM=?", kDelaiCommande);
        r_.modems_modem = rep.resultat == Resultat::Ok ? ModemsDeFtm(rep.lignes) : 0;
        // A modem that will not say offers what every fax modem has.
        if (r_.modems_modem == 0) r_.modems_modem = T30_SUPPORT_V27TER | T30_SUPPORT_V29;
        modems_ = o_.modems & r_.modems_modem;
        if (modems_ == 0) modems_ = T30_SUPPORT_V27TER;
        palier_ = t30::PalierPermis(o_.palier, modems_);
        return true;
    }

    bool Refus(CodeErreurFax code) {
        r_.fax_error = code;
        if (code != kFaxPortHorsService) Raccrocher();
        return false;
    }

    bool DemarrerT30() {
        t30_ = t30_init(nullptr, 1, SurRx, this, SurTx, this, SurHdlc, this);
        if (t30_ == nullptr) {
            r_.fax_error = kFaxMemoire;
            return false;
        }
        if (std::getenv("VESKO_TRACE_MODEM") != nullptr &&
            std::string(std::getenv("VESKO_TRACE_MODEM")) == "1") {
            logging_state_t* log = t30_get_logging_state(t30_);
            span_log_set_level(
                log, static_cast<int>(SPAN_LOG_SHOW_PROTOCOL) | static_cast<int>(SPAN_LOG_FLOW));
            span_log_set_message_handler(log, MessageT30);
        }
        const std::string identite = t30::IdentiteT30(o_.identite);
        t30_set_tx_ident(t30_, identite.c_str());
        t30_set_tx_page_header_overlays_image(t30_, 0);
        if (o_.entete) {
            const std::string nom = t30::NomEnteteT30(o_.nom_entete);
            t30_set_tx_page_header_info(t30_, nom.c_str());
        }
        t30_set_supported_modems(t30_, modems_);
        // T.6 has no way to resynchronise after a lost line: it goes only with ECM.
        t30_set_supported_compressions(t30_, T30_SUPPORT_T4_1D_COMPRESSION |
                                                 T30_SUPPORT_T4_2D_COMPRESSION |
                                                 (o_.ecm ? T30_SUPPORT_T6_COMPRESSION : 0));
        t30_set_ecm_capability(t30_, o_.ecm ? 1 : 0);
        t30_set_tx_file(t30_, o_.fichier_fax.c_str(), -1, -1);
        t30_set_phase_e_handler(t30_, SurFin, this);
        t30_set_phase_d_handler(t30_, SurPage, this);
        t30_restart(t30_);
        dernier_ms_ = MaintenantMs();
        return true;
    }

    // --- what the T.30 engine asks for ---

    static void SurRx(void* u, int type, int debit, int court, int hdlc) {
        auto* s = static_cast<Session*>(u);
        // Replaced whole, with the next generation number. Nothing is sent to the modem from
        // inside a callback, because T.30 may be in the middle of its own work.
        s->rx_ = Demande{type, debit, court, hdlc != 0, s->rx_.gen + 1};
        s->Tracer("t30 demande réception " + std::to_string(type) + "/" + std::to_string(debit));
    }

    static void SurTx(void* u, int type, int debit, int court, int hdlc) {
        auto* s = static_cast<Session*>(u);
        s->tx_ = Demande{type, debit, court, hdlc != 0, s->tx_.gen + 1};
        s->Tracer("t30 demande émission " + std::to_string(type) + "/" + std::to_string(debit) +
                  "/" + std::to_string(court));
    }

    // Frames are copied into the queue, as the buffer belongs to T.30. An empty vector is the end
    // mark, which a real frame cannot be mistaken for since len is then above 0.
    static void SurHdlc(void* u, const uint8_t* msg, int len) {
        auto* s = static_cast<Session*>(u);
        if (msg == nullptr || len <= 0) {
            s->trames_.emplace_back();  // the end of the frames of this turn
        } else {
            s->trames_.emplace_back(msg, msg + len);
        }
    }

    static void SurFin(t30_state_t*, void* u, int code) {
        auto* s = static_cast<Session*>(u);
        s->fini_ = true;
        s->r_.statut_t30 = code;
    }

    static int SurPage(t30_state_t* t, void* u, int) {
        auto* s = static_cast<Session*>(u);
        t30_stats_t st;
        t30_get_transfer_statistics(t, &st);
        // Phase D can be reported without a newly confirmed page; the image size is added only
        // when pages_tx has passed the count already seen.
        if (st.pages_tx > s->pages_vues_) {
            s->r_.octets_image += st.image_size;
            s->pages_vues_ = st.pages_tx;
        }
        return T30_ERR_OK;
    }

    void Tracer(const std::string& l) { modem_.Tracer(l); }

    // --- the call ---

    // The T.30 timers follow the wall clock.
    void Avancer() {
        const long long maintenant = MaintenantMs();
        const long long ms = maintenant - dernier_ms_;
        // Less than a millisecond has passed: keep the old mark, so that the time is counted by a
        // later call.
        if (ms <= 0) return;
        dernier_ms_ = maintenant;
        t30_timer_update(t30_, static_cast<int>(ms * kEchantillonsParMs));
    }

    bool Annule() {
        // Once true it stays true: the callback is not asked again, and the whole session sees the
        // same answer.
        if (!annulee_ && annule_()) annulee_ = true;
        return annulee_;
    }

    // True for a request not yet served that needs a command. NONE and DONE ask for nothing to be
    // sent, and CNG is left to the modem, which sounds it while dialling.
    bool TxEnAttente() const {
        return tx_.gen != tx_fait_ && tx_.type != T30_MODEM_NONE && tx_.type != T30_MODEM_DONE &&
               tx_.type != T30_MODEM_CNG;
    }

    // While waiting for a carrier: stop when T.30 wants to send or is over.
    bool AttenteReception() {
        // Timers first: one that expires here can end the call or queue a transmission, and the
        // test below sees it in the same pass.
        Avancer();
        if (Annule()) return false;
        return !fini_ && !TxEnAttente();
    }

    // While the modem is busy with what we asked: only cancellation stops it.
    bool AttenteSimple() {
        Avancer();
        return !Annule();
    }

    void Echec(CodeErreurFax code) {
        if (code_ == 0) code_ = code;
        if (code == kFaxPortHorsService) port_perdu_ = true;
        if (!fini_) t30_terminate(t30_);
        fini_ = true;
    }

    CodeErreurFax CodeDe(Resultat r) const {
        return r == Resultat::Disparu ? kFaxPortHorsService : kFaxEchecEmission;
    }

    void Boucle() {
        while (!fini_) {
            if (Annule()) return;
            if (TxEnAttente()) {
                // Marked as served before it runs. Reporting completion can make T.30 call SurTx
                // at once, and marking afterwards would swallow that new request.
                tx_fait_ = tx_.gen;
                if (!Emettre(tx_)) return;
                continue;
            }
            // What is left here needs no command (nothing, DONE or CNG), so it counts as served.
            tx_fait_ = tx_.gen;
            if (rx_.type == T30_MODEM_V21 && rx_.hdlc) {
                if (!Recevoir()) return;
                continue;
            }
            // Neither direction has work: let time pass until a T.30 timer asks for something.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Avancer();
        }
    }

    // A +FRH or ATD still waiting is cancelled; a frame that slipped in is kept.
    bool AbandonnerCommande() {
        if (modem_.Interrompre() == EtatCanal::Disparu) {
            Echec(kFaxPortHorsService);
            return false;
        }
        // The result must be read before another command goes out, or it would be taken for that
        // command's answer. CONNECT means the carrier came just before the abort, so its frame is
        // read. Otherwise true sends the loop back to the pending transmission.
        const Reponse rep = modem_.AttendreResultat(3000, [this] { return AttenteSimple(); });
        if (rep.resultat == Resultat::Disparu) {
            Echec(kFaxPortHorsService);
            return false;
        }
        if (rep.resultat == Resultat::Connect) return LireTrames();
        return true;
    }

    bool Recevoir() {
        Reponse rep;
        auto attente = [this] { return AttenteReception(); };
        if (!compose_) {
            // Set before dialling, so that a later reception uses +FRH=3 and the number is not
            // dialled twice.
            compose_ = true;
            const std::string cmd = std::string("D") + (o_.impulsions ? "P" : "T") + o_.numero;
            // T.30's first request to receive is what places the call. In Class 1 a CONNECT after
            // ATD means the modem already receives V.21 HDLC, hence the shared LireTrames below.
            rep = modem_.Commande(cmd, kDelaiNumerotation, attente);
            switch (rep.resultat) {
                case Resultat::Connect:
                    break;
                case Resultat::Busy:
                    Echec(kFaxOccupe);
                    return false;
                case Resultat::Interrompu:
                    return AbandonnerCommande();
                default:
                    Echec(CodeDe(rep.resultat));
                    return false;
            }
        } else {
            rep = modem_.Commande("+FRH=3", kDelaiPorteuse, attente);
            switch (rep.resultat) {
                case Resultat::Connect:
                    break;
                case Resultat::Interrompu:
                    return AbandonnerCommande();
                case Resultat::Disparu:
                    Echec(kFaxPortHorsService);
                    return false;
                default:
                    // No carrier yet, or another one: ask again until T.30 gives up.
                    derniere_ = Derniere::Reception;
                    // A short rest keeps a modem that answers at once from being flooded; Avancer
                    // lets the T.30 timers end the repetition.
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    Avancer();
                    return true;
            }
        }
        return LireTrames();
    }

    // After CONNECT of +FRH=3 (or ATD): one frame, handed to T.30. The next
    // +FRH=3 of the loop reads the frames that follow in the same carrier.
    bool LireTrames() {
        derniere_ = Derniere::Reception;
        const TrameRecue t = modem_.LireTrame(10000, [this] { return AttenteSimple(); });
        if (t.resultat == Resultat::Disparu) {
            Echec(kFaxPortHorsService);
            return false;
        }
        if ((t.resultat == Resultat::Ok || t.resultat == Resultat::Error) && t.octets.size() >= 5) {
            if (t.resultat == Resultat::Ok && !AjusterAuDis(t.octets)) return false;
            if (t.resultat == Resultat::Ok) NoterReponse(t.octets[2]);
            t30_hdlc_accept(t30_, t.octets.data(), static_cast<int>(t.octets.size()) - 2,
                            t.resultat == Resultat::Ok);
            if (t.resultat == Resultat::Ok && (t.octets[2] & 0xFE) == T30_DIS) PartirDuPalier();
        }
        return true;
    }

    // T.30 answers every DIS from the fastest rate of the best modem both
    // sides have, and has no setting for a lower start within that modem.
    // A call on a lower rung moves its fallback position there and writes
    // the rung's rate in the DCS it is about to send (the queued frame and
    // the one it repeats), so that the DCS, the training and the pages agree;
    // a fallback after a refused training then goes on from there.
    void PartirDuPalier() {
        const DepartPalier depart = kDepartsPaliers[palier_];
        const int modem = t30::Palier(palier_).modem;
        const int support = modem == T30_MODEM_V17   ? T30_SUPPORT_V17
                            : modem == T30_MODEM_V29 ? T30_SUPPORT_V29
                                                     : T30_SUPPORT_V27TER;
        if (t30_->current_fallback >= depart.repli ||
            (t30_->current_permitted_modems & support) == 0)
            return;
        t30_->current_fallback = depart.repli;
        const auto poser = [&depart](uint8_t& octet) {
            octet = static_cast<uint8_t>((octet & ~kMasqueDebitDcs) | depart.bits_dcs);
        };
        if (t30_->dcs_len > static_cast<int>(kOctetDebitDcs))
            poser(t30_->dcs_frame[kOctetDebitDcs]);
        for (std::vector<uint8_t>& trame : trames_)
            if (EstDcs(trame)) poser(trame[kOctetDebitDcs]);
        Tracer("départ au palier " + std::to_string(palier_) + " : " + t30::Palier(palier_).nom +
               " " + std::to_string(t30::Palier(palier_).debit));
    }

    // After a PPR, the frames of the next bursts are sent again, until the
    // far end confirms the block (MCF).
    void NoterReponse(uint8_t fcf) {
        const int f = fcf & 0xFE;  // without the bit saying who sent the DIS
        if (f == T30_PPR) reemission_ = true;
        if (f == T30_MCF) reemission_ = false;
        if (f == T30_FTT) apprentissage_refuse_ = true;
        if (f == T30_CFR) apprentissage_refuse_ = false;
    }

    // A DIS says which page length the far end takes (bits 19 and 20:
    // neither A4, 19 A4 and B4, 20 unlimited). Before T.30 reads it and starts on
    // the pages, the fax file is fitted to that length. false when the file
    // could not be rewritten (the call is then given up).
    bool AjusterAuDis(const std::vector<uint8_t>& trame) {
        // The CRC closes the frame: not part of the FIF.
        const std::optional<LongueurPage> dis =
            LongueurDuDis(std::span<const uint8_t>(trame.data(), trame.size() - 2));
        if (!dis) return true;
        const LongueurPage longueur = *dis;
        if (longueur_ajustee_ && *longueur_ajustee_ == longueur) return true;
        longueur_ajustee_ = longueur;
        if (const CodeErreurFax err = AjusterLongueurFax(o_.fichier_fax, longueur); err != kFaxOk) {
            Echec(err);
            return false;
        }
        return true;
    }

    // The gap T.30 wants before we speak: after the far end stopped, or
    // between two of our own carriers.
    bool Intervalle() {
        Reponse rep;
        // Class 1 counts silence in units of 10 ms: +FRS=7 waits for 70 ms of silence from the far
        // end, +FTS=8 keeps our side quiet for 80 ms. After a pause, or before anything was
        // exchanged, no gap is added.
        if (derniere_ == Derniere::Reception) {
            rep = modem_.Commande("+FRS=7", kDelaiCommande, [this] { return AttenteSimple(); });
        } else if (derniere_ == Derniere::Emission) {
            rep = modem_.Commande("+FTS=8", kDelaiCommande, [this] { return AttenteSimple(); });
        } else {
            return true;
        }
        if (rep.resultat == Resultat::Disparu) {
            Echec(kFaxPortHorsService);
            return false;
        }
        // An interruption here can only be a cancellation. Other answers, ERROR included, let the
        // transmission go ahead.
        return rep.resultat != Resultat::Interrompu;
    }

    bool Emettre(const Demande& d) {
        if (d.type == T30_MODEM_PAUSE) return Pause(d);
        if (d.type == T30_MODEM_V21 && d.hdlc) return EmettreTrames();
        if (ModemRapide(d.type)) return d.hdlc ? EmettreBloc(d) : EmettreDonnees(d);
        // CED and the rest belong to an answering terminal.
        t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
        return true;
    }

    bool Pause(const Demande& d) {
        const int ms = d.court;
        Tracer("pause " + std::to_string(ms) + " ms");
        // +FTS takes tens of milliseconds, rounded down: 75 ms gives +FTS=7. Below 10 ms the
        // command would be +FTS=0, so none is sent.
        if (ms >= 10) {
            const Reponse rep = modem_.Commande("+FTS=" + std::to_string(ms / 10), kDelaiCommande,
                                                [this] { return AttenteSimple(); });
            if (rep.resultat == Resultat::Disparu) {
                Echec(kFaxPortHorsService);
                return false;
            }
        }
        // The silence has been kept, so Intervalle adds no second one before the next carrier.
        derniere_ = Derniere::Pause;
        t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
        return true;
    }

    bool EmettreTrames() {
        if (!Intervalle()) return false;
        auto attente = [this] { return AttenteSimple(); };
        Reponse rep = modem_.Commande("+FTH=3", kDelaiCommande, attente);
        if (rep.resultat != Resultat::Connect) {
            Echec(CodeDe(rep.resultat));
            return false;
        }
        derniere_ = Derniere::Emission;
        bool final_envoye = false;
        // Bounds the whole turn, including the wait for T.30 to supply frames; past it the call
        // fails.
        const long long limite = MaintenantMs() + 10000;
        while (MaintenantMs() < limite) {
            if (trames_.empty()) {
                // The queue can run dry between frames while T.30 prepares the next. After the
                // final frame it means the turn is over.
                if (final_envoye || fini_) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                Avancer();
                continue;
            }
            // Taken out of the queue before use: the callbacks may append to it while this frame
            // is being sent.
            const std::vector<uint8_t> trame = std::move(trames_.front());
            trames_.pop_front();
            if (trame.empty()) {
                t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
                return true;
            }
            // Bit 0x10 of the control byte marks the last frame: 0x13 is final, 0x03 announces
            // more. After a final frame the modem drops the carrier and says OK; after another it
            // says CONNECT and waits for the next one.
            const bool final = trame.size() >= 2 && (trame[1] & 0x10) != 0;
            char texte[64];
            std::snprintf(texte, sizeof texte, "--> trame %zu octets, FCF %02x%s", trame.size(),
                          trame.size() >= 3 ? trame[2] : 0, final ? " (finale)" : "");
            Tracer(texte);
            EtatCanal e = modem_.EnvoyerDonnees(trame.data(), trame.size(), kDelaiEcriture);
            if (e == EtatCanal::Ok) e = modem_.FinirDonnees(kDelaiEcriture);
            if (e != EtatCanal::Ok) {
                Echec(e == EtatCanal::Disparu ? kFaxPortHorsService : kFaxEchecEmission);
                return false;
            }
            rep = modem_.AttendreResultat(kDelaiCommande, attente);
            if (rep.resultat != (final ? Resultat::Ok : Resultat::Connect)) {
                Echec(CodeDe(rep.resultat));
                return false;
            }
            final_envoye = final;
            // Reported per frame: T.30 supplies the next frame, or the end mark, in response.
            t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
        }
        Echec(kFaxEchecEmission);
        return false;
    }

    // Opens a high-speed carrier for `d` after the gap T.30 wants: false,
    // with the failure recorded, when the modem does not answer CONNECT.
    bool OuvrirPorteuseEmission(const Demande& d) {
        const int code = CodeModulation(d.type, d.debit, d.court != 0);
        if (code == 0) {
            Echec(kFaxEchecEmission);
            return false;
        }
        if (!Intervalle()) return false;
        auto attente = [this] { return AttenteSimple(); };
        Reponse rep = modem_.Commande("+FTM=" + std::to_string(code), kDelaiCommande, attente);
        if (rep.resultat != Resultat::Connect) {
            Echec(CodeDe(rep.resultat));
            return false;
        }
        derniere_ = Derniere::Emission;
        return true;
    }

    // The `total` octets written on the carrier opened for `d` are on their
    // way: waits for the modem's OK and tells T.30 the step is complete.
    bool AttendreFinPorteuse(const Demande& d, long long total) {
        // The modem still holds what flow control let through; it says OK
        // once the last bit is on the line.
        const int delai =
            15000 + static_cast<int>(total * 8 * 1000 / (d.debit > 0 ? d.debit : 2400));
        const Reponse rep = modem_.AttendreResultat(delai, [this] {
            Avancer();
            return true;  // the modem is sending: even a cancellation waits for it
        });
        if (rep.resultat != Resultat::Ok) {
            Echec(CodeDe(rep.resultat));
            return false;
        }
        if (Annule()) return false;
        t30_front_end_status(t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
        return true;
    }

    bool EmettreDonnees(const Demande& d) {
        if (!OuvrirPorteuseEmission(d)) return false;
        uint8_t bloc[256];
        long long total = 0;
        for (;;) {
            const int n = t30_non_ecm_get_chunk(t30_, bloc, sizeof bloc);
            if (n > 0) {
                const EtatCanal e =
                    modem_.EnvoyerDonnees(bloc, static_cast<size_t>(n), kDelaiEcriture);
                if (e != EtatCanal::Ok) {
                    Echec(e == EtatCanal::Disparu ? kFaxPortHorsService : kFaxEchecEmission);
                    return false;
                }
                total += n;
            }
            if (n < static_cast<int>(sizeof bloc)) break;
            if (Annule()) break;
        }
        if (modem_.FinirDonnees(kDelaiEcriture) != EtatCanal::Ok) {
            Echec(kFaxPortHorsService);
            return false;
        }
        Tracer("--> " + std::to_string(total) + " octets de données");
        return AttendreFinPorteuse(d, total);
    }

    // One burst of ECM frames at high speed. The modem frames nothing on
    // these carriers, so the HDLC transmitter frames them here and they go as
    // plain data. It gives each octet most significant bit first; the modem
    // sends the least significant first: every octet is reversed. The modem
    // fills a gap in the data with zeros, which would break the frame on the
    // line, so the data is written without a pause, flow control alone
    // holding it back.
    bool EmettreBloc(const Demande& d) {
        if (!OuvrirPorteuseEmission(d)) return false;
        hdlc_ = hdlc_tx_init(nullptr, 0, 1, 0, SurFinTrame, this);
        if (hdlc_ == nullptr) {
            Echec(kFaxMemoire);
            return false;
        }
        fin_bloc_ = FinBloc::EnCours;
        trames_bloc_ = 0;
        reemises_bloc_ = 0;
        // Flags before the first frame, about 100 ms, for the receiver to find the framing.
        hdlc_tx_flags(hdlc_, d.debit / 80);
        uint8_t bloc[256];
        long long total = 0;
        EtatCanal e = EtatCanal::Ok;
        for (;;) {
            const int n = hdlc_tx_get(hdlc_, bloc, sizeof bloc);
            for (int i = 0; i < n; ++i) bloc[i] = bit_reverse8(bloc[i]);
            if (n > 0) {
                e = modem_.EnvoyerDonnees(bloc, static_cast<size_t>(n), kDelaiEcriture);
                if (e != EtatCanal::Ok) break;
                total += n;
            }
            if (n < static_cast<int>(sizeof bloc)) break;
            if (Annule()) break;
        }
        hdlc_tx_free(hdlc_);
        hdlc_ = nullptr;
        if (e != EtatCanal::Ok) {
            Echec(e == EtatCanal::Disparu ? kFaxPortHorsService : kFaxEchecEmission);
            return false;
        }
        if (modem_.FinirDonnees(kDelaiEcriture) != EtatCanal::Ok) {
            Echec(kFaxPortHorsService);
            return false;
        }
        r_.trames_reemises += reemises_bloc_;
        Tracer("--> bloc ECM: " + std::to_string(trames_bloc_) + " trames dont " +
               std::to_string(reemises_bloc_) + " réémises, " + std::to_string(total) + " octets");
        return AttendreFinPorteuse(d, total);
    }

    // The HDLC transmitter has finished a frame (or the opening flags): the
    // next one from T.30, which hands it over as soon as it hears the last one
    // is on its way. After the last, a few flags close the burst.
    static void SurFinTrame(void* u) {
        auto* s = static_cast<Session*>(u);
        switch (s->fin_bloc_) {
            case FinBloc::EnCours:
                break;
            case FinBloc::Drapeaux:
                s->fin_bloc_ = FinBloc::Fini;
                hdlc_tx_frame(s->hdlc_, nullptr, 0);
                return;
            case FinBloc::Fini:
                return;
        }
        if (s->trames_.empty() || s->trames_.front().empty()) {
            if (!s->trames_.empty()) s->trames_.pop_front();
            s->fin_bloc_ = FinBloc::Drapeaux;
            hdlc_tx_flags(s->hdlc_, 8);
            return;
        }
        const std::vector<uint8_t> trame = std::move(s->trames_.front());
        s->trames_.pop_front();
        hdlc_tx_frame(s->hdlc_, trame.data(), trame.size());
        if (trame.size() >= 3 && trame[2] == T4_FCD) {
            ++s->trames_bloc_;
            if (s->reemission_) ++s->reemises_bloc_;
        }
        t30_front_end_status(s->t30_, T30_FRONT_END_SEND_STEP_COMPLETE);
    }

    void Raccrocher() {
        if (port_perdu_) return;
        // Cancellation is ignored here: a cancelled call must be hung up too.
        auto attente = [] { return true; };
        Reponse rep = modem_.Commande("H0", kDelaiCommande, attente);
        if (rep.resultat == Resultat::Ok) return;
        if (rep.resultat == Resultat::Disparu) {
            port_perdu_ = true;
            return;
        }
        // Still in a data phase, or deaf: end the data, cancel, try again.
        modem_.FinirDonnees(1000);
        modem_.Interrompre();
        modem_.AttendreResultat(2000, attente);
        modem_.Purger();
        rep = modem_.Commande("H0", kDelaiCommande, attente);
        if (rep.resultat != Resultat::Ok && rep.resultat != Resultat::Disparu) {
            Tracer("le modem ne raccroche pas: DTR coupé");
            modem_.CouperDtr();
        }
    }

    void Conclure() {
        // A far end that hangs up after refusing our training (FTT) ends the
        // call in its training, though T.30 sees only a line lost: said as a
        // bad answer to the training, the next attempt steps down instead of
        // asking the same rate again.
        if (r_.statut_t30 == T30_ERR_CALLDROPPED && apprentissage_refuse_) {
            Tracer("appel coupé après un FTT: échec de l'apprentissage");
            r_.statut_t30 = T30_ERR_TX_BADDCS;
        }
        r_.compte_rendu = t30::CompteRenduT30(t30_);
        t30::PoserStatutT30(r_.compte_rendu, r_.statut_t30);
        r_.compte_rendu.mode.palier = palier_;
        r_.compte_rendu.mode.ecm = o_.ecm;
        r_.compte_rendu.debit_demande = t30::Palier(palier_).debit;
        r_.compte_rendu.trames_reemises = r_.trames_reemises;
        const CompteRenduAppel& c = r_.compte_rendu;
        r_.pages_fichier = c.pages_fichier;
        r_.pages_confirmees = c.pages_confirmees;
        if (c.pages_confirmees > 0) {
            r_.debit = c.debit;
            r_.code_vitesse = t30::CodeVitessePourDebit(c.debit);
            r_.codage = c.codage;
            r_.ecm = c.ecm;
        }
        if (annulee_) {
            r_.fax_error = kFaxAnnule;
        } else if (code_ != 0) {
            r_.fax_error = code_;
        } else if (r_.statut_t30 == T30_ERR_OK && r_.pages_fichier > 0 &&
                   r_.pages_confirmees == r_.pages_fichier) {
            r_.fax_error = kFaxOk;
        } else if (t30::ErreurT30DeFichier(r_.statut_t30)) {
            r_.fax_error = kFaxFichierInvalide;
        } else if (r_.statut_t30 == T30_ERR_NOMEM) {
            r_.fax_error = kFaxMemoire;
        } else {
            r_.fax_error = kFaxEchecEmission;
        }
    }

    ModemClass1& modem_;
    const OptionsSession& o_;
    const std::function<bool()>& annule_;
    ResultatSession r_;
    t30_state_t* t30_ = nullptr;
    std::optional<LongueurPage> longueur_ajustee_;
    int modems_ = 0;
    int palier_ = 0;  // the rung the call starts at, within modems_

    Demande tx_, rx_;
    unsigned long tx_fait_ = 0;
    std::deque<std::vector<uint8_t>> trames_;
    bool fini_ = false;
    bool apprentissage_refuse_ = false;  // an FTT heard, and no CFR since
    bool compose_ = false;
    bool annulee_ = false;
    bool port_perdu_ = false;
    CodeErreurFax code_ = kFaxOk;  // an outcome known before T.30's own (BUSY, port lost...)
    int pages_vues_ = 0;
    Derniere derniere_ = Derniere::Rien;
    long long dernier_ms_ = 0;

    hdlc_tx_state_t* hdlc_ = nullptr;  // only while a burst of ECM frames is being sent
    FinBloc fin_bloc_ = FinBloc::Fini;
    bool reemission_ = false;  // a PPR came and no MCF since
    int trames_bloc_ = 0;
    int reemises_bloc_ = 0;
};

}  // namespace

ResultatSession EnvoyerParModem(ModemClass1& modem, const OptionsSession& options,
                                const std::function<bool()>& annule) {
    // The session lives on this stack frame, so the references it keeps to the arguments stay
    // valid for the whole call.
    Session s(modem, options, annule);
    return s.Executer();
}

}  // namespace vesko::modem
