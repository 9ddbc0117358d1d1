// The log row of a job: what is read from the job before anything is dialled,
// how a send ended, and the row its outcome leaves in Journal, Erreur or
// ResultatMailing, with the link from the job's IdFax to that row.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "database/moteur.h"
#include "queue/tentative_job.h"
#include "util/valeur.h"

namespace vesko {

// The text recorded for a send that was cut off once it may have reached the
// far end. It fits the 50 characters of Resultat.
inline constexpr const char* kTexteEnvoiInterrompu =
    "Envoi interrompu, le fax a peut-être été reçu";

// Everything the log row of a job needs, read from the job and made storable
// before anything is dialled: texts shortened to the fields they go to, a
// date that cannot be read as null, a Mailing that is not a Boolean as false
// (said once per job).
struct LigneJob {
    int32_t id_fax = 0;
    std::string num_fax;
    Valeur date_creat;  // a date, or Empty for none
    std::string concepteur;
    std::string fichier_pcx;
    std::string id_tiers;
    std::string nom_tiers;
    std::string titre_fax;
    bool mailing = false;
    // NumFax longer than its field, or not readable as text: never dialled.
    bool numero_inutilisable = false;
};

// Reads the job the cursor stands on. Raises only when IdFax itself cannot be
// read (such a row cannot be claimed or recorded).
LigneJob LireLigneJob(dao::Recordset& job);

// How a send ended, as the log row records it.
struct IssueEnvoi {
    std::string texte;       // the last send's result text (kTexteSucces when it went through)
    int16_t tentatives = 0;  // sends made for the job, the field Tentative
    int16_t pages = -1;      // -1: none reported
    int16_t debit = 0;       // 0: none reported
    int16_t duree = 0;       // seconds
    DateHeure quand;         // DateHeureEnv of the row
    bool interrompue = false;
    // The far end's identity (its CSI) on the attempt that settled the job;
    // empty when that attempt did not reach the line or the far end gave none.
    std::string correspondant;
    // The attempts not written yet (the last one at least), written with the
    // row (tentative_job.h); a pending outcome keeps them in its file.
    std::vector<TentativeJob> tentatives_a_ecrire;
};

// The cursor on `table` (on its index `index`, or none when nullptr) that the
// log row is written through; the caller owns the transaction.
using CurseurDeTable =
    std::function<std::shared_ptr<dao::Recordset>(const char* table, const char* index)>;

// The log table `ligne`'s outcome `issue` goes to: ResultatMailing for a
// mailing job, Journal for a single fax sent, Erreur otherwise.
const char* TableDuJournal(const LigneJob& ligne, const IssueEnvoi& issue);

// Writes the log row of `ligne`'s outcome: ResultatMailing for a mailing job
// (an interrupted one too), Journal for a single fax sent, Erreur otherwise
// (the picture's name kept there). Every text is cut to its field, so that
// the row can always be stored once the database takes writes. With it, the
// link from the job's IdFax to that row (vesko_issue), and the attempts of
// `issue.tentatives_a_ecrire` (vesko_tentative). Raises the engine's
// errors: the caller's transaction then writes nothing.
void EcrireLigneDeJournal(const CurseurDeTable& curseur, const LigneJob& ligne,
                          const IssueEnvoi& issue);

}  // namespace vesko
