// What the load program checks once every server has stopped: the final
// state of FAX.MDB and the call records of the simulated devices, compared
// with the jobs it queued. Pure functions, so that the checks themselves are
// tested on states made by hand (tests/charge/).
//
// A job is known by its IdTiers, unique per job and copied into every log
// table (ResultatMailing has no NumFax); its NumFax is unique too and is what
// the device records when it dials.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::charge {

// The text the queue gives a send that was cut short and may have reached the
// far end; such a job may have been dialled more than once.
inline constexpr std::string_view kDebutInterrompu = "Envoi interrompu";

struct Job {
    std::string id_tiers;
    std::string num_fax;
    bool mailing = false;
    std::string image;  // its picture, as FichierPCX names it; empty: unknown
};

// One row of Journal, Erreur or ResultatMailing (num_fax empty for the last).
struct LigneLog {
    std::string table;
    std::string id_tiers;
    std::string num_fax;
    std::string resultat;
};

// A row still in ListeFax.
struct LigneFile {
    std::string id_tiers;
    std::string en_cours;
};

struct EtatFinal {
    std::vector<Job> jobs;  // what was queued
    std::vector<LigneLog> lignes;
    std::vector<LigneFile> file;
    int reclamations = -1;  // rows of vesko_reclamation; -1 when the table does not exist
    // How far the servers counted NbFax down, all their client files together
    // (each starts at 0): one count per finished mailing job.
    int decomptes_nbfax = 0;
    // The pictures of `jobs` (Job::image) still in the data directory.
    std::set<std::string> images_restantes;
    // The IdFax of every link of vesko_issue, one per log row: the jobs logged.
    std::vector<std::string> liens;
    // The IdFax the servers' notification programs were given, once per run.
    std::multiset<std::string> notifies;
    // Whether the servers were asked for a transmission report with each
    // notification ([Notification] Rapport=oui), and the IdFax of the runs
    // that were handed one (a file that was there and not empty).
    bool rapports = false;
    std::set<std::string> rapportes;
    // Rows of vesko_notification left (notifications owed); -1 when the table
    // does not exist.
    int notifications_dues = -1;
};

// The dials read from the devices' call records.
struct Appels {
    int total = 0;                          // dial lines (of kActionEmettre)
    int sans_numero = 0;                    // of which carry no number of ours
    std::map<std::string, int> par_numero;  // NumFax -> dials
};

// Adds the dials of one call record to `appels`. A dial is a line whose first
// two words are "action" and the code of kActionEmettre; the number is any run of digits on that
// line that is one of `numeros`. Other lines, and a last line cut short, are skipped.
void LireJournalPeripherique(std::string_view texte, const std::set<std::string>& numeros,
                             Appels& appels);

// One invariant: whether it holds, and what breaks it (a few examples).
struct Verdict {
    bool tenu = true;
    std::string detail;
};

struct Bilan {
    Verdict une_ligne;            // a. every job in exactly one log row
    Verdict pas_de_double;        // b. no job dialled twice, but the interrupted ones
    Verdict aucun_perdu;          // c. the queue empty, every job in the logs
    Verdict aucun_reclame;        // d. no row at "O", no claim left
    Verdict mailings;             // e. every mailing job in ResultatMailing, counted down once
    Verdict images;               // f. no picture left of a single fax sent
    Verdict notifications;        // g. every job logged notified at least once, with its
                                  // report when reports were asked
    int envoyes = 0;              // jobs logged as sent (Journal, or a mailing row saying so)
    int interrompus = 0;          // jobs whose log row says the send was interrupted
    int doublons = 0;             // jobs dialled twice or more outside the interrupted ones
    int perdus = 0;               // jobs neither in the queue nor in the logs
    int en_file = 0;              // rows left in ListeFax
    int journalises_en_file = 0;  // of which already have their log row
    int reclames = 0;             // of which at "O"
    int images_restantes = 0;     // pictures of single faxes sent still there
    int non_notifies = 0;         // jobs logged whose notification never ran
    int non_rapportes = 0;        // jobs logged notified, never with their report
    bool Tenu() const {
        return une_ligne.tenu && pas_de_double.tenu && aucun_perdu.tenu && aucun_reclame.tenu &&
               mailings.tenu && images.tenu && notifications.tenu;
    }
};

// `texte_succes` is the queue's text for a fax sent.
Bilan Verifier(const EtatFinal& etat, const Appels& appels, std::string_view texte_succes);

}  // namespace vesko::charge
