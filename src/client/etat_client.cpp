#include "client/etat_client.h"

#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "client/bus.h"
#include "database/moteur.h"
#include "database/ouverture.h"
#include "device/type_peripherique.h"
#include "queue/reclamation.h"
#include "queue/relance.h"
#include "settings/ini.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/texte.h"
#include "util/valeur.h"

namespace vesko::client {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNom = "Vesko.Fonction";
constexpr int kDelaiEtatMs = 5000;

std::string Texte(const Valeur& v) {
    if (v.EstVide() || v.EstNul()) return "";
    if (v.Genre() == GenreValeur::Date) return v.EnDate().TexteIso();
    return v.EnTexte();
}

bool Booleen(GVariant* dict, const char* cle) {
    gboolean b = FALSE;
    return g_variant_lookup(dict, cle, "b", &b) && b;
}

std::string Chaine(GVariant* dict, const char* cle) {
    const gchar* s = nullptr;
    return g_variant_lookup(dict, cle, "&s", &s) && s != nullptr ? s : "";
}

std::string Pluriel(size_t n, const char* mot) {
    return std::to_string(n) + " " + mot + (n > 1 ? "s" : "");
}

}  // namespace

std::vector<EtatServeur::Ligne> LignesDeLEtat(GVariant* etat) {
    std::vector<EtatServeur::Ligne> lignes;
    GVariant* l = g_variant_lookup_value(etat, "Lignes", G_VARIANT_TYPE("a(suib)"));
    if (l == nullptr) return lignes;
    GVariantIter it;
    g_variant_iter_init(&it, l);
    const gchar* nom = nullptr;
    guint32 pid = 0;
    gint32 id = 0;
    gboolean ecartee = FALSE;
    while (g_variant_iter_next(&it, "(&suib)", &nom, &pid, &id, &ecartee))
        lignes.push_back({nom, pid, id, ecartee != FALSE});
    g_variant_unref(l);
    return lignes;
}

std::vector<EtatServeur::Ligne> LireLignesServeur(GDBusConnection* c) {
    GVariant* r = g_dbus_connection_call_sync(
        c, kNom, "/Vesko/Fonction", "Vesko.Etat", "Lire", nullptr, G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, kDelaiEtatMs, nullptr, nullptr);
    if (r == nullptr) return {};
    GVariant* d = g_variant_get_child_value(r, 0);
    std::vector<EtatServeur::Ligne> lignes = LignesDeLEtat(d);
    g_variant_unref(d);
    g_variant_unref(r);
    return lignes;
}

EtatServeur LireEtatServeurBus() {
    EtatServeur s;
    GError* err = nullptr;
    GDBusConnection* c = NouvelleConnexion(s.erreur_bus, &s.aucun_bus);
    if (c == nullptr) return s;
    s.bus_joignable = true;
    // The bus itself answers: asking never starts the server.
    GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "NameHasOwner",
                                              g_variant_new("(s)", kNom), G_VARIANT_TYPE("(b)"),
                                              G_DBUS_CALL_FLAGS_NONE, kDelaiEtatMs, nullptr, &err);
    if (r == nullptr) {
        s.erreur_bus = err != nullptr ? err->message : "?";
        g_clear_error(&err);
        g_object_unref(c);
        return s;
    }
    gboolean present = FALSE;
    g_variant_get(r, "(b)", &present);
    g_variant_unref(r);
    s.en_marche = present;
    if (present) {
        // NO_AUTO_START: a server that left in between is not started again.
        r = g_dbus_connection_call_sync(c, kNom, "/Vesko/Fonction", "Vesko.Etat", "Lire", nullptr,
                                        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        kDelaiEtatMs, nullptr, &err);
        if (r == nullptr) {
            if (err != nullptr && g_dbus_error_is_remote_error(err))
                g_dbus_error_strip_remote_error(err);
            s.erreur_bus = err != nullptr ? err->message : "?";
            g_clear_error(&err);
        } else {
            GVariant* d = g_variant_get_child_value(r, 0);
            s.etat_lu = true;
            s.version = Chaine(d, "Version");
            guint32 pid = 0;
            if (g_variant_lookup(d, "Pid", "u", &pid)) s.pid = pid;
            s.forme_chargee = Booleen(d, "FormeChargee");
            s.en_veille = Booleen(d, "EnVeille");
            gint32 id = 0;
            if (g_variant_lookup(d, "IdFaxEnCours", "i", &id)) s.id_fax_en_cours = id;
            s.traitement_actif = Booleen(d, "TraitementActif");
            s.repert_app = Chaine(d, "RepertApp");
            s.port_fax = Chaine(d, "PortFax");
            s.lignes = LignesDeLEtat(d);
            g_variant_unref(d);
            g_variant_unref(r);
        }
    }
    g_object_unref(c);
    return s;
}

EtatFile LireEtatFile(const std::string& repert, int nombre) {
    EtatFile f;
    f.chemin_base = CheminBaseFax(repert);
    if (ConnexionBase().empty() && !fs::is_regular_file(f.chemin_base)) return f;
    f.base_presente = true;
    auto base = OuvrirBaseFax(repert, false);
    if (!ConnexionBase().empty()) f.chemin_base = "PostgreSQL ([Base] Connexion de KEL.ini)";

    const DateHeure maintenant = HorlogeCourante().Maintenant();
    const std::string util = UtilisateursPoste();
    std::set<std::string> non_servis;
    size_t echus_non_servis = 0;
    // Jobs put back after a failure wait for their retry as jobs planned later do.
    const std::map<int32_t, Relance> relances = ListerRelances(*base);
    auto rs = base->OpenRecordset("ListeFax");
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
        JobFile j;
        std::string probleme;
        try {
            j.id = rs->GetField("IdFax").EnLong();
            j.numero = Texte(rs->GetField("NumFax"));
            j.concepteur = Texte(rs->GetField("Concepteur"));
            const Valeur quand = rs->GetField("DateHeureEnv");
            j.quand = Texte(quand);
            j.en_cours = Texte(rs->GetField("EnCours")) == "O";
            // A job without a date is due: the queue scan takes it at once.
            j.echu = quand.EstNul() || quand.EstVide() ||
                     (quand.Genre() == GenreValeur::Date && quand.EnDate() <= maintenant);
            if (const auto r = relances.find(j.id); r != relances.end())
                j.echu = j.echu && !(maintenant < r->second.pas_avant);
            if (!quand.EstNul() && !quand.EstVide() && quand.Genre() != GenreValeur::Date)
                probleme = "DateHeureEnv n'est pas une date (« " + j.quand + " »)";
            else if (j.numero.find('\0') != std::string::npos)
                probleme = "NumFax illisible (binaire) : il ne sera pas composé";
            else if (LongueurUtf8(j.numero) > 30)
                probleme = "NumFax de " + std::to_string(LongueurUtf8(j.numero)) +
                           " caractères, plus que son champ : il ne sera pas composé";
        } catch (const ErreurVesko& e) {
            probleme = std::string("ligne illisible : ") + e.Description();
        }
        if (!probleme.empty()) {
            f.raisons.push_back("fax " + (j.id != 0 ? std::to_string(j.id) : std::string("?")) +
                                " inutilisable : " + probleme);
            continue;
        }
        if (j.echu && !j.en_cours && !UtilisateurServi(util, j.concepteur)) {
            ++echus_non_servis;
            non_servis.insert(j.concepteur);
        }
        f.jobs.push_back(std::move(j));
    }
    rs->Close();
    if (echus_non_servis > 0) {
        std::string qui;
        for (const auto& u : non_servis)
            qui += (qui.empty() ? "" : ", ") + (u.empty() ? "(vide)" : u);
        f.raisons.push_back(Pluriel(echus_non_servis, "fax échu") +
                            " d'utilisateurs qu'aucun "
                            "poste d'ici ne sert (UTIL de KEL.ini) : " +
                            qui);
    }

    // Which workstation claimed a job lives in the engine's own table, when
    // this database has one; otherwise the workstation is unknown.
    std::map<int, std::string> postes;
    for (const auto& [id, detenteur] : Reclamations::Lister(*base)) postes[id] = detenteur.poste;
    for (auto& j : f.jobs) {
        if (!j.en_cours) continue;
        auto it = postes.find(j.id);
        j.poste = it != postes.end() && !it->second.empty() ? it->second : "?";
    }

    // The newest outcomes: each log table from the newest end of its date
    // index, `nombre` rows at most, then the two merged.
    using TableIndex = std::pair<const char*, const char*>;
    for (const auto& [table, index] :
         {TableIndex{"Journal", "DateHeureEnv"}, TableIndex{"Erreur", "Date"}}) {
        auto log = base->OpenRecordset(table);
        log->SetIndex(index);
        log->Seek(">=", Valeur(DateHeure::DepuisElements(9999, 12, 31, 23, 59, 59)));
        int n = 0;
        for (bool fin = log->NoMatch(); !fin && n < nombre; log->MoveNext(), fin = log->Eof()) {
            Issue i;
            i.quand = Texte(log->GetField("DateHeureEnv"));
            i.numero = Texte(log->GetField("NumFax"));
            i.resultat = Texte(log->GetField("Resultat"));
            i.titre = Texte(log->GetField("TitreFax"));
            i.envoye = std::string(table) == "Journal";
            f.dernieres.push_back(std::move(i));
            ++n;
        }
        log->Close();
    }
    // ISO dates sort as texts; a row without a date goes last.
    std::stable_sort(f.dernieres.begin(), f.dernieres.end(),
                     [](const Issue& a, const Issue& b) { return a.quand > b.quand; });
    if (f.dernieres.size() > static_cast<size_t>(nombre)) f.dernieres.resize(nombre);
    base->Close();

    // Outcomes a server could not write yet wait in files of the directory.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(repert, ec)) {
        const std::string nom = e.path().filename().string();
        if (nom.rfind(".vesko-attente-", 0) == 0)
            f.raisons.push_back("résultats en attente d'écriture dans " + nom +
                                " (le serveur qui les a les écrira à son prochain cycle)");
    }
    return f;
}

std::vector<std::string> RaisonsDuPoste() {
    std::vector<std::string> r;
    if (std::string d = DiagnosticReglagesPoste(); !d.empty()) {
        r.push_back(d);
        return r;
    }
    // Each port PORT lists (one with several channels, once).
    std::set<std::string> vus;
    const std::vector<LignePoste> lignes = LignesPoste();
    const bool seul = lignes.size() == 1;
    for (const LignePoste& l : lignes) {
        if (!vus.insert(l.port).second) continue;
        const std::string peripherique = PeripheriqueDuPort(l.port);
        if (peripherique.empty()) {
            r.push_back("le port " + l.port + " n'a pas d'appareil dans [Ports] de " +
                        CheminKelIni() +
                        (seul ? " : rien n'est envoyé" : " : rien n'y est envoyé"));
        } else if (TypePeripherique(peripherique).genre == GenrePeripherique::Inconnu) {
            r.push_back("appareil inconnu pour le port " + l.port + " dans [Ports] de " +
                        CheminKelIni() + " : « " + peripherique + " »");
        }
    }
    return r;
}

void EcrireEtat(std::ostream& out, const EtatServeur& s, const EtatFile& f) {
    auto ligne = [&](const std::string& titre, const std::string& valeur) {
        out << titre << std::string(LongueurUtf8(titre) < 11 ? 11 - LongueurUtf8(titre) : 0, ' ')
            << ": " << valeur << '\n';
    };
    auto suite = [&](const std::string& valeur) { out << std::string(13, ' ') << valeur << '\n'; };

    if (s.aucun_bus) {
        ligne("serveur", "arrêté (ni bus de session, ni bus de vesko-tenue)");
    } else if (!s.bus_joignable) {
        ligne("serveur", "inconnu (bus de session injoignable : " + s.erreur_bus + ")");
    } else if (!s.en_marche) {
        ligne("serveur", "arrêté (aucun serveur pour cet utilisateur)");
    } else if (!s.etat_lu) {
        ligne("serveur", "en marche ; état illisible (" + s.erreur_bus + ")");
    } else {
        ligne("serveur",
              "en marche (pid " + std::to_string(s.pid) + ", version " + s.version + ")");
        std::string activite;
        if (!s.forme_chargee) {
            activite = "en attente d'InitDonneeFax";
        } else if (s.en_veille) {
            activite = "en veille";
        } else if (s.id_fax_en_cours != 0) {
            activite = "éveillé, envoie le fax " + std::to_string(s.id_fax_en_cours);
        } else {
            activite = "éveillé, rien en ligne";
        }
        ligne("activité", activite);
        ligne("répertoire", s.repert_app.empty() ? "(aucun)" : s.repert_app);
        ligne("port", s.port_fax.empty() ? "(aucun : rien n'est envoyé)" : s.port_fax);
        // Several lines: what each one does.
        if (s.lignes.size() > 1) {
            bool premiere = true;
            for (const auto& l : s.lignes) {
                const std::string texte =
                    l.nom + " : " +
                    (l.id_fax != 0 ? "envoie le fax " + std::to_string(l.id_fax)
                     : l.ecartee   ? "laissée de côté (son appareil ne s'ouvre pas)"
                     : l.pid != 0  ? "libre"
                                   : "libre (rien à envoyer)");
                if (premiere) {
                    ligne("lignes", texte);
                } else {
                    suite(texte);
                }
                premiere = false;
            }
        }
    }

    if (!f.base_presente) {
        ligne("file", "pas de base " + f.chemin_base);
        return;
    }
    size_t echus = 0, a_venir = 0, en_cours = 0;
    for (const auto& j : f.jobs) {
        if (j.en_cours) {
            ++en_cours;
        } else if (j.echu) {
            ++echus;
        } else {
            ++a_venir;
        }
    }
    ligne("file", std::to_string(f.jobs.size()) + " fax : " + Pluriel(echus, "échu") + ", " +
                      std::to_string(a_venir) + " à venir, " + std::to_string(en_cours) +
                      " en cours");
    bool premier = true;
    for (const auto& j : f.jobs) {
        if (!j.en_cours) continue;
        const std::string texte = "fax " + std::to_string(j.id) + " vers " + j.numero +
                                  (j.concepteur.empty() ? "" : " (" + j.concepteur + ")") +
                                  ", poste " + j.poste;
        if (premier) {
            ligne("en cours", texte);
        } else {
            suite(texte);
        }
        premier = false;
    }
    premier = true;
    for (const auto& i : f.dernieres) {
        const std::string texte = (i.quand.empty() ? std::string(19, ' ') : i.quand) +
                                  (i.envoye ? "  envoyé  " : "  échec   ") + i.numero + " : " +
                                  i.resultat;
        if (premier) {
            ligne("derniers", texte);
        } else {
            suite(texte);
        }
        premier = false;
    }
    if (premier) ligne("derniers", "(aucun résultat)");
    premier = true;
    for (const auto& r : f.raisons) {
        if (premier) {
            ligne("à voir", r);
        } else {
            suite(r);
        }
        premier = false;
    }
}

int AfficherEtat(const std::string& repert, bool repert_donne) {
    const EtatServeur s = LireEtatServeurBus();
    std::string dossier = repert;
    if (!repert_donne && s.etat_lu && !s.repert_app.empty()) dossier = s.repert_app;
    EtatFile f;
    std::string erreur_base;
    try {
        f = LireEtatFile(dossier, 5);
    } catch (const ErreurVesko& e) {
        erreur_base = e.Description();
    }
    const auto poste = RaisonsDuPoste();
    f.raisons.insert(f.raisons.begin(), poste.begin(), poste.end());
    std::ostringstream out;
    EcrireEtat(out, s, f);
    std::cout << out.str();
    if (!erreur_base.empty()) {
        std::cerr << "vesko-client: " << erreur_base << std::endl;
        return 1;
    }
    return 0;
}

}  // namespace vesko::client
