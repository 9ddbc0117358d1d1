// A simulated fax device for tests and demonstrations: every action ends on
// its own after a scripted time with a scripted FaxError, and every call is
// recorded so that a test can check what the transmission asked of the device.
//
// Ends are delivered through the event loop: a 0 ms action ends at the next
// pass of the loop, a longer one from a GLib timeout on the default context,
// so a waiting caller sleeps in the loop instead of spinning.
//
// Unless scripted otherwise, every action ends at once with FaxError 0, except
// the conversion (kActionConvertir), which ends with 32015 when PicFileName
// names no existing file, and the dial (kActionEmettre), which reports the
// scripted page count, speed code and far end's identity on success, with ECM
// and T.6 (no fax file is read or written: the conversion makes none).
// A cancelled action (Annuler) ends at once with 32004.
//
// Text form, the value of a [Ports] key in KEL.ini:
//
//   simulation
//   simulation:<item>;<item>;...
//
//   item     := ouverture=oui|non          whether the port opens (oui)
//             | pages=<n>                  pages reported by a successful dial (1)
//             | vitesse=<0..5>             speed code reported by it (5)
//             | correspondant=<text>       the far end's identity it reports (none)
//             | journal=<path>             also append one line per event to this file
//             | <code>=<fin>[,<fin>...]    how the successive calls of the action
//                                          whose CodeAction is <code> end; the
//                                          last one holds for every later call
//   fin      := <FaxError>[@<ms>]          the code it ends with, after <ms> (0)
//
//   e.g. "simulation:ouverture=non", "simulation:3=32009,0",
//        "simulation:1=32001;3=0@30000;pages=2;vitesse=5"
//
// The journal file: one line per event, in the order they happen, each
// written by a single write() on a descriptor opened with O_APPEND (no
// buffering in the process), so a line that was reported is on disk even if
// the process is killed the next instant, and several processes may share one
// file without their lines mixing:
//
//   ouverture | ouverture refusée | fermeture | annulation
//   action <code>                                 for every action but the dial
//   action <code> pid=<process id> numero=<PhoneNumber>    for the dial
//
// <code> is the action's CodeAction (LigneAction). The dial's line is
// written before the action counts as
// started: a load test that counts those lines counts every dial made, even
// by a process killed during its call. A number's control characters and
// backslashes are written as \xNN, so a line stays a line. When the dial's
// line cannot be written the call is not made: the action ends with 32022.
//
// Devices made from the same text share one PeripheriqueSimule for the life of
// the process, so per-call scripts carry on from one opening of the port to
// the next (the queue opens the port again for each attempt).
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/peripherique.h"

namespace vesko {

// How one call of an action ends.
struct ScriptAction {
    int fax_error = 0;
    int duree_ms = 0;       // 0: at the next pass of the loop
    int pages = -1;         // -1: the device's default (see above)
    int code_vitesse = -1;  // -1: the device's default
    // A dial that fails (fax_error not 0) after a fax session: its T.30
    // completion code (T30_ERR_*), reported with no page; -1: no session.
    int statut_t30 = -1;
};

struct ScriptSimulation {
    bool ouverture = true;
    int pages = 1;
    int code_vitesse = 5;
    std::string correspondant;
    std::map<int, ScriptAction> actions;             // per code, for every call
    std::map<int, std::deque<ScriptAction>> appels;  // per code, one per call, taken first
    std::string journal;                             // file the calls are appended to
};

// Reads the text form above (with or without the leading "simulation");
// nullopt when it does not follow that syntax.
std::optional<ScriptSimulation> LireScriptSimulation(std::string_view texte);

// How many calls and event lines the device keeps in memory: the most recent
// ones. A server that runs thousands of jobs on a simulated device must not
// grow with them; a test looks at the last few calls only.
inline constexpr size_t kAppelsGardes = 500;

// One action as the device saw it.
struct AppelSimule {
    int code = 0;
    ParametresFax parametres;
};

// The script of a simulated device and the record of its calls, shared by all
// the devices made for it (one per opening of the port) and by the test.
class PeripheriqueSimule {
  public:
    explicit PeripheriqueSimule(ScriptSimulation script = {}) : script(std::move(script)) {}

    // The next call of action `code` ends as `fin` (queued after earlier ones).
    void AjouterAppel(int code, ScriptAction fin) { script.appels[code].push_back(fin); }
    // Every call of action `code` without a queued script ends as `fin`.
    void DefinirAction(int code, ScriptAction fin) { script.actions[code] = fin; }

    // The codes of the actions kept in `appels`, in order.
    std::vector<int> CodesActions() const;
    // The last start of action `code` among those kept, if any.
    const AppelSimule* DernierAppel(int code) const;

    ScriptSimulation script;
    // The last kAppelsGardes actions started, oldest first; older ones are
    // dropped (the journal file, when there is one, keeps them all).
    std::deque<AppelSimule> appels;
    // The last kAppelsGardes event lines, as in the journal file.
    std::deque<std::string> lignes;
    int ouvertures = 0;  // counted for the life of the device, never capped
    int fermetures = 0;
    int annulations = 0;

    // Used by the device.
    ScriptAction Prochain(int code, const ParametresFax& p);
    // The report of a dial that ends as `a`, successful or failing after a
    // fax session, asked as `p` (its mode is echoed as the one used).
    CompteRenduAppel CompteRendu(const ScriptAction& a, const ParametresFax& p) const;
    // Keeps `ligne` and appends it to the journal file, if any. False when
    // the journal file could not be written (said on stderr).
    bool Noter(const std::string& ligne);
    // Records the start of action `code`; false when its journal line could
    // not be written (the action must then not be made).
    bool NoterAction(int code, const ParametresFax& p);
};

// The head of the journal line of the action whose CodeAction is `code`:
// "action <code>" (the dial's line goes on with its process and number).
std::string LigneAction(int code);

std::unique_ptr<Peripherique> CreerPeripheriqueSimule(
    std::shared_ptr<PeripheriqueSimule> peripherique);

// The shared device of a script text (made on first use); nullptr when the
// text is not a valid script.
std::shared_ptr<PeripheriqueSimule> PeripheriqueSimuleNomme(const std::string& texte);

}  // namespace vesko
