/*
 * Plays a fax device from a script: a text is parsed into scripted ends, and a port object turns
 * each started action into one of those ends, delivered later through the event loop. Starting an
 * action first records it, then picks its end, then posts that end or arms a timeout. The record,
 * the counters and the remaining ends live in a shared device object that outlasts each opening of
 * the port, while the pending callback and its timeout belong to one opening. Recording comes
 * first because a dial whose journal line fails must use up no scripted end.
 */
#include "device/fax_simulation.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <utility>

#include "device/codes_fax.h"
#include "device/image/ouverture_image.h"
#include "device/t30/capacites.h"
#include "device/t30/compte_rendu.h"
#include "util/boucle.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {

namespace {

std::string_view SansBlancs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The number must fill the whole text once trimmed: "-3" gives -3, while "12x", "+5", an empty
// text and a value too large for an int give nullopt. Callers check the range themselves.
std::optional<int> LireEntier(std::string_view s) {
    s = SansBlancs(s);
    int v = 0;
    auto [fin, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || fin != s.data() + s.size()) return std::nullopt;
    return v;
}

// Gives at least one part, even for an empty text, and keeps empty parts: "a,,b" gives three. The
// parts are views into `s`, whose characters must outlive them.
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
    // Without an '@', arobase is npos and this takes the whole text. "32009@1500" gives code 32009
    // after 1500 ms.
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

// The number as it goes into a journal line: control characters and the
// backslash written as \xNN.
std::string NumeroLisible(const std::string& numero) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string s;
    // Read as unsigned so that the shift below gives an index from 0 to 15; bytes from 0x80 up
    // pass unchanged. A newline comes out as \x0A.
    for (unsigned char c : numero) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            s += "\\x";
            s += kHex[c >> 4];
            s += kHex[c & 15];
        } else {
            s += static_cast<char>(c);
        }
    }
    return s;
}

// Appends `ligne` and its newline to `chemin` with one write(). Opened for
// each line, so a journal file removed or replaced between two tests is
// simply made again.
bool AjouterAuJournal(const std::string& chemin, const std::string& ligne) {
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        IgnorerErreur("journal du périphérique simulé " + chemin, std::strerror(errno));
        return false;
    }
    const std::string texte = ligne + '\n';
    ssize_t ecrit;
    // Only an interrupted call that wrote nothing is tried again. A short write is not completed
    // by a second one, since another process could append in between; it counts as a failure.
    do {
        ecrit = ::write(fd, texte.data(), texte.size());
    } while (ecrit < 0 && errno == EINTR);
    // Saved before close(), which may change errno.
    const int erreur = errno;
    bool ok = ecrit == static_cast<ssize_t>(texte.size());
    if (::close(fd) != 0) ok = false;
    if (!ok) {
        IgnorerErreur("journal du périphérique simulé " + chemin,
                      ecrit < 0 ? std::strerror(erreur) : "ligne écrite en partie");
    }
    return ok;
}

template <typename T>
void Garder(std::deque<T>& d, T valeur) {
    d.push_back(std::move(valeur));
    while (d.size() > kAppelsGardes) d.pop_front();
}

// One opening of the port on a simulated device. The end of an action with a
// duration waits in a timeout source that this object owns: closing the port
// or destroying the device removes it, so a late end never reaches anyone.
class OuvertureSimulee : public Peripherique {
  public:
    explicit OuvertureSimulee(std::shared_ptr<PeripheriqueSimule> p) : p_(std::move(p)) {}
    ~OuvertureSimulee() override { RetirerAttente(); }

    bool Ouvrir() override {
        // Refused openings are counted too.
        p_->ouvertures++;
        p_->Noter(p_->script.ouverture ? "ouverture" : "ouverture refusée");
        return p_->script.ouverture;
    }

    void Fermer() override {
        // Closing drops the pending end without calling its callback, whereas Annuler delivers
        // kFaxAnnule.
        RetirerAttente();
        p_->fermetures++;
        p_->Noter("fermeture");
    }

    void Demarrer(int code, const ParametresFax& params, RappelFin fin) override {
        // Annuler counts and journals even with nothing pending, so it is called only when a timed
        // end waits. The "annulation" line then precedes the new action's line.
        if (en_attente_) Annuler();
        ScriptAction a;
        if (p_->NoterAction(code, params)) {
            a = p_->Prochain(code, params);
        } else {
            a.fax_error = kFaxAccesFichier;  // a dial no journal would show is not made
        }
        FinAction resultat;
        resultat.fax_error = a.fax_error;
        resultat.pages = a.pages;
        resultat.code_vitesse = a.code_vitesse;
        // A failed dial carries a call report only when its script gives a T.30 status; otherwise
        // the report stays empty, as for a call with no fax session.
        if (code == kActionEmettre && (a.fax_error == 0 || a.statut_t30 >= 0))
            resultat.appel = p_->CompteRendu(a, params);
        if (a.duree_ms <= 0) {
            // Even an immediate end goes through the loop, so the callback never runs inside
            // Demarrer. This end is not kept in en_attente_: Annuler and Fermer do not withdraw
            // it, and the receiver must recognise a late one.
            PosterSurBoucle([fin = std::move(fin), resultat] { fin(resultat); });
            return;
        }
        en_attente_ = std::make_shared<RappelFin>(std::move(fin));
        // The timeout holds the callback weakly, so resetting en_attente_ is enough to disarm it.
        // Capturing `this` relies on the destructor removing the source.
        std::weak_ptr<RappelFin> attente = en_attente_;
        programme_ = ProgrammerApres(a.duree_ms, [this, attente, resultat] {
            auto rappel = attente.lock();
            if (!rappel) return;
            // The state is cleared before the callback runs, because the callback may start
            // another action or close the port. `rappel` keeps the function alive meanwhile, and
            // no member is touched after the call.
            programme_ = 0;
            en_attente_.reset();
            (*rappel)(resultat);
        });
    }

    void Annuler() override {
        p_->annulations++;
        p_->Noter("annulation");
        if (!en_attente_) return;
        // Taken out before RetirerAttente releases its holder; the cancelled action still owes its
        // caller one end.
        RappelFin fin = std::move(*en_attente_);
        RetirerAttente();
        PosterSurBoucle([fin = std::move(fin)] {
            FinAction annulee;
            annulee.fax_error = kFaxAnnule;
            fin(annulee);
        });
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
            // Only a colon may follow the leading word, so "simulationpages=2" is refused. Without
            // that word the text is read directly as items.
            if (texte.front() != ':') return std::nullopt;
            texte.remove_prefix(1);
        }
    }
    ScriptSimulation s;
    if (SansBlancs(texte).empty()) return s;
    for (std::string_view element : Decouper(texte, ';')) {
        element = SansBlancs(element);
        // Empty items are skipped, so a trailing ';' is accepted.
        if (element.empty()) continue;
        // Split at the first '=', so a value may itself contain one; it cannot contain ';', which
        // has already separated the items.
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
        } else if (cle == "correspondant") {
            s.correspondant = std::string(valeur);
        } else if (cle == "journal") {
            // An empty path is refused because an empty `journal` means that no file is kept.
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
            // The last end becomes the lasting one and those before it are queued: "3=32009,0"
            // fails the first call with 32009, and later calls end with 0. `fins` is never empty
            // here, since an empty value already failed in LireFin. A repeated code replaces both
            // entries.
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

// The pointer refers to an element of `appels` and dangles once that entry is dropped from the
// front.
const AppelSimule* PeripheriqueSimule::DernierAppel(int code) const {
    for (auto it = appels.rbegin(); it != appels.rend(); ++it) {
        if (it->code == code) return &*it;
    }
    return nullptr;
}

ScriptAction PeripheriqueSimule::Prochain(int code, const ParametresFax& p) {
    ScriptAction a;
    bool scripte = false;
    // A queued end is used up first, then the lasting one applies, then the default of FaxError 0.
    // The removal changes the shared script, so the next opening continues from there.
    if (auto f = script.appels.find(code); f != script.appels.end() && !f->second.empty()) {
        a = f->second.front();
        f->second.pop_front();
        scripte = true;
    } else if (auto d = script.actions.find(code); d != script.actions.end()) {
        a = d->second;
        scripte = true;
    }
    // A scripted conversion skips the file check, so a test can make it succeed without a picture.
    if (code == kActionConvertir && !scripte) {
        // The same verdict as a device that reads the picture: missing,
        // a symbolic link, or not a regular file.
        a.fax_error = VerifierImage(p.pic_file_name);
    }
    if (code == kActionEmettre && a.fax_error == 0) {
        // Only negative values are filled in: a scripted count of 0 pages stays 0.
        if (a.pages < 0) a.pages = script.pages;
        if (a.code_vitesse < 0) a.code_vitesse = script.code_vitesse;
    }
    return a;
}

CompteRenduAppel PeripheriqueSimule::CompteRendu(const ScriptAction& a,
                                                 const ParametresFax& p) const {
    static const int debits[] = {2400, 4800, 7200, 9600, 12000, 14400};
    CompteRenduAppel c;
    c.correspondant = script.correspondant;
    c.mode = p.mode;
    // The requested speed comes from the dial's mode and the reported one from the script, so the
    // two can differ.
    c.debit_demande = t30::Palier(p.mode.palier).debit;
    if (a.fax_error != 0) {
        t30::PoserStatutT30(c, a.statut_t30);
        return c;
    }
    c.pages_fichier = c.pages_confirmees = a.pages;
    // The speed code indexes the table: 3 gives 9600 and 5 gives 14400. The bounds are tested here
    // because ends added directly by a test do not pass through the parser's check.
    c.debit = a.code_vitesse >= 0 && a.code_vitesse <= 5 ? debits[a.code_vitesse] : 0;
    c.ecm = p.mode.ecm;
    // T.6 is reported only with ECM, which that coding requires.
    c.compression = c.ecm ? "T.6" : "T.4 2-D";
    t30::PoserStatutT30(c, 0);
    return c;
}

bool PeripheriqueSimule::Noter(const std::string& ligne) {
    // Kept in memory first, so `lignes` holds the event even when the file cannot be written.
    Garder(lignes, ligne);
    return script.journal.empty() || AjouterAuJournal(script.journal, ligne);
}

std::string LigneAction(int code) { return "action " + std::to_string(code); }

bool PeripheriqueSimule::NoterAction(int code, const ParametresFax& p) {
    std::string ligne = LigneAction(code);
    if (code == kActionEmettre) {
        ligne += " pid=" + std::to_string(::getpid()) + " numero=" + NumeroLisible(p.phone_number);
    }
    const bool ecrit = Noter(ligne);
    // Only a dial depends on its journal line. If the write fails, the dial stays out of `appels`
    // and false is returned; other actions are recorded and go ahead.
    if (ecrit || code != kActionEmettre) Garder(appels, AppelSimule{code, p});
    return ecrit || code != kActionEmettre;
}

std::unique_ptr<Peripherique> CreerPeripheriqueSimule(
    std::shared_ptr<PeripheriqueSimule> peripherique) {
    if (!peripherique) return nullptr;
    return std::make_unique<OuvertureSimulee>(std::move(peripherique));
}

std::shared_ptr<PeripheriqueSimule> PeripheriqueSimuleNomme(const std::string& texte) {
    static std::mutex verrou;
    static std::map<std::string, std::shared_ptr<PeripheriqueSimule>> connus;
    // Held from the lookup to the insertion, so two threads asking for the same text get the same
    // device. The key is the exact text: a difference in spacing or case makes a separate device.
    std::lock_guard<std::mutex> garde(verrou);
    if (auto it = connus.find(texte); it != connus.end()) return it->second;
    auto script = LireScriptSimulation(texte);
    // An invalid text is not remembered and is parsed again at the next request.
    if (!script) return nullptr;
    auto p = std::make_shared<PeripheriqueSimule>(std::move(*script));
    connus.emplace(texte, p);
    return p;
}

}  // namespace vesko
