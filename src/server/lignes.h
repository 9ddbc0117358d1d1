// The workstation's other lines. PORT may list several ports, and a SIP port
// several channels (settings/reglages_poste.h, LignesPoste): the server
// drives the first line itself, and each other line is a process of its own,
// the line program (vesko-ligne), which runs the same cycle on its line's
// port. The claims keep the lines apart exactly as they keep workstations
// apart: one claim per job, on the line that sends it; one call to a number
// at a time (queue/appel_en_cours.h).
//
// A line's process is started when a tick finds due jobs that the busy lines
// leave waiting, and ends once a cycle of its own finds nothing to send, so
// lines cost nothing while the queue is idle. The server tells them what it
// is told: the sleep (MiseEnVeille, a new data folder) ends each one once its
// send under way is settled by the sleep's own rules; the stop (Quit, the
// last client leaving, SIGTERM) stops each one as the stop stops a send, and
// waits for it. A line whose process ends or fails is said, and its claims
// are recovered like those of any process that is gone.
//
// The server's end of each line is a socket on the line's descriptor 3; the
// line writes "envoi ID" when it takes up a job, "libre" when that is over;
// the server writes "veille" and "quitter".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vesko {

// At each of the server's ticks, its own line busy or not: starts the
// process of each free line while due jobs wait that the lines sending now
// leave. Nothing with one line, asleep, or in a line's own process.
void DemarrerLignesLibres();

// The server goes to sleep or changes folders: every line's process
// settles its send as the sleep would, then ends.
void EndormirLignes();

// The server stops: every line's process is stopped as the stop stops a
// send, and waited for (killed when it has not ended within a few seconds).
void ArreterLignes();

// A line whose device does not open fails the job it had (its outcome
// recorded as for the one line), then is set aside for a few minutes, so
// that the other lines send the rest: the server's own line stops its walk
// and its cycles while set aside, another line's process ends with the
// status kStatutLigneEcartee and is not started again before then. With one
// line nothing changes. Given to DefinirAnnonceEnvoi by every process that
// drives a line.
inline constexpr int kStatutLigneEcartee = 3;
inline constexpr int kEcartLigneS = 300;
void SurEnvoiDeLaLigne(int32_t id_fax, bool debut, bool parti);
// Whether this process's line is set aside now.
bool LigneEcartee();

// What each line of PORT does now, the server's own first.
struct EtatLigne {
    std::string nom;       // LignePoste::Nom()
    int pid = 0;           // its process; 0 for a line without one
    int32_t id_fax = 0;    // the job it is sending; 0: none
    bool ecartee = false;  // its device did not open: set aside for now
};
std::vector<EtatLigne> EtatLignes();

// The line program, found as the converter is (device/annexes.h): beside
// this executable, or in the installation's libexec folder; "" when nowhere.
std::string ProgrammeLigne();

}  // namespace vesko
