#include "queue/attente.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "queue/detenteur.h"
#include "queue/fax_envoye.h"
#include "queue/issue_job.h"
#include "queue/tentative_job.h"
#include "settings/reglages_poste.h"
#include "util/fichier_temporaire.h"
#include "util/horloge.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr const char* kPrefixe = ".vesko-attente-";

std::vector<Reglement>& Liste() {
    static std::vector<Reglement> liste;
    return liste;
}

// The folder the pending files of `repert` are kept in, with its final '/'.
// They are this program's own, kept inside the data directory as the
// temporary files are, whether or not RepertApp ends with its separator
// (the application's own files, FAX.MDB and the pictures, are joined to
// RepertApp as it stands): the writer and the reader both name them here.
std::string DossierAttente(const std::string& repert) {
    return repert.empty() || repert.back() == '/' ? repert : repert + "/";
}

std::string NomFichier(const std::string& repert, const Detenteur& d) {
    return DossierAttente(repert) + kPrefixe + d.poste + "-" + std::to_string(d.pid);
}

// One field of a line: tabs, line ends and backslashes escaped.
std::string Echappe(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c == '\\')
            r += "\\\\";
        else if (c == '\t')
            r += "\\t";
        else if (c == '\n')
            r += "\\n";
        else if (c == '\r')
            r += "\\r";
        else
            r += c;
    }
    return r;
}

std::string Desechappe(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            r += s[i];
            continue;
        }
        const char c = s[++i];
        r += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    }
    return r;
}

std::string Date(const Valeur& v) {
    return v.Genre() == GenreValeur::Date ? v.EnDate().TexteIso() : std::string();
}

// The line of a pending file that an outcome's attempt not written yet
// (vesko_tentative) takes, after its outcome's line: a process that reads
// the file afresh writes them with the outcome. An older reader skips it as
// a line it does not know.
constexpr const char* kMarqueTentative = "tentative";

// Joins `champs` into one line of escaped fields.
std::string Joindre(const std::vector<std::string>& champs) {
    std::string ligne;
    for (size_t i = 0; i < champs.size(); ++i) {
        if (i > 0) ligne += '\t';
        ligne += Echappe(champs[i]);
    }
    return ligne;
}

std::vector<std::string> Separer(const std::string& ligne) {
    std::vector<std::string> c;
    std::string champ;
    std::istringstream flux(ligne);
    while (std::getline(flux, champ, '\t')) c.push_back(Desechappe(champ));
    // A last field left empty is a field all the same.
    if (!ligne.empty() && ligne.back() == '\t') c.emplace_back();
    return c;
}

std::string LigneTentative(const TentativeJob& t) {
    return Joindre({
        kMarqueTentative,
        std::to_string(t.id_fax),
        std::to_string(t.numero),
        t.debut.TexteIso(),
        t.fin.TexteIso(),
        t.numero_compose,
        t.correspondant,
        std::to_string(t.pages_envoyees),
        std::to_string(t.pages),
        std::to_string(t.debit),
        t.ecm ? "1" : "0",
        t.compression,
        std::to_string(t.statut_t30),
        t.resultat_t30,
        t.resultat,
        t.peripherique,
        t.port,
        t.poste,
        // What the attempt asked for, after the first eighteen: a reader
        // that knows only those leaves them.
        std::to_string(t.palier),
        std::to_string(t.debit_demande),
        t.ecm_demande ? "1" : "0",
        t.media,
        t.t38_offert ? "1" : "0",
        t.descente ? "1" : "0",
        std::to_string(t.trames_reemises),
    });
}

// The attempt of a line LigneTentative wrote; fields a newer writer added
// after these are left.
std::optional<TentativeJob> TentativeDepuis(const std::vector<std::string>& c) {
    if (c.size() < 18 || c[0] != kMarqueTentative) return std::nullopt;
    try {
        TentativeJob t;
        t.id_fax = std::stoi(c[1]);
        t.numero = static_cast<int16_t>(std::stoi(c[2]));
        if (auto d = DateHeure::Lire(c[3])) t.debut = *d;
        if (auto d = DateHeure::Lire(c[4])) t.fin = *d;
        t.numero_compose = c[5];
        t.correspondant = c[6];
        t.pages_envoyees = static_cast<int16_t>(std::stoi(c[7]));
        t.pages = static_cast<int16_t>(std::stoi(c[8]));
        t.debit = std::stoi(c[9]);
        t.ecm = c[10] == "1";
        t.compression = c[11];
        t.statut_t30 = static_cast<int16_t>(std::stoi(c[12]));
        t.resultat_t30 = c[13];
        t.resultat = c[14];
        t.peripherique = c[15];
        t.port = c[16];
        t.poste = c[17];
        if (c.size() >= 25) {
            t.palier = static_cast<int16_t>(std::stoi(c[18]));
            t.debit_demande = std::stoi(c[19]);
            t.ecm_demande = c[20] == "1";
            t.media = c[21];
            t.t38_offert = c[22] == "1";
            t.descente = c[23] == "1";
            t.trames_reemises = std::stoi(c[24]);
        }
        return t;
    } catch (const std::exception& e) {
        IgnorerErreur("lecture d'une tentative en attente", e.what());
        return std::nullopt;
    }
}

// The lines of `r`: its own, then one per attempt it still has to write.
std::string VersLignes(const Reglement& r) {
    const std::vector<std::string> champs = {
        r.base,
        r.repert,
        r.fichier_app,
        r.detenteur.poste,
        std::to_string(r.detenteur.pid),
        r.detenteur.demarrage,
        r.remise ? "1" : "0",
        std::to_string(r.ligne.id_fax),
        r.ligne.num_fax,
        Date(r.ligne.date_creat),
        r.ligne.concepteur,
        r.ligne.fichier_pcx,
        r.ligne.id_tiers,
        r.ligne.nom_tiers,
        r.ligne.titre_fax,
        r.ligne.mailing ? "1" : "0",
        r.issue.texte,
        std::to_string(r.issue.tentatives),
        std::to_string(r.issue.pages),
        std::to_string(r.issue.debit),
        std::to_string(r.issue.duree),
        r.issue.quand.TexteIso(),
        r.issue.interrompue ? "1" : "0",
        r.issue.correspondant,
    };
    std::string lignes = Joindre(champs) + "\n";
    for (const TentativeJob& t : r.issue.tentatives_a_ecrire) lignes += LigneTentative(t) + "\n";
    return lignes;
}

std::optional<Reglement> DepuisLigne(const std::vector<std::string>& c) {
    // A file written before the far end's identity was kept has 23 fields.
    if (c.size() != 23 && c.size() != 24) return std::nullopt;
    try {
        Reglement r;
        r.base = c[0];
        r.repert = c[1];
        r.fichier_app = c[2];
        r.detenteur = {c[3], std::stoi(c[4]), c[5]};
        r.remise = c[6] == "1";
        r.ligne.id_fax = std::stoi(c[7]);
        r.ligne.num_fax = c[8];
        if (auto d = DateHeure::Lire(c[9])) r.ligne.date_creat = Valeur(*d);
        r.ligne.concepteur = c[10];
        r.ligne.fichier_pcx = c[11];
        r.ligne.id_tiers = c[12];
        r.ligne.nom_tiers = c[13];
        r.ligne.titre_fax = c[14];
        r.ligne.mailing = c[15] == "1";
        r.issue.texte = c[16];
        r.issue.tentatives = static_cast<int16_t>(std::stoi(c[17]));
        r.issue.pages = static_cast<int16_t>(std::stoi(c[18]));
        r.issue.debit = static_cast<int16_t>(std::stoi(c[19]));
        r.issue.duree = static_cast<int16_t>(std::stoi(c[20]));
        if (auto d = DateHeure::Lire(c[21])) r.issue.quand = *d;
        r.issue.interrompue = c[22] == "1";
        if (c.size() > 23) r.issue.correspondant = c[23];
        return r;
    } catch (const std::exception& e) {
        IgnorerErreur("lecture d'une ligne de résultats en attente", e.what());
        return std::nullopt;
    }
}

void SupprimerProvisoire(const std::string& provisoire) {
    if (::unlink(provisoire.c_str()) != 0 && errno != ENOENT)
        IgnorerErreur("suppression de " + provisoire, std::strerror(errno));
}

// Writes this process's pending file of `repert` afresh, or removes it when
// nothing of that directory waits any more.
void EcrireFichier(const std::string& repert) {
    const std::string chemin = NomFichier(repert, DetenteurCourant());
    std::string contenu;
    for (const Reglement& r : Liste())
        if (r.repert == repert) contenu += VersLignes(r);
    if (contenu.empty()) {
        if (::unlink(chemin.c_str()) != 0 && errno != ENOENT) {
            IgnorerErreur("suppression de " + chemin, std::strerror(errno));
        }
        return;
    }
    const std::string provisoire = chemin + ".tmp";
    if (!EcrireFichierPrive(provisoire, contenu)) {
        // A full disk: the memory still holds it while the process lives,
        // and the file cut short goes at once rather than at the next
        // start's clean-up.
        IgnorerErreur("écriture de " + provisoire, std::strerror(errno));
        SupprimerProvisoire(provisoire);
        return;
    }
    if (std::rename(provisoire.c_str(), chemin.c_str()) != 0) {
        IgnorerErreur("remplacement de " + chemin, std::strerror(errno));
        SupprimerProvisoire(provisoire);
    }
}

// Takes over the pending files of ended processes of this workstation.
void RecupererFichiersAttente(const std::string& repert) {
    DIR* dossier = ::opendir(repert.empty() ? "." : repert.c_str());
    if (dossier == nullptr) return;
    std::vector<std::string> fichiers;
    const std::string debut = std::string(kPrefixe) + DetenteurCourant().poste + "-";
    while (dirent* e = ::readdir(dossier)) {
        const std::string nom = e->d_name;
        if (nom.rfind(debut, 0) == 0 && nom.find(".tmp") == std::string::npos)
            fichiers.push_back(nom);
    }
    ::closedir(dossier);
    const DateHeure maintenant = HorlogeCourante().Maintenant();
    for (const std::string& nom : fichiers) {
        if (nom == std::string(kPrefixe) + DetenteurCourant().poste + "-" +
                       std::to_string(DetenteurCourant().pid))
            continue;
        const std::string chemin = DossierAttente(repert) + nom;
        std::ifstream f(chemin);
        std::vector<Reglement> lus;
        std::string ligne;
        bool vivant = false;
        bool dernier_lu = false;  // the last outcome line was read into `lus`
        while (std::getline(f, ligne)) {
            const std::vector<std::string> champs = Separer(ligne);
            if (!champs.empty() && champs[0] == kMarqueTentative) {
                // An attempt of the outcome read just before (not of an
                // earlier one when that line could not be read).
                auto t = TentativeDepuis(champs);
                if (t && dernier_lu && t->id_fax == lus.back().ligne.id_fax)
                    lus.back().issue.tentatives_a_ecrire.push_back(std::move(*t));
                continue;
            }
            auto r = DepuisLigne(champs);
            dernier_lu = r.has_value();
            if (!r) continue;
            if (!DetenteurDisparu(r->detenteur, Valeur(maintenant), maintenant)) {
                vivant = true;
                break;
            }
            lus.push_back(std::move(*r));
        }
        if (vivant) continue;
        for (Reglement& r : lus) Liste().push_back(std::move(r));
        if (!lus.empty()) EcrireFichier(repert);
        if (::unlink(chemin.c_str()) != 0) {
            IgnorerErreur("suppression de " + chemin, std::strerror(errno));
        }
    }
}

// Whether an outcome found settled was settled by this very process: its
// commit went through while the acknowledgement was lost (the connection cut
// by a restart of the database server), so the write was reported failed and
// what follows it outside the database (the picture, the NbFax countdown) is
// still owed. While this process lives, no other process of its workstation
// takes over its claims, and another workstation's settlement leaves a link
// naming that workstation. A pending outcome taken over from an ended process
// stays in doubt (that process, or whoever recovered its claim, may have done
// the rest): nothing more is done for it. A mailing job never comes here
// with anything owed: its claim outlives the outcome until the countdown is
// done (DejaFaite), so a claim gone means that all was done.
bool EcritureAbouti(Reclamations& recl, const Reglement& r) {
    if (r.remise || r.ligne.mailing || !(r.detenteur == DetenteurCourant())) return false;
    std::optional<LienIssue> lien;
    EssayerEtape("lecture du lien du fax " + std::to_string(r.ligne.id_fax),
                 [&] { lien = LireLienIssue(*recl.Base(), r.ligne.id_fax); });
    if (!lien || lien->poste != PosteStocke(DetenteurCourant().poste)) return false;
    Signaler(Priorite::Notice,
             "fax " + std::to_string(r.ligne.id_fax) +
                 " : résultat déjà enregistré (la validation avait abouti sans réponse)",
             {{"IDFAX", std::to_string(r.ligne.id_fax)}});
    return true;
}

}  // namespace

void MettreEnAttente(Reglement r) {
    const std::string repert = r.repert;
    Signaler(Priorite::Avertissement,
             "fax " + std::to_string(r.ligne.id_fax) + " : " +
                 (r.remise ? "retour dans la file" : "résultat « " + r.issue.texte + " »") +
                 " en attente d'écriture",
             {{"IDFAX", std::to_string(r.ligne.id_fax)}});
    Liste().push_back(std::move(r));
    EcrireFichier(repert);
}

void ReglerEnAttente(Reclamations& recl, const std::string& repert,
                     const std::function<void(const Reglement&)>& apres) {
    RecupererFichiersAttente(repert);
    if (Liste().empty() || !recl.Base() || !recl.Base()->IsOpen()) return;
    const std::string base = recl.Base()->Name();
    std::vector<std::string> touches;
    for (auto it = Liste().begin(); it != Liste().end();) {
        if (it->base != base) {
            ++it;
            continue;
        }
        const Ecriture e = it->remise
                               ? recl.RemettreEnFile(it->ligne.id_fax, it->detenteur, it->issue)
                               : recl.EnregistrerIssue(it->ligne, it->issue, it->detenteur);
        if (e == Ecriture::AReessayer) {
            ++it;
            continue;
        }
        const bool faite = e == Ecriture::Faite || e == Ecriture::DejaFaite ||
                           (e == Ecriture::PlusANous && EcritureAbouti(recl, *it));
        if (faite && apres) apres(*it);
        if (!faite && !it->remise) {
            // Settled by a process that took the claim over, or the file was
            // replaced or deleted since: the outcome is said, since no table
            // will hold it.
            SignalerEvenement(Priorite::Avertissement,
                              "fax " + std::to_string(it->ligne.id_fax) + " vers " +
                                  it->ligne.num_fax + " : résultat « " + it->issue.texte + " » (" +
                                  std::to_string(it->issue.tentatives) +
                                  " essai(s)) non écrit, sa réclamation n'est pas dans " +
                                  TexteExterieur(base) +
                                  " (reprise ailleurs, ou base supprimée ou remplacée depuis)",
                              {{"IDFAX", std::to_string(it->ligne.id_fax)}, {"BASE", base}});
        }
        touches.push_back(it->repert);
        it = Liste().erase(it);
    }
    for (const std::string& r : touches) EcrireFichier(r);
}

void NettoyerTemporaires(const std::string& repert, bool maintenant) {
    static std::map<std::string, double> derniers;  // by directory, monotonic seconds
    constexpr double kUnJour = 24 * 3600;
    const double t = HorlogeCourante().Monotone();
    const auto it = derniers.find(repert);
    if (!maintenant && it != derniers.end() && t - it->second < kUnJour) return;
    derniers[repert] = t;
    const size_t n = SupprimerTemporairesOrphelins(repert, kPrefixeFichierTemp, ".TMP", true) +
                     SupprimerTemporairesOrphelins(repert, kPrefixe, ".tmp", false);
    if (n > 0)
        Signaler(Priorite::Notice,
                 std::to_string(n) + " fichier(s) temporaire(s) de processus terminés supprimé(s)",
                 {{"REPERTAPP", repert}});
    const int jours = JoursConservation();
    if (const size_t envoyes = NettoyerFaxEnvoyes(repert, jours); envoyes > 0)
        Signaler(Priorite::Notice,
                 std::to_string(envoyes) + " fax envoyé(s) conservé(s) plus de " +
                     std::to_string(jours) + " jour(s) supprimé(s)",
                 {{"REPERTAPP", repert}});
}

size_t NombreEnAttente() { return Liste().size(); }

}  // namespace vesko
