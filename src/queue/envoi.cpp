#include "queue/envoi.h"

#include <iostream>

#include "database/records.h"
#include "device/transmission.h"
#include "etat/etat.h"
#include "util/boucle.h"
#include "util/erreur.h"
#include "util/horloge.h"

namespace vesko {
namespace {

bool CurseurValide(const std::shared_ptr<dao::Recordset>& rs) {
    return rs == RsListeFax && rs && rs->IsOpen();
}

// The cycle lost its cursor while the job was being sent: the outcome is
// recorded through fresh cursors, so that nothing sent is forgotten.
void EnregistrerSansCurseur(int32_t id, const ResultatJob& r) {
    try {
        if (!BaseFax || !BaseFax->IsOpen()) return;
        auto job = CurseurSurJob(id);
        if (!job) return;
        auto journal = OuvreCurseur("Journal");
        auto erreur = OuvreCurseur("Erreur");
        auto mailing = OuvreCurseur("ResultatMailing");
        EnregistreResultat(*job, r, *journal, *erreur, *mailing);
        for (auto* rs : {&job, &journal, &erreur, &mailing}) FermeTable(*rs);
    } catch (const std::exception& e) {
        std::cerr << "vesko: résultat du fax " << id << " non enregistré : " << e.what()
                  << std::endl;
    }
}

// Claims the job for this workstation. On the first attempt the claim must
// take effect, or another workstation may be sending the same job.
bool Reclamer(dao::Recordset& rs, bool premiere) {
    rs.Edit();
    if (premiere && rs.GetField("EnCours") == Valeur("O")) {
        rs.CancelUpdate();
        return false;
    }
    rs.SetField("EnCours", Valeur("O"));
    bool stocke = false;
    try {
        stocke = MajEnreg(rs);
    } catch (const ErreurVesko&) {
    }
    try {
        rs.SetBookmark(rs.LastModified());
    } catch (const ErreurVesko&) {
    }
    return stocke || !premiere;
}

}  // namespace

void RemettreEnFile(dao::Recordset& rs) {
    rs.Edit();
    rs.SetField("EnCours", Valeur("N"));
    MajEnreg(rs);
}

FinEnvoi EnvoiJob(const std::shared_ptr<dao::Recordset>& rs, const FournisseurFax& fax) {
    const int32_t id = ValeurChamp(*rs, "IdFax").EnLong();
    ResultatJob r;
    for (;;) {
        TraiterEvenements();
        if (!CurseurValide(rs)) {
            // Claimed by an earlier attempt: give it back while the file is open.
            if (r.NbEssais > 0 && !PortFax.empty()) {
                try {
                    auto job = BaseFax && BaseFax->IsOpen() ? CurseurSurJob(id) : nullptr;
                    if (job) {
                        RemettreEnFile(*job);
                        FermeTable(job);
                    }
                } catch (const std::exception&) {
                }
            }
            return FinEnvoi::CurseurPerdu;
        }

        if (!Reclamer(*rs, r.NbEssais == 0)) return FinEnvoi::NonReclame;

        r.Debut = HorlogeCourante().Monotone();
        r.Fax = fax();
        const std::string numero = PrefixeNumero + ValeurChamp(*rs, "NumFax").EnTexte();
        const std::string fichier = ValeurChamp(*rs, "FichierPCX").EnTexte();
        r.TexteResultat = EnvoiFax(r.Fax, numero, fichier);
        if (r.NbEssais < 32767) ++r.NbEssais;

        if (PortFax.empty()) {
            // Released during the send; the release already put the job back
            // when it closed our cursor.
            if (CurseurValide(rs)) RemettreEnFile(*rs);
            return FinEnvoi::Interrompu;
        }

        TraiterEvenements();

        if (r.TexteResultat == kTexteSucces || NbTentatives <= r.NbEssais) {
            if (!CurseurValide(rs) || !RsJournal || !RsErreur || !RsResultatMailing) {
                EnregistrerSansCurseur(id, r);
                return FinEnvoi::CurseurPerdu;
            }
            EnregistreResultat(*rs, r, *RsJournal, *RsErreur, *RsResultatMailing);
            return FinEnvoi::Enregistre;
        }
    }
}

}  // namespace vesko
