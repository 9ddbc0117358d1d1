#include "server/fonction.h"

#include <cstdlib>
#include <utility>

#include "database/engine.h"
#include "database/records.h"
#include "queue/envoi.h"
#include "queue/traite_file.h"
#include "etat/etat.h"
#include "server/host_form.h"
#include "settings/ini.h"

namespace vesko {
namespace {

std::function<void()> fin_processus = [] { std::exit(0); };

// Opening the database and the four cursors, as loading and waking share it.
void OuvrirBaseEtCurseurs() {
    InitBase();
    // The control learns that the database is open, as the last step of the
    // opening.
    frmFax().Fax().SetProperty(kDispidPropriete41, Valeur(false));
    RsListeFax = OuvreCurseur("ListeFax");
    RsListeFax->SetIndex("Date");
    RsJournal = OuvreCurseur("Journal");
    RsResultatMailing = OuvreCurseur("ResultatMailing");
    RsErreur = OuvreCurseur("Erreur");
}

void FermerCurseurs() {
    FermeTable(RsJournal);
    FermeTable(RsErreur);
    FermeTable(RsResultatMailing);
    FermeTable(RsListeFax);
}

bool UtilisateurServi(const std::string& liste_util, const std::string& code) {
    return liste_util.find("/" + code + "/") != std::string::npos;
}

}  // namespace

void InstallerFinProcessus(std::function<void()> fin) {
    fin_processus = fin ? std::move(fin) : [] { std::exit(0); };
}

void LanceTimer() { frmFax().Load(); }

void InitDonneeFax(const std::string& repert_app, const std::string& fichier_app) {
    RepertApp = repert_app;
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
    if (!RepertApp.empty()) OuvrirBaseEtCurseurs();
    EnVeille = false;
    frmFax().Refresh();
}

void ActiveFax() {
    OuvrirBaseEtCurseurs();
    EnVeille = false;
}

void MiseEnVeille() {
    EnVeille = true;
    FermerCurseurs();
    LibereFax();
}

void Form_Unload() {
    FermerCurseurs();
    LibereFax();
}

void Timer1_Timer() {
    if (EnVeille) return;
    if (IdFaxEnCours != 0) return;
    PortFax = LireIniKel("ZAZAZI", "PORT");
    TraiteFile([] { return frmFax().FaxPartage(); });
}

void LibereFax() {
    // Every step runs whatever the previous one did: a release must always
    // finish, whether the file, the record or the database is still there.
    try {
        if (!LireIniApp("Mailing", "Demande").empty() && !PortFax.empty()) {
            const std::string util = LireIniKel("ZAZAZI", "UTIL");
            const std::string demande = LireIniApp("Mailing", "Demande");
            if (UtilisateurServi(util, demande)) return;  // a mailing of ours is pending
        }
    } catch (...) {
    }

    PortFax.clear();

    if (IdFaxEnCours != 0 && BaseFax) {
        std::shared_ptr<dao::Recordset> rs;
        try {
            rs = CurseurSurJob(IdFaxEnCours);
            if (rs) RemettreEnFile(*rs);
        } catch (...) {
        }
        FermeTable(rs);
    }

    try {
        FermeBase(BaseFax);
    } catch (...) {
    }
}

}  // namespace vesko
