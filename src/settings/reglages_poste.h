// The workstation's own settings, section [ZAZAZI] of KEL.ini, read in one
// place: once when the database is opened, and again at each queue cycle.
//
// PORT, ENTETE, TENTATIVE and PREFIXE land in the process-wide state (PortFax,
// EnteteFax, NbTentatives, PrefixeNumero). The two reads convert TENTATIVE
// differently on purpose: at opening a value beyond 16 bits is an error the
// client sees (6, "Dépassement de capacité"); during a cycle, where nobody
// would see it, it is taken as the nearest bound.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vesko {

// At opening: PORT, ENTETE, TENTATIVE (ErreurVesko 6 when out of range) and
// PREFIXE into the state.
void ChargerReglagesPoste();

// At the start of a cycle: ENTETE, TENTATIVE (bounded) and PREFIXE into the
// state; returns UTIL, the users this workstation serves ("/AB/CD/").
std::string RelireReglagesCycle();

// Why the workstation's settings cannot make it send anything: KEL.ini
// missing, unreadable, empty, not text, without [ZAZAZI], or without PORT or
// UTIL. Empty when they can.
std::string DiagnosticReglagesPoste();

// [Base] DelaiReponse: how long, in seconds, any wait on the shared
// database may last (1 to 3600); a longer silence of the server gives up the
// operation. Empty when the key is absent, or holds something else (then
// reported): the engine's default applies.
std::optional<std::chrono::milliseconds> DelaiReponseBase();

// Reports DiagnosticReglagesPoste() when there is something to say, once
// for as long as it stays the same: an empty PORT or UTIL is a deliberate way
// to stop sending, checked by every cycle, and said when it appears (or
// changes), not every ten seconds. Returns whether something is wrong.
bool SignalerPosteInutilisable();

// The settings can make the workstation send again: the next fault found is
// said anew.
void OublierPosteInutilisable();

}  // namespace vesko
