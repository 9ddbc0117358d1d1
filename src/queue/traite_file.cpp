#include "queue/traite_file.h"

#include <cmath>
#include <iostream>

#include "database/records.h"
#include "queue/envoi.h"
#include "etat/etat.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/texte.h"

namespace vesko {
namespace {

// A job may be re-examined after a claim that did not take effect; a bound
// keeps a record that keeps changing from holding the cycle.
constexpr int kReexamensMax = 3;

bool EstDu(const Valeur& date_env, const DateHeure& maintenant) {
    // A job without a planned time counts as due.
    if (date_env.EstVide() || date_env.EstNul()) return true;
    return maintenant.secondes - date_env.EnDate().secondes > 0;
}

bool EstEligible(dao::Recordset& rs, const std::string& liste_util) {
    const std::string concepteur = ValeurChamp(rs, "Concepteur").EnTexte();
    const std::string en_cours = ValeurChamp(rs, "EnCours").EnTexte();
    return liste_util.find("/" + concepteur + "/") != std::string::npos && en_cours != "O";
}

// Steps 4 to 8: the walk from the most recent due job backwards.
void ParcourirFile(const std::string& liste_util, const FournisseurFax& fax) {
    const std::shared_ptr<dao::Recordset> rs = RsListeFax;
    if (!rs || !rs->IsOpen()) return;

    rs->Seek(">=", Valeur(HorlogeCourante().Maintenant().TexteJma()));
    if (rs->NoMatch()) return;

    int reexamens = 0;
    for (;;) {
        if (!EstDu(ValeurChamp(*rs, "DateHeureEnv"), HorlogeCourante().Maintenant())) return;

        if (EstEligible(*rs, liste_util)) {
            IdFaxEnCours = ValeurChamp(*rs, "IdFax").EnLong();
            const FinEnvoi fin = EnvoiJob(rs, fax);
            IdFaxEnCours = 0;
            if (PortFax.empty()) return;
            if (fin == FinEnvoi::CurseurPerdu || rs != RsListeFax || !rs->IsOpen()) return;
            if (fin == FinEnvoi::NonReclame && ++reexamens < kReexamensMax) continue;
        }
        reexamens = 0;
        rs->MoveNext();
        if (rs->Eof()) return;
    }
}

}  // namespace

void TraiteFile(const FournisseurFax& fax) {
    if (TraitementActif) return;
    if (PortFax.empty()) return;
    if (!BaseInitialisee) return;
    TraitementActif = true;

    try {
        const std::string liste_util = RelireReglagesCycle();
        ParcourirFile(liste_util, fax);
    } catch (const ErreurVesko& e) {
        std::cerr << "vesko: cycle de la file interrompu : " << e.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "vesko: cycle de la file interrompu : " << e.what() << std::endl;
    }

    // Whatever happened, the next tick must be able to start a cycle.
    IdFaxEnCours = 0;
    TraitementActif = false;
}

}  // namespace vesko
