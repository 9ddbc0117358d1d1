// vesko-client suivre, annuler, relancer, reporter, purger: one job followed
// and acted on by the IdFax `ajouter` printed, and the log tables kept short.
//
// A job is in one of three places: the queue (ListeFax; free, or claimed by
// a workstation, vesko_reclamation), a log table (found through its link in
// vesko_issue), or nowhere (never existed, or cancelled, or purged). Every
// change is one transaction; a claimed job is never changed here.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "util/valeur.h"

namespace vesko::client {

struct OptionsSuivi {
    bool attendre = false;  // until the job has an outcome
    int delai_s = 0;        // 0: no limit
};

// Where job `id` is, on `out`. 0 sent, 1 failed (or unknown), 2 still pending
// (or the wait ran out).
int Suivre(std::ostream& out, const std::string& repert, int id, const OptionsSuivi& o);

// Removes a queued job nobody holds, and its picture unless another job of
// the queue names it. Raises ErreurVesko (not queued, claimed by whom).
void Annuler(std::ostream& out, const std::string& repert, int id);

// A job whose outcome is in Erreur goes back to the queue under its own
// IdFax, due at `quand` (now when nullopt); its Erreur row and link go.
void Relancer(std::ostream& out, const std::string& repert, int id,
              const std::optional<DateHeure>& quand);

// Moves a queued job nobody holds to `quand`.
void Reporter(std::ostream& out, const std::string& repert, int id, const DateHeure& quand);

struct OptionsPurge {
    DateHeure avant;
    bool journal = false, erreur = false, mailing = false;  // none: all three
};

// Deletes the log rows dated before `avant`, a thousand per transaction, with
// their links, and the pictures of purged Erreur rows that no queued job
// names. ResultatMailing rows are dated by their link; rows without one stay.
void Purger(std::ostream& out, const std::string& repert, const OptionsPurge& o);

}  // namespace vesko::client
