// vesko-client etat: what the server of this user is doing and what the
// queue holds, in a few aligned lines. Reading the status never starts a
// server (the bus is asked NameHasOwner, and the status call carries
// NO_AUTO_START) nor keeps one alive (Vesko.Etat takes no reference).
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <vector>

// GLib's own types, named without its headers (this header's users need none).
typedef struct _GVariant GVariant;
typedef struct _GDBusConnection GDBusConnection;

namespace vesko::client {

// What the bus said about the server.
struct EtatServeur {
    bool bus_joignable = false;
    bool aucun_bus = false;  // neither a session bus nor the bus of vesko-tenue
    std::string erreur_bus;  // why the bus or the status could not be read
    bool en_marche = false;  // someone owns Vesko.Fonction
    bool etat_lu = false;    // Vesko.Etat answered
    std::string version;
    unsigned pid = 0;
    bool forme_chargee = false;
    bool en_veille = false;
    int id_fax_en_cours = 0;
    bool traitement_actif = false;
    std::string repert_app;
    std::string port_fax;
    // Each line PORT names, the server's own first (several when PORT lists
    // several ports or a SIP port has canaux=N).
    struct Ligne {
        std::string nom;
        unsigned pid = 0;      // its process; 0: not started (nothing for it to send)
        int id_fax = 0;        // the job it sends; 0: none
        bool ecartee = false;  // its device did not open: set aside for a while
    };
    std::vector<Ligne> lignes;
};

// One job of the queue, as the status shows it.
struct JobFile {
    int id = 0;
    std::string numero, concepteur, quand;
    bool en_cours = false;  // EnCours "O": a workstation is sending it
    bool echu = false;      // due: DateHeureEnv is past
    std::string poste;      // the workstation that claimed it; "?" when unknown
};

// One outcome of the log tables.
struct Issue {
    std::string quand, numero, resultat, titre;
    bool envoye = false;  // Journal; otherwise Erreur
};

struct EtatFile {
    bool base_presente = false;
    std::string chemin_base;
    std::vector<JobFile> jobs;
    std::vector<Issue> dernieres;  // newest first
    // Why due jobs are not sent: the settings, users nobody here serves, rows
    // the queue cannot use, outcomes waiting to be written.
    std::vector<std::string> raisons;
};

// Asks the session bus (never activating anything).
EtatServeur LireEtatServeurBus();

// The lines of a status dictionary (Vesko.Etat.Lire's "Lignes"); none when it
// has no such key.
std::vector<EtatServeur::Ligne> LignesDeLEtat(GVariant* etat);
// The lines of the server on connection `c` now; none when it does not
// answer (never activated by the call).
std::vector<EtatServeur::Ligne> LireLignesServeur(GDBusConnection* c);

// Reads the queue and the last `nombre` outcomes of repert/FAX.MDB (walking
// the log tables' date indexes from their newest end, never the whole
// tables), and why nothing is sent. Claims come from the engine's table
// vesko_reclamation when the database has one.
EtatFile LireEtatFile(const std::string& repert, int nombre);

// Why this workstation's settings send nothing: KEL.ini unusable, PORT
// without a device in [Ports], or a device of no known kind.
std::vector<std::string> RaisonsDuPoste();

// The aligned lines.
void EcrireEtat(std::ostream& out, const EtatServeur& s, const EtatFile& f);

// The whole command: the data directory is `repert` when given, else the
// server's own, else the current directory. Returns the exit status.
int AfficherEtat(const std::string& repert, bool repert_donne);

}  // namespace vesko::client
