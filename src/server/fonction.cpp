#include "server/fonction.h"

#include <cstdlib>
#include <utility>

#include "database/moteur.h"
#include "database/moteur_commun.h"
#include "database/ouverture.h"
#include "database/records.h"
#include "etat/etat.h"
#include "queue/envoi.h"
#include "queue/traite_file.h"
#include "server/host_form.h"
#include "server/lignes.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/signalement.h"

namespace vesko {
namespace {

std::function<void()> fin_processus = [] { std::exit(0); };

// The database was closed because its file was deleted or replaced: every
// tick opens it again until that works (the outcomes waiting in memory are
// written by the cycle that follows). The first failure is reported, the
// others are not, until the file is back.
bool reouverture_attendue = false;
bool echec_reouverture_signale = false;

// A wake found the database server silent: the wake holds, and the ticks
// open the database (the reopening above) without waiting for the server.
bool reveil_en_attente = false;

// Whether OuvrirBaseEtCurseurs is under way (see there).
bool ouverture_en_cours = false;

// Marks an opening under way for as long as it lives.
struct GardeOuverture {
    bool avant = ouverture_en_cours;
    GardeOuverture() { ouverture_en_cours = true; }
    ~GardeOuverture() { ouverture_en_cours = avant; }
    GardeOuverture(const GardeOuverture&) = delete;
    GardeOuverture& operator=(const GardeOuverture&) = delete;
};

// Opening the database and the queue's cursor, as loading and waking share it.
//
// Opening reaches the Fax control (the last step of InitBase), and reaching
// the control of a form that is not loaded yet loads it, which runs
// Form_Load as the load handler inside this opening. That nested Form_Load
// finds the opening under way and leaves it to this one: the settings are
// read, their faults reported, the database and the cursor opened once, and
// the end state is the one a single run on a loaded form leaves.
void OuvrirBaseEtCurseurs() {
    const GardeOuverture garde;
    InitBase();
    // The control learns that the database is open, as the last step of the
    // opening.
    frmFax().Fax().SetProperty(kDispidPropriete41, Valeur(false));
    RsListeFax = OuvreCurseur("ListeFax");
    RsListeFax->SetIndex("Date");
    reouverture_attendue = false;
}

// The opening of a wake (ActiveFax, InitDonneeFax, loading the form). A
// database server that does not answer within the opening wait (a second,
// set at start) must not hold the caller, nor every other client behind it on
// the bus: the wake is kept (awake, the form loaded so that the timer ticks),
// the ticks go on with the opening without waiting, and once the server
// answers the queue is sent with no further call. The caller gets the
// engine's error, which says the attempt goes on, with the wake's part.
// Any other failure leaves the server as it was, as before.
void OuvrirPourReveil() {
    try {
        OuvrirBaseEtCurseurs();
    } catch (const ErreurVesko& e) {
        const std::string connexion = ConnexionBase();
        if (connexion.empty() || !dao::OuvertureEnArrierePlan(connexion, e.Numero())) throw;
        EnVeille = false;
        reouverture_attendue = true;
        reveil_en_attente = true;
        // Said by this call's error: the ticks that keep failing say nothing.
        echec_reouverture_signale = true;
        {
            const GardeOuverture garde;  // a load here must not open again
            frmFax().Refresh();
        }
        throw ErreurVesko(e.Numero(), e.Description() +
                                          " Le réveil est retenu : la file sera traitée dès "
                                          "que la base répondra.");
    }
    reveil_en_attente = false;
}

// One attempt of the reopening a tick owes; whether the database is open.
bool Rouvrir() {
    const std::string chemin = CheminBaseRepertApp(RepertApp);
    try {
        OuvrirBaseEtCurseurs();
    } catch (const std::exception& e) {
        if (!echec_reouverture_signale)
            Signaler(Priorite::Erreur,
                     "réouverture de la base impossible (" + std::string(e.what()) +
                         ") : nouvel essai à chaque tic, les résultats attendent en mémoire",
                     {{"BASE", chemin}});
        echec_reouverture_signale = true;
        return false;
    }
    if (reveil_en_attente)
        Signaler(Priorite::Notice, "base ouverte : le réveil demandé est fait, la file reprend",
                 {{"BASE", chemin}});
    else if (echec_reouverture_signale)
        Signaler(Priorite::Notice, "base rouverte : les résultats en attente vont être enregistrés",
                 {{"BASE", chemin}});
    echec_reouverture_signale = false;
    reveil_en_attente = false;
    return true;
}

void FermerCurseurs() { FermeTable(RsListeFax); }

}  // namespace

FrmFax& frmFax() {
    // Never destroyed: the process ends through exit() from inside handlers,
    // and the form must not be torn down behind a running procedure.
    static FrmFax* forme = [] {
        auto* f = new FrmFax;
        f->gestionnaire_load = &Form_Load;
        f->gestionnaire_unload = &Form_Unload;
        f->gestionnaire_timer = &Timer1_Timer;
        return f;
    }();
    return *forme;
}

void InstallerFinProcessus(std::function<void()> fin) {
    fin_processus = fin ? std::move(fin) : [] { std::exit(0); };
}

void LanceTimer() { frmFax().Load(); }

void InitDonneeFax(const std::string& repert_app, const std::string& fichier_app) {
    // The other lines work on the folder they were started with: on another
    // one they settle their sends and end, and the ticks start them anew.
    if (repert_app != RepertApp || fichier_app != FichierApp) EndormirLignes();
    // Kept as given: the application joins its own file names to it the
    // same way (RepertApp & "FAX.MDB"), so both must read the same files.
    // Without its final separator, "/data/app" names /data/appFAX.MDB: said
    // once for each such directory, since it is almost always a mistake.
    RepertApp = repert_app;
    static std::string sans_separateur_signale;
    if (!RepertApp.empty() && RepertApp.back() != '/' && RepertApp != sans_separateur_signale) {
        sans_separateur_signale = RepertApp;
        Signaler(Priorite::Avertissement,
                 "RepertApp « " + TexteExterieur(RepertApp) +
                     " » ne finit pas par « / » : les noms de fichiers y sont collés tels quels (" +
                     TexteExterieur(RepertApp + "FAX.MDB") + ")",
                 {{"REPERTAPP", RepertApp}});
    }
    FichierApp = fichier_app;
    frmFax().Creer();
    Form_Load();
}

void Quit() {
    frmFax().Unload();
    fin_processus();
}

void Class_Terminate() { frmFax().Unload(); }

void Form_Load() {
    // Nested in an opening that loaded the form: that opening does it.
    if (!RepertApp.empty() && !ouverture_en_cours) OuvrirPourReveil();
    EnVeille = false;
    frmFax().Refresh();
}

void ActiveFax() {
    OuvrirPourReveil();
    EnVeille = false;
}

void MiseEnVeille() {
    EndormirLignes();
    EnVeille = true;
    FermerCurseurs();
    LibereFax();
}

void Form_Unload() {
    // The other lines stop as this one does: each settles its send by the
    // same rules, and the server waits for them.
    ArreterLignes();
    FermerCurseurs();
    // The control goes with the form: a send under way ends here, and is
    // settled now (recorded as interrupted, or put back if nothing was
    // dialled), whether or not the release below goes ahead.
    InterrompreEnvoiEnCours();
    LibereFax();
}

void Timer1_Timer() {
    if (EnVeille) return;
    if (IdFaxEnCours != 0) {
        // This line is busy: the free ones take what waits.
        DemarrerLignesLibres();
        return;
    }
    RelirePort();
    if (BaseFax && BaseFax->IsOpen() && !BaseFax->EstToujoursLeMemeFichier()) {
        // Deleted or replaced under us: writing on would go to a file nobody
        // reads any more. Reopen by name, as waking does.
        Signaler(Priorite::Erreur,
                 TexteExterieur(BaseFax->Name()) +
                     " a été supprimé ou remplacé depuis son ouverture : réouverture",
                 {{"BASE", BaseFax->Name()}});
        // The old connection is closed first: while it is open, its WAL and
        // shared-memory files, which go by the name and not by the file, are
        // still the old file's, and a new connection would read the old
        // file's pages through them (the new file's jobs went unseen).
        FermerCurseurs();
        FermeBase(BaseFax);
        reouverture_attendue = true;
    }
    if (reouverture_attendue && !Rouvrir()) return;
    DemarrerLignesLibres();
    // This line's device did not open: the other lines send meanwhile.
    if (LigneEcartee()) return;
    TraiteFile([] { return frmFax().FaxPartage(); });
}

void LibereFax() {
    // Every step runs whatever the previous one did: a release must always
    // finish, whether the file, the record or the database is still there.
    // The job being sent is not touched here: its send settles it, in its
    // own database, when it returns (see EnvoiJob), so that a release never
    // makes a fax that went out look unsent.
    bool decline = false;
    EssayerEtape("garde du mailing", [&] {
        if (!DemandeMailing().empty() && !PortFax.empty()) {
            const std::string util = UtilisateursPoste();
            const std::string demande = DemandeMailing();
            decline = UtilisateurServi(util, demande);  // a mailing of ours is pending
        }
    });
    if (decline) return;

    PortFax.clear();
    FermeBase(BaseFax);
    reouverture_attendue = false;  // closed on purpose: waking opens it
    reveil_en_attente = false;
}

}  // namespace vesko
