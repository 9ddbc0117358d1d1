// Who holds a claim: the identity of a server process that outlives a reused
// process id or a reboot, and the lease that says, for a holder on another
// workstation, whether it is still alive.
#pragma once

#include <cstdint>
#include <string>

#include "util/valeur.h"

namespace vesko {

// Who holds a claim.
struct Detenteur {
    std::string poste;      // the workstation's host name
    int32_t pid = 0;        // its process
    std::string demarrage;  // when that process started, so that a reused id is not taken for it
    friend bool operator==(const Detenteur&, const Detenteur&) = default;
};

// This process.
const Detenteur& DetenteurCourant();

// How many characters of a workstation's name the hidden tables keep (the
// claims and the links from jobs to their log rows), and `poste` as they
// store it: names are compared in that form.
inline constexpr int kTaillePoste = 64;
std::string PosteStocke(const std::string& poste);

// Whether `d`, whose lease runs until `bail`, holds nothing any more: a
// process of this workstation that has ended, or any holder past its lease.
// `maintenant` is read on the clock the leases were written with (the
// database server's where it has one).
bool DetenteurDisparu(const Detenteur& d, const Valeur& bail, const DateHeure& maintenant);

// The length of a lease: 120 s, or $VESKO_BAIL_S (tests).
int DureeBailSecondes();

// The end of a lease taken at `maintenant`.
Valeur FinDuBail(const DateHeure& maintenant);

}  // namespace vesko
