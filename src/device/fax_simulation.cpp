#include "device/fax_simulation.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>
#include <mutex>
#include <utility>

#include "device/codes_fax.h"
#include "util/boucle.h"
#include "util/texte.h"

namespace vesko {

namespace {


std::string_view SansBlancs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<int> LireEntier(std::string_view s) {
    s = SansBlancs(s);
    int v = 0;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || fin != s.data() + s.size()) return std::nullopt;
    return v;
}

std::vector<std::string_view> Decouper(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t debut = 0;
    for (;;) {
        size_t p = s.find(sep, debut);
        parts.push_back(s.substr(debut, p == std::string_view::npos ? s.npos : p - debut));
        if (p == std::string_view::npos) return parts;
        debut = p + 1;
    }
}

// "<FaxError>[@<ms>]"
std::optional<ScriptAction> LireFin(std::string_view s) {
    ScriptAction a;
    size_t arobase = s.find('@');
    auto code = LireEntier(s.substr(0, arobase));
    if (!code) return std::nullopt;
    a.fax_error = *code;
    if (arobase != std::string_view::npos) {
        auto ms = LireEntier(s.substr(arobase + 1));
        if (!ms || *ms < 0) return std::nullopt;
        a.duree_ms = *ms;
    }
    return a;
}

bool FichierExiste(const std::string& chemin) {
    struct stat st;
    return !chemin.empty() && stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// One opening of the port on a simulated device. The end of an action with a
// duration waits in a timeout source that this object owns: closing the port
// or destroying the backend removes it, so a late end never reaches anyone.
class BackendSimule : public FaxBackend {
  public:
    explicit BackendSimule(std::shared_ptr<PeripheriqueSimule> p) : p_(std::move(p)) {}
    ~BackendSimule() override { RetirerAttente(); }

    bool Ouvrir() override {
        p_->ouvertures++;
        p_->Noter(p_->script.ouverture ? "ouverture" : "ouverture refusée");
        return p_->script.ouverture;
    }

    void Fermer() override {
        RetirerAttente();
        p_->fermetures++;
        p_->Noter("fermeture");
    }

    void Demarrer(int code, const ParametresFax& params, RappelFin fin) override {
        if (en_attente_) Annuler();
        p_->appels.push_back({code, params});
        p_->Noter("action " + std::to_string(code));
        ScriptAction a = p_->Prochain(code, params);
        FinAction resultat{a.fax_error, a.pages, a.code_vitesse};
        if (a.duree_ms <= 0) {
            PosterSurBoucle([fin = std::move(fin), resultat] { fin(resultat); });
            return;
        }
        en_attente_ = std::make_shared<RappelFin>(std::move(fin));
        std::weak_ptr<RappelFin> attente = en_attente_;
        programme_ = ProgrammerApres(a.duree_ms, [this, attente, resultat] {
            auto rappel = attente.lock();
            if (!rappel) return;
            programme_ = 0;
            en_attente_.reset();
            (*rappel)(resultat);
        });
    }

    void Annuler() override {
        p_->annulations++;
        p_->Noter("annulation");
        if (!en_attente_) return;
        RappelFin fin = std::move(*en_attente_);
        RetirerAttente();
        PosterSurBoucle([fin = std::move(fin)] { fin(FinAction{kFaxAnnule, -1, -1}); });
    }

  private:
    void RetirerAttente() {
        en_attente_.reset();
        AnnulerProgramme(std::exchange(programme_, 0));
    }

    std::shared_ptr<PeripheriqueSimule> p_;
    unsigned programme_ = 0;                 // the timed end under way, 0 when none
    std::shared_ptr<RappelFin> en_attente_;  // its callback, until it runs or is cancelled
};

}  // namespace

std::optional<ScriptSimulation> LireScriptSimulation(std::string_view texte) {
    texte = SansBlancs(texte);
    constexpr std::string_view kGenre = "simulation";
    if (CommenceParSansCasse(texte, kGenre)) {
        texte.remove_prefix(kGenre.size());
        texte = SansBlancs(texte);
        if (!texte.empty()) {
            if (texte.front() != ':') return std::nullopt;
            texte.remove_prefix(1);
        }
    }
    ScriptSimulation s;
    if (SansBlancs(texte).empty()) return s;
    for (std::string_view element : Decouper(texte, ';')) {
        element = SansBlancs(element);
        if (element.empty()) continue;
        size_t egal = element.find('=');
        if (egal == std::string_view::npos) return std::nullopt;
        std::string cle(SansBlancs(element.substr(0, egal)));
        std::string_view valeur = SansBlancs(element.substr(egal + 1));
        for (char& c : cle) c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
        if (cle == "ouverture") {
            if (EgauxSansCasse(valeur, "oui")) {
                s.ouverture = true;
            } else if (EgauxSansCasse(valeur, "non")) {
                s.ouverture = false;
            } else {
                return std::nullopt;
            }
        } else if (cle == "pages") {
            auto n = LireEntier(valeur);
            if (!n || *n < 0) return std::nullopt;
            s.pages = *n;
        } else if (cle == "vitesse") {
            auto n = LireEntier(valeur);
            if (!n || *n < 0 || *n > 5) return std::nullopt;
            s.code_vitesse = *n;
        } else if (cle == "journal") {
            if (valeur.empty()) return std::nullopt;
            s.journal = std::string(valeur);
        } else {
            auto code = LireEntier(cle);
            if (!code || (*code != 1 && *code != 3 && *code != 4 && *code != 6 && *code != 8)) {
                return std::nullopt;
            }
            std::vector<ScriptAction> fins;
            for (std::string_view f : Decouper(valeur, ',')) {
                auto fin = LireFin(f);
                if (!fin) return std::nullopt;
                fins.push_back(*fin);
            }
            s.actions[*code] = fins.back();
            fins.pop_back();
            s.appels[*code] = std::deque<ScriptAction>(fins.begin(), fins.end());
        }
    }
    return s;
}

std::vector<int> PeripheriqueSimule::CodesActions() const {
    std::vector<int> codes;
    for (const auto& a : appels) codes.push_back(a.code);
    return codes;
}

const AppelSimule* PeripheriqueSimule::DernierAppel(int code) const {
    for (auto it = appels.rbegin(); it != appels.rend(); ++it) {
        if (it->code == code) return &*it;
    }
    return nullptr;
}

ScriptAction PeripheriqueSimule::Prochain(int code, const ParametresFax& p) {
    ScriptAction a;
    bool scripte = false;
    if (auto f = script.appels.find(code); f != script.appels.end() && !f->second.empty()) {
        a = f->second.front();
        f->second.pop_front();
        scripte = true;
    } else if (auto d = script.actions.find(code); d != script.actions.end()) {
        a = d->second;
        scripte = true;
    }
    if (code == kActionConvertir && !scripte && !FichierExiste(p.pic_file_name)) {
        a.fax_error = kFaxFichierIntrouvable;
    }
    if (code == kActionEmettre && a.fax_error == 0) {
        if (a.pages < 0) a.pages = script.pages;
        if (a.code_vitesse < 0) a.code_vitesse = script.code_vitesse;
    }
    return a;
}

void PeripheriqueSimule::Noter(const std::string& ligne) {
    lignes.push_back(ligne);
    if (script.journal.empty()) return;
    std::ofstream f(script.journal, std::ios::app);
    f << ligne << '\n';
}

std::unique_ptr<FaxBackend> CreerBackendSimule(std::shared_ptr<PeripheriqueSimule> peripherique) {
    if (!peripherique) return nullptr;
    return std::make_unique<BackendSimule>(std::move(peripherique));
}

std::shared_ptr<PeripheriqueSimule> PeripheriqueSimuleNomme(const std::string& texte) {
    static std::mutex verrou;
    static std::map<std::string, std::shared_ptr<PeripheriqueSimule>> connus;
    std::lock_guard<std::mutex> garde(verrou);
    if (auto it = connus.find(texte); it != connus.end()) return it->second;
    auto script = LireScriptSimulation(texte);
    if (!script) return nullptr;
    auto p = std::make_shared<PeripheriqueSimule>(std::move(*script));
    connus.emplace(texte, p);
    return p;
}

}  // namespace vesko
