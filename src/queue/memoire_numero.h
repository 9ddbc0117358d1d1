// After a failure, try what works: how each call of a job is to go (the
// per-call mode of peripherique.h), from what failed before on the same job
// and what got through to the same number.
//
// The choice for a call, first that applies:
//   1. The job's previous attempt failed in the training or during the pages
//      (not busy, not unanswered, not a number that is no fax): one step
//      down from what that attempt asked, ModeApresEchec.
//   2. A call got through to the number, as dialled, less than a week ago:
//      what it asked (the hidden table vesko_reussite, one row per number,
//      with the date; a row older than a week is ignored and removed).
//   3. Otherwise the default: what the port's settings say.
// A call that gets through notes its mode for the number (replacing the one
// noted before). The table is made on first use, outside any transaction,
// in the queue's database (FAX.MDB or the shared PostgreSQL one).
#pragma once

#include <optional>
#include <string>

#include "database/moteur.h"
#include "device/peripherique.h"
#include "queue/tentative_job.h"
#include "util/valeur.h"

namespace vesko {

inline constexpr const char* kTableReussites = "vesko_reussite";
// How long what got through is kept for the number's next calls.
inline constexpr int64_t kSecondesMemoire = 7 * 24 * 3600;

// The mode after a call that asked `t` and failed in the training or during
// the pages, and whether it is lower than `t`'s. On a modem line: the next
// rung of the step-down, then error correction off; on SIP: G.711 after
// T.38, T.38 after G.711 when the far end offered it. At the bottom the
// mode stays as it was (`descente` false).
struct ChoixMode {
    ModeAppel mode;
    bool descente = false;
};
ChoixMode ModeApresEchec(const TentativeJob& t);

// Whether attempt `t` failed in the training or during the pages.
bool EchecDeLigne(const TentativeJob& t);

// The mode of the next call of a job to `numero` (as dialled), by the rules
// above: `precedente` is the job's previous attempt, if any; `base` the
// queue's database, which may be nullptr (then rule 2 is skipped). A
// database that refuses is said in one line and the rule skipped.
ChoixMode ModePourAppel(dao::Database* base, const std::string& numero,
                        const TentativeJob* precedente, DateHeure maintenant);

// What got through to `numero` less than a week before `maintenant`;
// nullopt when nothing was noted, or too long ago (that row is removed).
// Raises the engine's errors.
std::optional<ModeAppel> ModeRetenu(dao::Database& base, const std::string& numero,
                                    DateHeure maintenant);

// Notes that a call asking `mode` got through to `numero` at `quand`, in a
// transaction of its own, and removes the rows older than a week. False,
// said in one line, when the database refused.
bool RetenirMode(dao::Database& base, const std::string& numero, const ModeAppel& mode,
                 DateHeure quand);

// The per-call mode an attempt's record says it asked.
ModeAppel ModeDeTentative(const TentativeJob& t);

// The record's words for a medium: "T.38", "G.711", "" for Defaut.
std::string NomMedia(MediaAppel media);

}  // namespace vesko
