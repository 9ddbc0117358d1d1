// What each attempt of a job did on the line: the hidden table
// vesko_tentative, one row per attempt that reached the line (a dial was
// made), with the job's IdFax (as the queue gave it), for `suivre` and the
// transmission report.
//
// When a row is written:
//   1. The attempt that settles the job (sent, or the last one failed, or
//      cut off once it may have reached the far end) is written in the
//      transaction of the job's log row, with it or not at all.
//   2. An attempt after which the job goes on (it failed with attempts
//      left, or the queue was released during its call) is written when it
//      ends, in a transaction of its own; one the database refuses then is
//      said once and written with the outcome instead.
//   3. An outcome that waits for the database (queue/attente.h) keeps its
//      attempts with it, in memory and in its pending file: whoever writes
//      the outcome, this process or the next one to open the data directory,
//      writes them with it.
// A job sent again under its IdFax (relancer) adds its new attempts to the
// older ones; purger removes them with the job's log row.
// The table is made on first use, like the claims table, before any
// transaction begins; a table made by an earlier version gains the fields
// it lacks then too (what the attempt asked for, the frames sent again),
// and its older rows read them as nothing asked, nothing sent again.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "database/moteur.h"
#include "util/valeur.h"

namespace vesko {

inline constexpr const char* kTableTentatives = "vesko_tentative";

// One attempt.
struct TentativeJob {
    int32_t id_fax = 0;
    int16_t numero = 0;          // 1 for the job's first attempt
    DateHeure debut;             // the dial
    DateHeure fin;               // the call's end
    std::string numero_compose;  // the number dialled, PREFIXE included
    std::string correspondant;   // the far end's identity (CSI); empty: none received
    int16_t pages_envoyees = 0;
    int16_t pages = 0;  // of the fax file as fitted
    int32_t debit = 0;  // bit/s; 0 when no page went
    bool ecm = false;
    std::string compression;   // "T.4 1-D", "T.4 2-D", "T.6" or empty
    int16_t statut_t30 = -1;   // the T.30 completion code; -1: no T.30 session
    std::string resultat_t30;  // its text
    std::string resultat;      // the attempt's outcome text, as a log row says it
    std::string peripherique;  // the kind of the port's device: loopback, modem, sip, simulation
    std::string port;          // PORT
    std::string poste;         // the workstation
    // What the attempt asked for (the per-call mode of peripherique.h) and
    // what error correction cost.
    int16_t palier = 0;           // the modem step-down's rung asked
    int32_t debit_demande = 0;    // its bit rate; 0: none asked (not a modem)
    bool ecm_demande = true;      // error correction offered
    std::string media;            // "T.38" or "G.711" for a SIP call; empty otherwise
    bool t38_offert = false;      // SIP: the far end offered T.38
    bool descente = false;        // a step down after an earlier attempt's failure
    int32_t trames_reemises = 0;  // ECM frames sent again at the far end's request
};

// Makes the table when `base` has none yet (a creation by another workstation
// at the same moment is no error). Must run outside a transaction.
void CreerTableTentativesSiAbsente(dao::Database& base);

// Adds `t` through `curseur`, a cursor of vesko_tentative; texts are cut to
// their fields. Raises the engine's errors: the caller's transaction then
// writes nothing.
void EcrireTentative(dao::Recordset& curseur, const TentativeJob& t);

// Writes `tentatives` into `base` in one transaction of their own (the table
// made first when missing). False, said in one line naming job `id_fax`,
// when the database refused: nothing was written.
bool EcrireTentativesSeules(dao::Database& base, int32_t id_fax,
                            const std::vector<TentativeJob>& tentatives);

// The attempts of job `id_fax`, oldest first; empty when none or no table.
std::vector<TentativeJob> LireTentatives(dao::Database& base, int32_t id_fax);

// Removes the attempts of job `id_fax` through `curseur`, a cursor of
// vesko_tentative on its index IdFax; how many went.
int SupprimerTentatives(dao::Recordset& curseur, int32_t id_fax);

// The name of a device kind as a row records it.
std::string NomGenrePeripherique(const std::string& valeur_port);

}  // namespace vesko
