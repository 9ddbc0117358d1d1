// The modem device behind the Fax control: one thread of its own runs the
// actions in order, so that the server's thread never waits for the modem;
// each end goes back to the server's thread through the loop.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/loopback/fichier_fax.h"
#include "device/modem/modem.h"
#include "device/modem/modem_class1.h"
#include "device/modem/options_modem.h"
#include "device/modem/port_serie.h"
#include "device/modem/session_class1.h"
#include "settings/ini.h"
#include "util/boucle.h"
#include "util/signalement.h"

namespace vesko {

namespace modem {

namespace {

constexpr const char* kIdentiteParDefaut = "+33 0000000000";
constexpr const char* kNomEnteteParDefaut = "Vesko";

bool TraceDemandee() {
    const char* v = std::getenv("VESKO_TRACE_MODEM");
    return v != nullptr && std::string(v) == "1";
}

class BackendModem final : public FaxBackend {
  public:
    explicit BackendModem(std::string argument) : argument_(std::move(argument)) {}

    ~BackendModem() override {
        {
            std::lock_guard<std::mutex> verrou(m_);
            arret_ = true;
        }
        cv_.notify_all();
        if (fil_.joinable()) fil_.join();
    }

    bool Ouvrir() override {
        std::string motif;
        if (!LireOptionsModem(argument_, options_, motif)) {
            Signaler(Priorite::Erreur, "modem: " + motif, {{"PORT", argument_}});
            return false;
        }
        ouvert_ = true;
        return true;
    }

    void Fermer() override {
        Annuler();
        ouvert_ = false;
    }

    void Demarrer(int code, const ParametresFax& p, RappelFin fin) override {
        Travail t;
        t.code = code;
        t.p = p;
        t.fin = std::move(fin);
        if (!ouvert_) t.refus = kFaxConnexionPort;
        if (code == kActionEmettre || code == kActionPreparer) {
            t.identite = LireIniKel("ZAZAZI", "IDENTITE");
            if (t.identite.empty()) t.identite = kIdentiteParDefaut;
            t.nom_entete = LireIniKel("ZAZAZI", "NOMENTETE");
            if (t.nom_entete.empty()) t.nom_entete = kNomEnteteParDefaut;
        }
        {
            std::lock_guard<std::mutex> verrou(m_);
            t.numero = ++dernier_;
            if (code == kActionTerminer) annule_jusqua_ = t.numero - 1;
            file_.push_back(std::move(t));
            if (!fil_.joinable()) fil_ = std::thread([this] { Boucle(); });
        }
        cv_.notify_one();
    }

    void Annuler() override {
        std::lock_guard<std::mutex> verrou(m_);
        annule_jusqua_ = dernier_;
    }

  private:
    struct Travail {
        uint64_t numero = 0;
        int code = 0;
        ParametresFax p;
        RappelFin fin;
        std::string identite;
        std::string nom_entete;
        int refus = 0;
    };

    bool Annule(uint64_t numero) const { return arret_ || numero <= annule_jusqua_; }

    void Boucle() {
        for (;;) {
            Travail t;
            {
                std::unique_lock<std::mutex> verrou(m_);
                cv_.wait(verrou, [this] { return arret_ || !file_.empty(); });
                if (arret_) return;
                t = std::move(file_.front());
                file_.pop_front();
            }
            FinAction fin = Executer(t);
            if (arret_) return;
            PosterSurBoucle([rappel = std::move(t.fin), fin] {
                if (rappel) rappel(fin);
            });
        }
    }

    FinAction Executer(const Travail& t) {
        FinAction fin;
        if (t.refus != 0) {
            fin.fax_error = t.refus;
            return fin;
        }
        if (t.code != kActionTerminer && Annule(t.numero)) {
            fin.fax_error = kFaxAnnule;
            return fin;
        }
        switch (t.code) {
            case kActionInitialiser:
                fin.fax_error = Verifier(t);
                break;
            case kActionTerminer:
                preparation_.reset();
                break;
            case kActionConvertir:
                preparation_.reset();
                fin.fax_error = ConvertirImageEnFax(t.p.pic_file_name, t.p.fax_file_name, false);
                break;
            case kActionPreparer:
                fin.fax_error = Preparer(t);
                break;
            case kActionEmettre:
                fin = Appeler(t);
                break;
            default:
                fin.fax_error = kFaxParametreInvalide;
                break;
        }
        return fin;
    }

    int OuvrirPort(PortSerie& port) {
        std::string motif;
        const int code = port.Ouvrir(options_.port, options_.vitesse, options_.verrous, motif);
        if (code != 0)
            Signaler(Priorite::Avertissement, "modem: " + motif, {{"PORT", options_.port}});
        return code;
    }

    // Action 1: the modem is there and answers.
    int Verifier(const Travail&) {
        PortSerie port;
        const int code = OuvrirPort(port);
        if (code != 0) return code;
        ModemClass1 modem(port, TraceDemandee());
        modem.Purger();
        for (int essai = 0; essai < 3; ++essai) {
            const Reponse rep = modem.Commande("", 1500);
            if (rep.resultat == Resultat::Ok) return 0;
            if (rep.resultat == Resultat::Disparu) return kFaxPortHorsService;
        }
        return kFaxModemMuet;
    }

    int Preparer(const Travail& t) {
        preparation_.reset();
        const loopback::InfoFichierFax info = loopback::VerifierFichierFax(t.p.fax_file_name);
        if (info.fax_error != 0) return info.fax_error;
        preparation_ = t.p.fax_file_name;
        return 0;
    }

    FinAction Appeler(const Travail& t) {
        FinAction fin;
        std::string a_composer;
        const int verdict = PreparerNumero(t.p.phone_number, a_composer);
        if (verdict != 0) {
            fin.fax_error = verdict;
            return fin;
        }
        if (!preparation_ || *preparation_ != t.p.fax_file_name) {
            const int erreur = Preparer(t);
            if (erreur != 0) {
                fin.fax_error = erreur;
                return fin;
            }
        }
        PortSerie port;
        const int code = OuvrirPort(port);
        if (code != 0) {
            fin.fax_error = code;
            return fin;
        }
        ModemClass1 modem(port, TraceDemandee());
        OptionsSession o;
        o.fichier_fax = t.p.fax_file_name;
        o.numero = a_composer;
        o.impulsions = options_.impulsions || !t.p.tone_dial;
        o.init = options_.init;
        o.modems = options_.modems & ModemsPourFaxSpeed(t.p.fax_speed);
        o.entete = t.p.page_headers;
        o.identite = t.identite;
        o.nom_entete = t.nom_entete;
        const uint64_t numero = t.numero;
        const ResultatSession r =
            EnvoyerParModem(modem, o, [this, numero] { return Annule(numero); });
        fin.fax_error = r.fax_error;
        fin.pages = r.pages_confirmees;
        fin.code_vitesse = r.code_vitesse;
        return fin;
    }

    const std::string argument_;
    OptionsModem options_;  // set by Ouvrir, read by the device's thread afterwards
    bool ouvert_ = false;   // server's thread only

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Travail> file_;
    std::thread fil_;
    uint64_t dernier_ = 0;
    std::atomic<bool> arret_{false};
    std::atomic<uint64_t> annule_jusqua_{0};

    std::optional<std::string> preparation_;  // the device's thread only
};

}  // namespace
}  // namespace modem

std::unique_ptr<FaxBackend> CreerBackendModem(const std::string& argument) {
    return std::make_unique<modem::BackendModem>(argument);
}

}  // namespace vesko
