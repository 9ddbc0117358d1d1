// The notification of an outcome: a program the administrator names
// ([Notification] Commande of KEL.ini) run after each recorded outcome, and
// an announcement to whoever listens (the server's status interface).
//
// At least once per outcome, whatever happens to the server: the outcome's
// transaction writes a row of the hidden table vesko_notification (the job's
// IdFax, its log table, result, number, pages, the far end's identity, and
// who owes it: workstation, process, lease) beside the log row, so an
// outcome recorded is a notification owed. The row goes once the program
// has ended. Whoever finds an owed row runs it: the process that wrote it,
// right after the commit and at each cycle; another one, once that process
// is gone (ended on this workstation, or past its lease), after taking the
// row over in a transaction that checks the holder is still the one it
// saw. A server that stops between the program's end and the row's removal
// runs it again: the program may see an outcome twice, with the same
// VESKO_IDFAX.
//
// The program runs without a shell, in the background (the server's loop
// never waits for it), for [Notification] Delai seconds at most; its
// failure, and a path refused (RaisonRefusProgramme), are said once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "database/moteur.h"
#include "queue/ligne_job.h"
#include "util/valeur.h"

namespace vesko {

inline constexpr const char* kTableNotifications = "vesko_notification";

// What a notification tells of an outcome.
struct Notification {
    int32_t id_fax = 0;
    std::string table;  // Journal, Erreur or ResultatMailing
    std::string resultat;
    std::string numero;         // NumFax, as the job gave it
    int pages = 0;              // pages sent
    std::string correspondant;  // the far end's identity, empty when it gave none
};

// The notification of `ligne`'s outcome `issue`.
Notification NotificationDeLIssue(const LigneJob& ligne, const IssueEnvoi& issue);

// Whether outcomes are notified from this workstation: [Notification]
// Commande is set.
bool NotificationsActives();

// Makes the table when `base` has none (a creation by another workstation at
// the same moment is no error). Must run outside a transaction.
void CreerTableNotificationsSiAbsente(dao::Database& base);

// Writes the row saying `n` is owed by this process, its lease taken at
// `heure_des_baux`, through `curseur`, a cursor of vesko_notification,
// inside the outcome's transaction. Raises the engine's errors: the
// transaction then writes nothing.
void EcrireNotificationDue(dao::Recordset& curseur, const Notification& n,
                           const DateHeure& heure_des_baux);

// Runs every notification owed in `base` by this process (unless it runs
// already) or by a holder that is gone, and removes the rows of those that
// ended. Nothing when the table does not exist. Never waits for a program.
// With [Notification] Rapport=oui, each run is handed the outcome's
// transmission report (rapport_emission.h), written just before it into the
// kept-files folder of the data directory `repert` (fax_envoye.h).
void LancerNotificationsDues(const std::shared_ptr<dao::Database>& base, const std::string& repert);

// Whether the notification of job `id_fax`'s outcome is still owed in `base`
// (its program has not run to its end yet); false when there is no table.
bool NotificationDue(dao::Database& base, int32_t id_fax);

// How many programs of this process are running (tests).
size_t NotificationsEnCours();

// What the server does with an outcome for those who listen: set once by
// the floor above (the queue cannot see it); nothing until then.
using AnnonceIssue =
    std::function<void(int32_t id_fax, const std::string& table, const std::string& resultat)>;
void DefinirAnnonceIssue(AnnonceIssue annonce);
void AnnoncerIssue(const Notification& n);

}  // namespace vesko
