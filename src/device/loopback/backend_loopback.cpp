// The loopback device behind the Fax control: one thread of its own runs the
// actions in the order they were started, so the server's thread never waits
// for a call; each end goes back to the server's thread through the loop.

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/loopback/fichier_fax.h"
#include "device/loopback/ligne_loopback.h"
#include "device/loopback/loopback.h"
#include "settings/ini.h"
#include "util/boucle.h"
#include "util/texte.h"

namespace vesko {

namespace loopback {

std::string RepertoireParDefaut() {
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    const std::string base = xdg != nullptr && *xdg != '\0' ? xdg : "/tmp";
    return base + "/vesko-loopback";
}

namespace {

constexpr const char* kIdentiteParDefaut = "+33 0000000000";
constexpr const char* kNomEnteteParDefaut = "Vesko";
constexpr const char* kSuffixeTempsReel = ";temps-reel";

class BackendLoopback final : public FaxBackend {
  public:
    BackendLoopback(std::string repertoire, bool temps_reel)
        : repertoire_(std::move(repertoire)), temps_reel_(temps_reel) {}

    ~BackendLoopback() override {
        {
            std::lock_guard<std::mutex> verrou(m_);
            arret_ = true;
        }
        cv_.notify_all();
        if (fil_.joinable()) fil_.join();
    }

    bool Ouvrir() override {
        // Received faxes are nobody else's business: a folder made here is
        // private to the user.
        std::error_code erreur;
        if (std::filesystem::create_directories(repertoire_, erreur)) {
            ::chmod(repertoire_.c_str(), 0700);
        }
        if (erreur) return false;
        if (::access(repertoire_.c_str(), W_OK | X_OK) != 0) return false;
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
        if (!ouvert_) t.refus = kFaxConnexionModem;
        if (code == kActionEmettre || code == kActionPreparer) {
            // Read here, on the server's thread, like every other setting.
            t.identite = LireIniKel("ZAZAZI", "IDENTITE");
            if (t.identite.empty()) t.identite = kIdentiteParDefaut;
            t.nom_entete = LireIniKel("ZAZAZI", "NOMENTETE");
            if (t.nom_entete.empty()) t.nom_entete = kNomEnteteParDefaut;
        }
        {
            std::lock_guard<std::mutex> verrou(m_);
            t.numero = ++dernier_;
            // Action 4 ends whatever was started before it.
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
        int refus = 0;  // non-zero: ends with this code without running
    };

    // The call that action 8 set up, used by the next action 3.
    struct Preparation {
        std::string fichier;
        int pages = 0;
        std::string identite;
        std::string nom_entete;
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
            if (arret_) return;  // the backend is going away: the end is dropped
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
        if (t.code != 4 && Annule(t.numero)) {
            fin.fax_error = kFaxAnnule;
            return fin;
        }
        switch (t.code) {
            case kActionInitialiser:
                break;
            case kActionTerminer:
                preparation_.reset();
                break;
            case kActionConvertir:
                fin.fax_error = Convertir(t);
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

    // The virtual fax machines all take pages of any length, so a tall
    // picture page goes as one fax page instead of being cut into A4 pages.
    int Convertir(const Travail& t) {
        preparation_.reset();
        return ConvertirImageEnFax(t.p.pic_file_name, t.p.fax_file_name, true);
    }

    int Preparer(const Travail& t) {
        preparation_.reset();
        const InfoFichierFax info = VerifierFichierFax(t.p.fax_file_name);
        if (info.fax_error != 0) return info.fax_error;
        preparation_ = Preparation{t.p.fax_file_name, info.pages, t.identite, t.nom_entete};
        return 0;
    }

    FinAction Appeler(const Travail& t) {
        FinAction fin;
        if (t.p.phone_number.find_first_of("0123456789") == std::string::npos) {
            fin.fax_error = kFaxNumeroManquant;
            return fin;
        }
        if (!preparation_ || preparation_->fichier != t.p.fax_file_name) {
            const int erreur = Preparer(t);
            if (erreur != 0) {
                fin.fax_error = erreur;
                return fin;
            }
        }
        OptionsAppel o;
        o.fichier_fax = preparation_->fichier;
        o.repertoire = repertoire_;
        o.numero = t.p.phone_number;
        o.fax_speed = t.p.fax_speed;
        o.entete = t.p.page_headers;
        o.identite = preparation_->identite;
        o.nom_entete = preparation_->nom_entete;
        o.temps_reel = temps_reel_;
        const uint64_t numero = t.numero;
        const ResultatAppel r = AppelerLoopback(o, [this, numero] { return Annule(numero); });
        fin.fax_error = r.fax_error;
        fin.pages = r.pages_confirmees;
        fin.code_vitesse = r.code_vitesse;
        return fin;
    }

    const std::string repertoire_;
    const bool temps_reel_;
    bool ouvert_ = false;  // server's thread only

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Travail> file_;
    std::thread fil_;
    uint64_t dernier_ = 0;  // under m_
    std::atomic<bool> arret_{false};
    std::atomic<uint64_t> annule_jusqua_{0};

    std::optional<Preparation> preparation_;  // the line's thread only
};

}  // namespace
}  // namespace loopback

std::unique_ptr<FaxBackend> CreerBackendLoopback(const std::string& repertoire) {
    std::string dir = repertoire;
    const char* env = std::getenv("VESKO_LOOPBACK_TEMPS_REEL");
    bool temps_reel = env != nullptr && std::string(env) == "1";
    const std::string suffixe = loopback::kSuffixeTempsReel;
    if (FinitParSansCasse(dir, suffixe)) {
        temps_reel = true;
        dir.resize(dir.size() - suffixe.size());
    } else if (EgauxSansCasse(dir, suffixe.substr(1))) {
        temps_reel = true;  // "loopback:temps-reel"
        dir.clear();
    }
    if (dir.empty()) dir = loopback::RepertoireParDefaut();
    return std::make_unique<loopback::BackendLoopback>(dir, temps_reel);
}

}  // namespace vesko
