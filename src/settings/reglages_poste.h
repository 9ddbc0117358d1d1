// The workstation's own settings, read in one place: every key of KEL.ini
// and of the client's settings file that the server and the client use, and
// the default each one takes, is read here and nowhere else.
//
// Section [ZAZAZI] of KEL.ini: PORT, ENTETE, TENTATIVE and PREFIXE land in the
// process-wide state (PortFax, EnteteFax, NbTentatives, PrefixeNumero) once
// when the database is opened; ENTETE, TENTATIVE, PREFIXE and UTIL again at
// each queue cycle, and PORT at each tick. A TENTATIVE beyond 16 bits is
// refused by both reads and the last good value kept: at opening as an error
// the client sees (6, "Dépassement de capacité"); during a cycle, where
// nobody would see it, as one line said once for that text. IDENTITE and
// NOMENTETE are read for each send, [Notification] for each outcome. [Ports] maps a port to its
// device, [Base] says where the database is; [Mailing] of the client's settings file says which
// user's mailing is under way (Demande, here) and how many of its faxes are
// left (NbFax, counted down by settings/ini.h's DecompteNbFax, whose steps the
// queue takes one by one). [Relances] says how long a job waits after a
// failed attempt before the next one, when the workstation wants a pause.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vesko {

// At opening: PORT, ENTETE, TENTATIVE (ErreurVesko 6 when out of range) and
// PREFIXE into the state.
void ChargerReglagesPoste();

// At the start of a cycle: ENTETE, TENTATIVE (a value beyond 16 bits said
// once and the last good one kept) and PREFIXE into the state; returns UTIL, the users this
// workstation serves ("/AB/CD/").
std::string RelireReglagesCycle();

// At each tick: the port of this process's line (LigneFax) of PORT into
// PortFax, its channel into CanalFax (an empty PortFax makes the cycle do
// nothing: PORT empty, or shorter than the line).
void RelirePort();

// PORT as KEL.ini says it now, without touching the state.
std::string PortPoste();

// One line of the workstation: a port PORT lists and, for a port whose
// device takes several calls at once (a `sip:` port with `canaux=N`), one of
// its channels. One line sends one job at a time.
struct LignePoste {
    std::string port;  // as PORT writes it
    int canal = 1;     // 1 to canaux
    int canaux = 1;    // the channels of its port
    // How the status and the records name it: the port, and for a port of
    // several channels the channel after a slash ("5/2").
    std::string Nom() const;
};

// The lines PORT names now, in its order: the ports separated by commas, each
// once (blanks around them and empty items dropped), each port of canaux=N
// giving N lines. A PORT without a comma is one line whatever it holds, as
// one port always was (a port with no device then fails its jobs). Empty
// when PORT is.
std::vector<LignePoste> LignesPoste();

// The name of this process's line now (PortFax, CanalFax), as LignePoste::Nom
// writes it: what the records of its attempts say.
std::string NomLigneFax();

// The channels a port's device value asks for: `canaux=N` among the options
// of a `sip:` value, 1 to kCanauxMax; 1 otherwise (a value out of range is
// the device's to refuse when it opens).
inline constexpr int kCanauxMax = 64;
int CanauxDuPeripherique(const std::string& valeur);

// PREFIXE as KEL.ini says it now: dialled in front of every number.
std::string PrefixePoste();

// UTIL: the users this workstation serves, "/AB/CD/".
std::string UtilisateursPoste();

// Whether the user `code` is one of `liste_util` ("/AB/CD/"); case counts.
bool UtilisateurServi(const std::string& liste_util, const std::string& code);

// The users `liste_util` names, in its order: each text between two slashes
// ("/AB/CD/" gives AB and CD; "AB", "AB/" or "/AB" none), the very codes
// UtilisateurServi takes.
std::vector<std::string> UtilisateursServis(const std::string& liste_util);

// [Ports] `port`: the device a port number names ("loopback:...",
// "modem:...", "sip:..."); empty when the port has none.
std::string PeripheriqueDuPort(const std::string& port);

// [Base] Connexion: the shared database's connection string; empty for the
// file FAX.MDB in the data directory.
std::string ConnexionBase();

// What the far end and the page headers show of this workstation: IDENTITE
// (its number) and NOMENTETE (its name), each with its default when empty.
struct IdentitePoste {
    std::string identite;
    std::string nom_entete;
};
IdentitePoste LireIdentitePoste();

// ENTETE as the client's preview reads it: page headers on.
bool EntetesPoste();

// [Mailing] Demande of the client's settings file: the user whose mailing is
// under way, empty for none.
std::string DemandeMailing();

// Why the workstation's settings cannot make it send anything: KEL.ini
// missing, unreadable, empty, not text, without [ZAZAZI], or without PORT or
// UTIL. Empty when they can.
std::string DiagnosticReglagesPoste();

// [Base] DelaiReponse: how long, in seconds, any wait on the shared
// database may last (1 to 3600); a longer silence of the server gives up the
// operation. Empty when the key is absent, or holds something else (then
// reported): the engine's default applies.
std::optional<std::chrono::milliseconds> DelaiReponseBase();

// [Relances] of KEL.ini: the seconds a job waits, after a failed attempt
// with attempts left, before its next one: after a busy number (Occupe), a
// call that did not go through (PasDeReponse), any other failure (Autre).
struct DelaisRelance {
    int occupe = 0;
    int pas_de_reponse = 0;
    int autre = 0;
};
// Inclusive bound of each delay: a day.
inline constexpr int kDelaiRelanceMax = 86400;
// Nullopt when the section sets none of the three keys: the attempts then
// follow one another at once, in one claim. A key left out or empty counts as
// 0 (the next cycle may take the job again); one that is not a whole number
// of seconds from 0 to kDelaiRelanceMax is said once for that text (again
// after each opening), and counts as 0 too. Read from the file at each call.
std::optional<DelaisRelance> DelaisRelancePoste();

// [Notification]: the program run after each recorded outcome. Commande, its
// absolute path (empty: none); Delai, the seconds it may run (1 to 3600,
// default 30; another value is reported and the default taken); Rapport,
// "oui" to hand it the outcome's transmission report (any case; "non" or
// absent: none; another value is reported and taken as "non").
struct ReglagesNotification {
    std::string commande;
    int delai_s = 30;
    bool rapport = false;
};
ReglagesNotification LireReglagesNotification();

// [Rapports] Conserver: how many days the fax file of a job that reached the
// line is kept as it went out (30 when absent; 0 keeps nothing). A value that
// is not a number of days from 0 to 36500 is reported (once for that text),
// and 30 taken.
inline constexpr int kJoursConservationParDefaut = 30;
int JoursConservation();

// Reports DiagnosticReglagesPoste() when there is something to say, once
// for as long as it stays the same: an empty PORT or UTIL is a deliberate way
// to stop sending, checked by every cycle, and said when it appears (or
// changes), not every ten seconds. Returns whether something is wrong.
bool SignalerPosteInutilisable();

// The settings can make the workstation send again: the next fault found is
// said anew.
void OublierPosteInutilisable();

}  // namespace vesko
