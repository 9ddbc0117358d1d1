// A test bench for the queue: a data directory with its FAX.MDB, KEL.ini and
// client settings file, a clock the test sets, and a scripted fax device whose
// actions end through the event loop like a real one. The server procedures
// run in this process; the test plays the client through the SQLite C API.
#pragma once

#include <sqlite3.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "device/peripherique.h"
#include "util/horloge.h"

namespace vesko::test {

class HorlogeTest : public Horloge {
  public:
    DateHeure Maintenant() override { return maintenant_; }
    double Monotone() override { return monotone_; }
    DateHeure maintenant_ = DateHeure::DepuisElements(2026, 12, 14, 10, 10, 0);
    double monotone_ = 1000.0;
};

// What one send (kActionEmettre) of the scripted device ends with.
struct EnvoiScripte {
    EnvoiScripte(int e = 0, int p = 1, int c = 5, std::function<void()> f = {})
        : fax_error(e), pages(p), code_vitesse(c), pendant(std::move(f)) {}
    int fax_error = 0;
    int pages = 1;
    int code_vitesse = 5;
    std::function<void()> pendant;  // runs nested while the send is under way
    std::string correspondant;      // the far end's identity the call reports
    int statut_t30 = -2;  // the T.30 completion code a failure reports; -2: 8 (incompatible)
};

struct Appel {
    int action;
    ParametresFax p;
};

struct ScriptPeripherique {
    bool ouverture = true;
    std::deque<EnvoiScripte> envois;  // one per dial; empty: success
    std::vector<Appel> appels;
    bool verifier_image = false;  // the conversion fails with 32015 for a missing picture
    double duree_envoi = 7;       // seconds the fake monotonic clock moves per send
    // Runs nested while each action is under way (before the dial's own work).
    std::function<void(int action)> pendant_action;
    std::vector<std::string> numeros() const;
};

// The rows of `sql` on the connection `db`, as text ("<null>" for null); a
// statement that does not prepare fails the test.
std::vector<std::vector<std::string>> LignesSql(sqlite3* db, const std::string& sql);

class BancFile {
    RepertoireTemporaire tmp_;

  public:
    // `connexion`: the queue in that PostgreSQL database ([Base] Connexion)
    // instead of FAX.MDB; the client's own SQLite connection is then not
    // opened (Requete and Executer are for FAX.MDB only).
    explicit BancFile(const std::string& connexion = "");
    ~BancFile();

    std::string repert;  // with its trailing '/'
    std::string fichier_app;
    std::string kel;
    HorlogeTest clock;
    std::shared_ptr<ScriptPeripherique> script = std::make_shared<ScriptPeripherique>();

    void Kel(const std::string& cle, const std::string& valeur);
    void App(const std::string& cle, const std::string& valeur);
    std::string LireApp(const std::string& cle);

    // Adds a job as the client does; returns its IdFax.
    int AjouterJob(const std::map<std::string, std::string>& champs);
    // A picture file in the data directory.
    void CreerFichier(const std::string& nom);
    bool FichierExiste(const std::string& nom) const;

    // Runs a query on the client's own connection; rows as text ("" for null
    // is written "<null>").
    std::vector<std::vector<std::string>> Requete(const std::string& sql);
    void Executer(const std::string& sql);

    // The client's connection closed, as a client does before replacing or
    // deleting FAX.MDB, and opened again on whatever file has the name now.
    void FermerClient();
    void OuvrirClient();

  private:
    sqlite3* client_ = nullptr;
};

}  // namespace vesko::test
