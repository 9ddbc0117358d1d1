// The link from a job to the log row its outcome left: the hidden table
// vesko_issue, one row per job (IdFax as the queue gave it), naming the log
// table, the row there, when and on which workstation.
//
// The log tables number their own rows, so a job's IdFax is lost once it
// leaves ListeFax; this table keeps it. Invariants:
//   1. The link is written in the transaction that writes the log row (and
//      deletes the job), so a recorded outcome always has its link and a link
//      always names a row that was written.
//   2. One link per job: a newer outcome of the same IdFax (a job put back in
//      the queue and sent again) replaces the older link in that transaction.
//   3. The row named is the log row's bookmark: the log row's own IdFax for
//      Journal and Erreur, its storage identity for ResultatMailing.
//   4. The link is dated with the outcome's time: ResultatMailing, whose rows
//      have no date, is listed newest first through the links' date index.
// A log row's job is found in one look-up on the index Ligne (the row named):
// a number appears there once per log table at most (invariant 3).
// The table is made on first use, like the claims table, before any
// transaction begins; a table made before it had the index Ligne gains it
// then.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/moteur.h"
#include "util/valeur.h"

namespace vesko {

inline constexpr const char* kTableIssues = "vesko_issue";

// One link.
struct LienIssue {
    int32_t id_fax = 0;  // the job's IdFax
    std::string table;   // Journal, Erreur or ResultatMailing
    int64_t ligne = 0;   // the bookmark of the log row
    Valeur quand;        // when it was written (a date), or Empty
    std::string poste;   // the workstation that wrote it
};

// Makes the table when `base` has none yet, or its index Ligne when the table
// lacks it (a creation by another workstation at the same moment is no
// error). Must run outside a transaction.
void CreerTableIssuesSiAbsente(dao::Database& base);

// Writes the link of `lien.id_fax` through `curseur`, a cursor of
// vesko_issue on its index IdFax, replacing an older link of the same IdFax.
// Raises the engine's errors: the caller's transaction then writes nothing.
void EcrireLienIssue(dao::Recordset& curseur, const LienIssue& lien);

// The link of job `id_fax`; nullopt when there is none or no table yet.
std::optional<LienIssue> LireLienIssue(dao::Database& base, int32_t id_fax);

// Removes the link of job `id_fax` through a cursor of vesko_issue on its
// index IdFax; false when there was none.
bool SupprimerLienIssue(dao::Recordset& curseur, int32_t id_fax);

// The links of `table`'s rows, newest first, at most `nombre`, dated at or
// after `depuis` when given. Walks the date index from its newest end.
std::vector<LienIssue> DerniersLiens(dao::Database& base, const std::string& table, int nombre,
                                     const std::optional<DateHeure>& depuis);

// The jobs of the Journal or Erreur rows of `table`, for a listing that shows
// each row by its job's IdFax: one cursor on vesko_issue's index Ligne, one
// look-up per row. Rows written without a link (by the application, or before
// links existed) have no job; so do all of them when the table vesko_issue
// is missing, or its index cannot be made (said once).
class JobsDesLignes {
  public:
    // Must be made outside a transaction: it may add the index Ligne.
    JobsDesLignes(dao::Database& base, std::string table);
    // The IdFax of the job whose outcome is the row `ligne` (its own IdFax);
    // 0 when none.
    int32_t IdFax(int64_t ligne);

  private:
    std::shared_ptr<dao::Recordset> curseur_;  // null: no table vesko_issue
    std::string table_;
};

}  // namespace vesko
