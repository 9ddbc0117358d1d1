// The numbers being called: a fax machine takes one call at a time, so the
// lines of a workstation never call one number together; the second job to
// it waits its turn in the queue.
//
// The hidden table vesko_appel, in the queue's database, has one row per
// claim of a workstation of several lines that has not recorded its outcome
// yet: the job (IdFax, its key) and the workstation with the number
// (Numero, a unique index), "<poste> <CleNumero>".
//
// Invariants:
//   1. A row is written in the transaction of its job's claim
//      (Reclamations::Reclamer): a claim whose number another claim holds
//      does not take effect.
//   2. A row is removed in the transaction that settles its claim (the
//      outcome recorded, the job put back, or the claim recovered), so a
//      number is free again exactly when the call that held it is over.
//   3. A row whose job holds no claim before its outcome any more (left by a
//      version that did not keep the table) holds nothing: the next claim
//      of that number replaces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "database/moteur.h"

namespace vesko {

inline constexpr const char* kTableAppels = "vesko_appel";

// The key of a number: what is dialled of it (SansZeroNational), digits and
// the signs + * # only, so that "01 23-45" and "012345" are one fax machine.
// Empty for a number without any of them (never dialled).
std::string CleNumero(const std::string& num_fax);

// Makes the table when `base` has none yet. Must run outside a transaction.
void CreerTableAppelsSiAbsente(dao::Database& base);

// Inside the claim's transaction: job `id_fax` takes the key `cle`, through
// `par_numero` and `par_job`, cursors of vesko_appel on its indexes Numero
// and IdFax. False when another job holds it and `tenu(that job)` says its
// claim is still before its outcome. Raises the engine's errors (3022 when
// another transaction took the number at the same moment).
bool PrendreNumero(dao::Recordset& par_numero, dao::Recordset& par_job, const std::string& cle,
                   int32_t id_fax, const std::function<bool(int32_t)>& tenu);

// The job that holds the key `cle` now, if any, through `par_numero`.
std::optional<int32_t> TitulaireNumero(dao::Recordset& par_numero, const std::string& cle);

// Inside the settlement's transaction: job `id_fax`'s number is free again.
void RendreNumero(dao::Recordset& par_job, int32_t id_fax);

}  // namespace vesko
