#include "settings/reglages_poste.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

#include "etat/etat.h"
#include "settings/ini.h"
#include "util/erreur.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr const char* kSectionPoste = "ZAZAZI";
constexpr const char* kIdentiteParDefaut = "+33 0000000000";
constexpr const char* kNomEnteteParDefaut = "Vesko";

std::string Poste(const char* cle) { return LireIniKel(kSectionPoste, cle); }

std::string OuDefaut(std::string valeur, const char* defaut) {
    return valeur.empty() ? std::string(defaut) : valeur;
}

// The TENTATIVE text the cycles last refused; empty once a good one is read.
std::string& TentativeRefusee() {
    static std::string texte;
    return texte;
}

// The [Relances] texts refused last, by key: each is said once, not at
// every attempt it governs.
std::map<std::string, std::string>& RelancesRefusees() {
    static std::map<std::string, std::string> textes;
    return textes;
}

}  // namespace

void ChargerReglagesPoste() {
    RelirePort();
    EnteteFax = Poste("ENTETE");
    TentativeRefusee().clear();  // said again after each opening
    RelancesRefusees().clear();
    NbTentatives = ArrondiEntier16(ValeurNum(Valeur(Poste("TENTATIVE"))));
    PrefixeNumero = PrefixePoste();
}

std::string RelireReglagesCycle() {
    const std::string liste_util = UtilisateursPoste();
    EnteteFax = Poste("ENTETE");
    // A value beyond 16 bits is refused as the opening refuses it, and the
    // last good value kept: taken as the nearest bound it would mean 32767
    // attempts, a busy number dialled for ever. Nobody waits for a cycle, so
    // the refusal is said once for that text.
    const std::string tentative = Poste("TENTATIVE");
    try {
        NbTentatives = ArrondiEntier16(ValeurNum(Valeur(tentative)));
        TentativeRefusee().clear();
    } catch (const ErreurVesko& e) {
        if (tentative != TentativeRefusee())
            Signaler(Priorite::Erreur,
                     "TENTATIVE=" + TexteExterieur(tentative) + " dans " + CheminKelIni() + " : " +
                         e.Description() + " ; la valeur précédente (" +
                         std::to_string(NbTentatives) + ") reste en vigueur",
                     {{"KELINI", CheminKelIni()}, {"TENTATIVE", tentative}});
        TentativeRefusee() = tentative;
    }
    PrefixeNumero = PrefixePoste();
    return liste_util;
}

void RelirePort() {
    const std::string port = PortPoste();
    if (LigneFax == 0 && port.find(',') == std::string::npos) {
        // One port: exactly as written, whatever it holds.
        PortFax = port;
        CanalFax = 1;
        return;
    }
    const std::vector<LignePoste> lignes = LignesPoste();
    if (LigneFax < 0 || static_cast<size_t>(LigneFax) >= lignes.size()) {
        PortFax.clear();
        CanalFax = 1;
        return;
    }
    PortFax = lignes[LigneFax].port;
    CanalFax = lignes[LigneFax].canal;
}

std::string PortPoste() { return Poste("PORT"); }

std::string LignePoste::Nom() const {
    return canaux > 1 ? port + "/" + std::to_string(canal) : port;
}

std::string NomLigneFax() {
    if (PortFax.empty()) return {};
    const int canaux = CanauxDuPeripherique(PeripheriqueDuPort(PortFax));
    return LignePoste{PortFax, CanalFax, canaux}.Nom();
}

int CanauxDuPeripherique(const std::string& valeur) {
    if (valeur.size() < 4 || !EgauxSansCasse(valeur.substr(0, 4), "sip:")) return 1;
    for (size_t p = valeur.find(';'); p != std::string::npos; p = valeur.find(';', p + 1)) {
        const std::string option = valeur.substr(p + 1, valeur.find(';', p + 1) - p - 1);
        if (option.rfind("canaux=", 0) != 0) continue;
        const std::string n = option.substr(7);
        if (n.empty() || n.size() > 3 || n.find_first_not_of("0123456789") != std::string::npos)
            return 1;
        const int canaux = std::stoi(n);
        return canaux >= 1 && canaux <= kCanauxMax ? canaux : 1;
    }
    return 1;
}

std::vector<LignePoste> LignesPoste() {
    const std::string port = PortPoste();
    std::vector<std::string> ports;
    if (port.find(',') == std::string::npos) {
        if (!port.empty()) ports.push_back(port);
    } else {
        for (size_t debut = 0; debut <= port.size();) {
            size_t fin = port.find(',', debut);
            if (fin == std::string::npos) fin = port.size();
            std::string p = port.substr(debut, fin - debut);
            const size_t a = p.find_first_not_of(" \t");
            p = a == std::string::npos ? std::string()
                                       : p.substr(a, p.find_last_not_of(" \t") + 1 - a);
            bool deja = false;
            for (const std::string& q : ports) deja |= q == p;
            if (!p.empty() && !deja) ports.push_back(p);
            debut = fin + 1;
        }
    }
    std::vector<LignePoste> lignes;
    for (const std::string& p : ports) {
        const int canaux = CanauxDuPeripherique(PeripheriqueDuPort(p));
        for (int c = 1; c <= canaux; ++c) lignes.push_back({p, c, canaux});
    }
    return lignes;
}

std::string PrefixePoste() { return Poste("PREFIXE"); }

std::string UtilisateursPoste() { return Poste("UTIL"); }

bool UtilisateurServi(const std::string& liste_util, const std::string& code) {
    return liste_util.find("/" + code + "/") != std::string::npos;
}

std::vector<std::string> UtilisateursServis(const std::string& liste_util) {
    std::vector<std::string> r;
    for (size_t debut = liste_util.find('/'); debut != std::string::npos;) {
        const size_t fin = liste_util.find('/', debut + 1);
        if (fin == std::string::npos) break;
        if (fin > debut + 1) r.push_back(liste_util.substr(debut + 1, fin - debut - 1));
        debut = fin;
    }
    return r;
}

std::string PeripheriqueDuPort(const std::string& port) { return LireIniKel("Ports", port); }

std::string ConnexionBase() { return LireIniKel("Base", "Connexion"); }

IdentitePoste LireIdentitePoste() {
    return {OuDefaut(Poste("IDENTITE"), kIdentiteParDefaut),
            OuDefaut(Poste("NOMENTETE"), kNomEnteteParDefaut)};
}

bool EntetesPoste() { return Poste("ENTETE") == "O"; }

std::string DemandeMailing() { return LireIniApp("Mailing", "Demande"); }

std::string DiagnosticReglagesPoste() {
    const std::string chemin = CheminKelIni();
    std::ifstream f(chemin, std::ios::binary);
    if (!f) return chemin + " introuvable ou illisible : rien n'est envoyé";
    const std::string contenu((std::istreambuf_iterator<char>(f)),
                              std::istreambuf_iterator<char>());
    if (contenu.find_first_not_of(" \t\r\n") == std::string::npos)
        return chemin + " est vide : rien n'est envoyé";
    if (contenu.find('\0') != std::string::npos)
        return chemin + " n'est pas un fichier texte : rien n'est envoyé";
    bool section = false;
    size_t debut = 0;
    while (debut < contenu.size() && !section) {
        size_t fin = contenu.find('\n', debut);
        if (fin == std::string::npos) fin = contenu.size();
        std::string ligne = contenu.substr(debut, fin - debut);
        const size_t a = ligne.find_first_not_of(" \t");
        const size_t b = ligne.find(']');
        if (a != std::string::npos && ligne[a] == '[' && b != std::string::npos && b > a) {
            std::string nom = ligne.substr(a + 1, b - a - 1);
            section = EgauxSansCasse(nom, kSectionPoste);
        }
        debut = fin + 1;
    }
    if (!section) return "section [ZAZAZI] absente de " + chemin + " : rien n'est envoyé";
    if (PortPoste().empty()) return "PORT vide dans " + chemin + " : rien n'est envoyé";
    if (UtilisateursPoste().empty())
        return "UTIL vide dans " + chemin + " : aucun utilisateur servi, rien n'est envoyé";
    return {};
}

std::optional<std::chrono::milliseconds> DelaiReponseBase() {
    const std::string texte = LireIniKel("Base", "DelaiReponse");
    if (texte.empty()) return std::nullopt;
    char* fin = nullptr;
    const long v = std::strtol(texte.c_str(), &fin, 10);
    if (fin != texte.c_str() && *fin == '\0' && v >= 1 && v <= 3600) return std::chrono::seconds(v);
    Signaler(Priorite::Avertissement,
             "DelaiReponse de [Base] dans " + CheminKelIni() +
                 " doit être un nombre de secondes de 1 à 3600 : délai par défaut pris à la place",
             {{"KELINI", CheminKelIni()}});
    return std::nullopt;
}

std::optional<DelaisRelance> DelaisRelancePoste() {
    constexpr const char* kSection = "Relances";
    std::map<std::string, std::string>& refusees = RelancesRefusees();
    bool presente = false;
    const auto lire = [&](const char* cle) {
        const std::string texte = LireIniKel(kSection, cle);
        if (texte.empty()) return 0;
        presente = true;
        char* fin = nullptr;
        const long v = std::strtol(texte.c_str(), &fin, 10);
        if (fin != texte.c_str() && *fin == '\0' && v >= 0 && v <= kDelaiRelanceMax) {
            refusees.erase(cle);
            return static_cast<int>(v);
        }
        if (refusees[cle] != texte)
            Signaler(Priorite::Avertissement,
                     std::string(cle) + "=" + TexteExterieur(texte) + " de [Relances] dans " +
                         CheminKelIni() + " doit être un nombre de secondes de 0 à " +
                         std::to_string(kDelaiRelanceMax) + " : 0 pris à la place",
                     {{"KELINI", CheminKelIni()}});
        refusees[cle] = texte;
        return 0;
    };
    DelaisRelance d;
    d.occupe = lire("Occupe");
    d.pas_de_reponse = lire("PasDeReponse");
    d.autre = lire("Autre");
    if (!presente) return std::nullopt;
    return d;
}

ReglagesNotification LireReglagesNotification() {
    ReglagesNotification r;
    r.commande = LireIniKel("Notification", "Commande");
    const std::string rapport = LireIniKel("Notification", "Rapport");
    r.rapport = EgauxSansCasse(rapport, "oui");
    if (!r.rapport && !rapport.empty() && !EgauxSansCasse(rapport, "non"))
        SignalerPanne(Priorite::Avertissement, "Rapport de [Notification] : " + rapport,
                      "Rapport de [Notification] dans " + CheminKelIni() +
                          " doit être oui ou non : non pris à la place",
                      {{"KELINI", CheminKelIni()}});
    const std::string texte = LireIniKel("Notification", "Delai");
    if (texte.empty()) return r;
    char* fin = nullptr;
    const long v = std::strtol(texte.c_str(), &fin, 10);
    if (fin != texte.c_str() && *fin == '\0' && v >= 1 && v <= 3600) {
        r.delai_s = static_cast<int>(v);
    } else {
        // Read at every outcome: said once, not at each.
        SignalerPanne(Priorite::Avertissement, "Delai de [Notification] : " + texte,
                      "Delai de [Notification] dans " + CheminKelIni() +
                          " doit être un nombre de secondes de 1 à 3600 : 30 s pris à la place",
                      {{"KELINI", CheminKelIni()}});
    }
    return r;
}

int JoursConservation() {
    const std::string texte = LireIniKel("Rapports", "Conserver");
    if (texte.empty()) return kJoursConservationParDefaut;
    char* fin = nullptr;
    const long v = std::strtol(texte.c_str(), &fin, 10);
    if (fin != texte.c_str() && *fin == '\0' && v >= 0 && v <= 36500) return static_cast<int>(v);
    // Read at every send: the same wrong value is said once.
    static std::string deja_dit;
    if (texte == deja_dit) return kJoursConservationParDefaut;
    deja_dit = texte;
    Signaler(Priorite::Avertissement,
             "Conserver de [Rapports] dans " + CheminKelIni() +
                 " doit être un nombre de jours de 0 à 36500 : " +
                 std::to_string(kJoursConservationParDefaut) + " jours pris à la place",
             {{"KELINI", CheminKelIni()}});
    return kJoursConservationParDefaut;
}

namespace {
std::string& DerniereRaison() {
    static std::string raison;
    return raison;
}
}  // namespace

bool SignalerPosteInutilisable() {
    const std::string raison = DiagnosticReglagesPoste();
    if (!raison.empty() && raison != DerniereRaison()) {
        // An empty PORT or UTIL is how an administrator stops sending: an
        // event, not a fault (and not held back as a repeated one).
        const bool voulu = raison.rfind("PORT vide", 0) == 0 || raison.rfind("UTIL vide", 0) == 0;
        Signaler(voulu ? Priorite::Notice : Priorite::Avertissement, raison,
                 {{"KELINI", CheminKelIni()}});
    }
    DerniereRaison() = raison;
    return !raison.empty();
}

void OublierPosteInutilisable() { DerniereRaison().clear(); }

}  // namespace vesko
