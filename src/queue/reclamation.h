// Claims: how a job is held by one server process while it is sent, so that
// no fax is lost, sent twice or left stuck, whatever happens to the process.
//
// A claim is a row of the hidden table vesko_reclamation, in the same
// database as the job it holds (FAX.MDB, or the shared PostgreSQL base), made
// and removed through the engine adapter only, so the protocol is the same on
// every engine. The row names its holder (workstation, process id, process
// start) and its lease, and says how far the send got:
//
//   (no claim)  EnCours "N" or empty: free; any workstation serving the user
//       |       may claim it.
//       |  Reclamer: one transaction sets EnCours "O" and inserts the claim
//       v  (the primary key on IdFax makes two claims exclusive).
//   Reclame    nothing has reached the line yet.
//       |  MarquerLigne, durable, just before every dial; if it cannot be
//       v  stored, nothing is dialled.
//   Ligne      the fax may have reached the far end.
//       |  MarquerResultat, as soon as the outcome is known (best effort).
//       v
//   Resultat   the outcome is known and stored in the claim.
//       |  EnregistrerIssue: one transaction writes the log row, deletes
//       |  the job and deletes the claim; for a mailing job, the claim
//       |  stays instead, at Decompte; for a single fax sent, at Image.
//       |
//       |--> Image  (a single fax sent) the outcome is recorded, the job
//       |      gone; the deletion of its picture is owed (unless another
//       |      job of the queue names it).
//       |  the picture deleted, then Solder
//       |      --> (gone)
//       v
//   Decompte   (mailing jobs) the outcome is recorded, the job gone; the
//       |      picture and the NbFax countdown of the client's file are owed.
//       |  under the lock of the client file's folder: the file counted
//       |  down is prepared beside it, then MarquerRemplacement
//       v
//   Remplacement  the prepared file is put in place (a prepared file still
//       |      there after a crash means it was not).
//       |  Solder
//       v
//   (gone)
//
// Invariants:
//   1. A job holds EnCours "O" exactly while a claim row for it exists, both
//      written in one transaction (claims made by other programs that set
//      "O" by hand are left alone).
//   2. A claim is changed or removed only by its holder, or, once the holder
//      is gone, by one recovering process inside a transaction that checks
//      the holder is still the one it saw.
//   3. Nothing is dialled without the claim saying Ligne first, so a job
//      whose holder vanished in Reclame was never dialled.
//   4. The log row, the deletion of the job and of its claim (for a mailing
//      job, its move to Decompte; for a single fax sent, to Image) are one
//      transaction: an outcome is recorded once or not at all.
//   6. A sent single fax's picture is never left behind by a process that
//      died after the outcome's commit: its claim stays at Image until the
//      picture is deleted (or kept, another job naming it).
//   5. A mailing job's countdown is made once: its claim outlives the
//      outcome until the countdown is done, and says how far it got; the
//      steps are taken under the lock of the client file's folder
//      (settings/ini.h, DecompteNbFax), so whoever resumes them, the holder
//      or a recovering process, sees them whole.
// The builds with assert() (the default one included) check them where a
// transition can tell: the paired writes inside one transaction (1, 4); a
// claim of a live process of this workstation changed by no other, and no
// forked child taking itself for its parent (2); a dial the control started
// without the mark (3, envoi.cpp); a claim removed by Solder only once its
// outcome is recorded (5).
//
// A holder is gone when it ran on this workstation and its process no longer
// exists (or is another process with the same id), or when its lease ran out
// (a live server renews the leases of its claims while it sends and at every
// cycle). Recovery, run at the start of each cycle by a workstation that
// serves the job's user: Reclame goes back to "N" (sent once, later); Ligne
// goes to Erreur as interrupted, picture kept, for a person to decide (a
// mailing job to ResultatMailing); Resultat is recorded as it stands;
// Decompte and Remplacement have their countdown finished, and Image its
// picture deleted, by this process too when an earlier try of its own did
// not end.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/moteur.h"
#include "queue/detenteur.h"
#include "queue/ligne_job.h"
#include "util/valeur.h"

namespace vesko {

// The claims table, created on first use.
inline constexpr const char* kTableReclamations = "vesko_reclamation";

// What became of a write the protocol needs.
enum class Ecriture {
    Faite,       // stored
    AReessayer,  // not stored (lock, full disk, connection): try again later
    PlusANous,   // the claim is not held by whom we thought: someone else settled it
    DejaFaite,   // an earlier write of the same outcome went through (its
                 // acknowledgement was lost): only what follows it is owed
};

// How far what follows a recorded outcome got, as its claim says.
enum class EtapeSolde {
    Decompte,      // (a mailing job) the countdown is owed
    Remplacement,  // (a mailing job) the client's file counted down was prepared beside it
    Image,         // (a single fax sent) the deletion of its picture is owed
};

// Whether what follows `issue`, recorded for `ligne`'s job, owes the
// deletion of a single fax's picture: it was sent, and names one.
bool ImageDue(const LigneJob& ligne, const IssueEnvoi& issue);

// The claims of one database.
class Reclamations {
  public:
    explicit Reclamations(std::shared_ptr<dao::Database> base);
    ~Reclamations();
    Reclamations(const Reclamations&) = delete;
    Reclamations& operator=(const Reclamations&) = delete;

    const std::shared_ptr<dao::Database>& Base() const { return base_; }

    // Claims the job `job` stands on for this process (EnCours "O" and the
    // claim row, one transaction). False when another holder has it, the job
    // changed since it was read, or the database refused: nothing was done.
    bool Reclamer(dao::Recordset& job, int32_t id);

    // Stage Ligne, before a dial; false when it was not stored (then do not dial).
    bool MarquerLigne(int32_t id, int16_t tentatives);
    // Stage Resultat with the outcome; a failure is reported and ignored
    // (the outcome is kept in memory and in the pending file anyway).
    void MarquerResultat(int32_t id, const IssueEnvoi& issue);

    // Records the outcome of `ligne`'s job held by `detenteur`: the log row
    // (Journal, Erreur or ResultatMailing; Erreur for an interrupted single
    // fax), the job deleted, the claim deleted, in one transaction; a
    // mailing job's claim stays, at Decompte, and a sent single fax's, at
    // Image (ImageDue). Files and counters outside the
    // database (the picture, NbFax) are the caller's (queue/resultat.h).
    // DejaFaite when the claim says the outcome is recorded already.
    Ecriture EnregistrerIssue(const LigneJob& ligne, const IssueEnvoi& issue,
                              const Detenteur& detenteur);

    // Where what follows job `id`'s recorded outcome stands, when its
    // claim is held by `detenteur` and says so; nullopt otherwise (no claim:
    // all was done; another holder; an earlier stage).
    std::optional<EtapeSolde> EtapeDuSolde(int32_t id, const Detenteur& detenteur);
    // Decompte to Remplacement.
    Ecriture MarquerRemplacement(int32_t id, const Detenteur& detenteur);
    // Removes the claim once all that follows the outcome is done.
    Ecriture Solder(int32_t id, const Detenteur& detenteur);

    // The job back to "N" and its claim gone, in one transaction. `echec`,
    // when its text is not empty, is the failed attempt that puts it back
    // while retries wait ([Relances]): in that transaction, vesko_relance
    // then says how many attempts were made and when the job is due again
    // (queue/relance.h).
    Ecriture RemettreEnFile(int32_t id, const Detenteur& detenteur, const IssueEnvoi& echec = {});

    // The attempts job `id` made in earlier claims (vesko_relance); 0 when
    // none is kept.
    int16_t TentativesFaites(int32_t id);

    // Whether job `id` waits for a retry that is not due yet. A row that
    // cannot be read now is reported and holds nothing back here (the claim
    // looks again).
    bool AttendRelance(int32_t id);

    // Removes the rows of vesko_relance whose job left the queue otherwise
    // than by a recorded outcome (cancelled, deleted by the application).
    void NettoyerRelances();

    // Whether a job of the queue still names the picture `fichier`, by one
    // look-up (Database::ContientTexte); nullopt, reported, when that cannot
    // be read now: the picture is then kept, and its claim for a later try.
    std::optional<bool> ImageNommeeAilleurs(const std::string& fichier);

    // Pushes back the leases of every claim of this process.
    void RenouvelerBaux();

    // One recovered claim, for the caller's side effects and report.
    struct Recuperee {
        LigneJob ligne;            // for a countdown owed, the job is gone: only
                                   // id_fax, fichier_pcx and mailing are known
        IssueEnvoi issue;          // empty texte: put back in the queue
        std::string fichier_app;   // the client's file it was claimed under; empty: unknown
        Detenteur detenteur;       // whose claim it is
        bool decompte_du = false;  // the outcome was recorded; what follows it is
                                   // owed: a countdown (ligne.mailing) or a picture
    };
    // Settles the claims whose holder is gone, for jobs of the users in
    // `liste_util` ("/AB/CD/"), and returns the claims whose countdown or
    // picture deletion is owed, whatever their user (the job has left the queue), by a holder
    // gone or by this process. Other claims of this process are left alone.
    std::vector<Recuperee> Recuperer(const std::string& liste_util);

    // Whether job `id`, whose claim just failed, is out of reach rather than
    // refusing the claim for its own sake: claimed by another holder, set
    // "O" by another program, gone from the queue, or its number being
    // called for another job (queue/appel_en_cours.h). False when it is still
    // there, free, or when that cannot be read. A job waiting for a retry
    // that is not due yet is out of reach too.
    bool PrisAilleurs(int32_t id);

    // The holder of job `id`'s claim, if there is one.
    std::optional<Detenteur> DetenteurDe(int32_t id);

    // Every claim of `base` by job, without creating anything: empty when
    // the claims table does not exist yet (for status views).
    static std::map<int32_t, Detenteur> Lister(dao::Database& base);

  private:
    // One settlement of job `id`'s claim held by `detenteur`: in one
    // transaction, `sur_le_job` runs on the job (nullptr when it left the
    // queue), then the claim goes. `quoi` names the failure in the report.
    // `etape_gardee`: the claim stays, at that stage, instead of going. A
    // claim at a stage past the outcome already gives DejaFaite, and is left
    // as it is.
    Ecriture Regler(int32_t id, const Detenteur& detenteur, const std::string& quoi,
                    const std::function<void(dao::Recordset* job)>& sur_le_job,
                    const char* etape_gardee = nullptr);
    // One change of job `id`'s claim held by `detenteur`, in a transaction.
    Ecriture Changer(int32_t id, const Detenteur& detenteur, const std::string& quoi,
                     const std::function<void(dao::Recordset& reclamation)>& changement);
    // The time leases are written and compared with: the database's shared
    // clock where it has one (a server), this machine's otherwise.
    DateHeure HeureDesBaux();
    void CreerTableSiAbsente();
    std::shared_ptr<dao::Recordset> Curseur(const char* table, const char* index);
    bool SurReclamation(dao::Recordset& rs, int32_t id);
    // Whether job `id` waits for a retry not due yet; raises the engine's errors.
    bool RelanceAVenir(int32_t id);
    // The key job `num_fax` takes in vesko_appel: this workstation and the
    // number, when the workstation has several lines; empty otherwise (one
    // line never calls two numbers at once) and for a number never dialled.
    std::string CleAppel(const Valeur& num_fax);
    // Whether job `id` holds a claim that has not recorded its outcome yet:
    // its call may be under way. Raises the engine's errors.
    bool EnAppel(int32_t id);

    std::shared_ptr<dao::Database> base_;
    bool table_prete_ = false;
    // Whether a transaction of this object is open, so that the writes the
    // first and fourth invariants pair can check, in debug builds, that they
    // are made inside one.
    bool en_transaction_ = false;
    std::map<std::string, std::shared_ptr<dao::Recordset>> curseurs_;  // by table and index
};

}  // namespace vesko
