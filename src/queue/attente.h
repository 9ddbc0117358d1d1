// Settlements that could not be written yet: the outcome of a send, or the
// return of a job to the queue, that the database refused (a lock held too
// long, a full disk, a lost connection, the database closed by a release).
//
// Each one is kept in memory and in a small file inside the job's data
// directory, the folder RepertApp names whether or not it ends with "/"
// (".vesko-attente-<poste>-<pid>", rewritten whole and renamed into place
// at each change), and tried again at every cycle and
// whenever that database is opened. Meanwhile the job keeps its claim, so no
// workstation dials it again. A file whose process has ended is taken over by
// the next process that opens the same data directory, which settles what it
// holds: so an outcome survives the process that learnt it, with the
// attempts that were to be written with it (vesko_tentative).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "queue/reclamation.h"

namespace vesko {

struct Reglement {
    std::string base;         // the database's name (Database::Name)
    std::string repert;       // the job's data directory, as RepertApp gave it
    std::string fichier_app;  // the client's settings file at the time (NbFax)
    Detenteur detenteur;      // the claim it settles
    LigneJob ligne;
    IssueEnvoi issue;     // with remise, the failed attempt whose retry waits, if any
    bool remise = false;  // true: back to the queue; false: record `issue`
};

// Keeps `r` for later and writes the pending file of its data directory.
void MettreEnAttente(Reglement r);

// Tries every pending settlement of `recl`'s database, after taking over the
// pending files of ended processes in `repert`. Each one written, or settled
// by someone else, leaves the list; `apres` runs for those written here,
// and for an outcome whose earlier write went through unacknowledged: a
// mailing job's always (its claim says so, whichever process took the
// pending file over), a single fax's when this process made that write.
void ReglerEnAttente(Reclamations& recl, const std::string& repert,
                     const std::function<void(const Reglement&)>& apres);

// Removes from `repert` the temporary files that ended processes of this
// workstation left there: the device's "fax-...TMP" files and the pending
// files being rewritten (".vesko-attente-...tmp"); and the fax files kept as
// sent that are older than [Rapports] Conserver days (fax_envoye.h). Runs at the first call
// for a directory and then at most once a day (the cycle calls it each
// time); `maintenant` forces it (tests).
void NettoyerTemporaires(const std::string& repert, bool maintenant = false);

// How many settlements wait (tests, status).
size_t NombreEnAttente();

}  // namespace vesko
