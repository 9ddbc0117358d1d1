// vesko-client: the command-line client for administrators and scripts. It
// fills the queue, shows the queue and the three log tables, and holds the
// server object over D-Bus as the business application would.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/engine.h"

namespace vesko::client {

// A job as given on the command line.
struct NouveauJob {
    std::string numero;
    std::string image;        // path of the picture file; copied into the data directory
    std::string utilisateur;  // Concepteur
    std::string quand;  // planned time "YYYY-MM-DD HH:MM:SS" or "dd/mm/yyyy hh:nn:ss"; empty: now
    bool mailing = false;
    std::string id_tiers, nom_tiers, titre;
};

// Adds the job to ListeFax of `repert`/FAX.MDB (created with its tables when
// missing); returns its IdFax. Raises ErreurVesko with a French text.
int AjouterJob(const std::string& repert, const NouveauJob& job);

// Prints a table (ListeFax, Journal, Erreur or ResultatMailing) as aligned
// columns.
void AfficherTable(const std::string& repert, const std::string& table);
// Jobs still in the queue.
int CompterJobs(const std::string& repert);

// Writes a fax document from black-and-white PBM pages: a PCX file for one
// page, a DCX file for several (by the extension of `sortie`).
void FaireDocument(const std::string& sortie, const std::vector<std::string>& pages_pbm, int dpi);

struct OptionsTenue {
    bool jusqua_vide = false;
    int delai_max_s = 0;   // 0: none
    bool quitter = false;  // call Quit at the end
};

// The calls on the server object; each returns 0 or prints the server's error
// and returns 1.
int Appeler(const std::string& methode, const std::vector<std::string>& arguments);
int Tenir(const std::string& repert, const std::string& fichier_app, const OptionsTenue& o);

}  // namespace vesko::client
