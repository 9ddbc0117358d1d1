#include "queue/envoi.h"

#include <sys/stat.h>

#include <algorithm>
#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "database/ouverture.h"
#include "database/records.h"
#include "device/codes_fax.h"
#include "device/transmission.h"
#include "etat/etat.h"
#include "queue/attente.h"
#include "queue/fax_envoye.h"
#include "queue/memoire_numero.h"
#include "queue/relance.h"
#include "queue/resultat.h"
#include "queue/tentative_job.h"
#include "settings/reglages_poste.h"
#include "util/boucle.h"
#include "util/horloge.h"
#include "util/signalement.h"

namespace vesko {
namespace {

// The file a database of the queue is, as device and inode, read by its
// name; nothing for the shared server database, which has no file.
using IdentiteFichier = std::optional<std::pair<dev_t, ino_t>>;
IdentiteFichier FichierDeLaBase(const std::string& nom) {
    if (nom == ConnexionBase()) return std::nullopt;
    struct stat st {};
    if (::stat(nom.c_str(), &st) != 0) return std::pair<dev_t, ino_t>{0, 0};
    return std::pair<dev_t, ino_t>{st.st_dev, st.st_ino};
}

// The job this process is sending, with everything needed to settle it in
// its own database even after a nested call closed or replaced the open one.
struct EnvoiCourant {
    std::shared_ptr<dao::Database> base;
    Reclamations* reclamations = nullptr;  // on `base`: the cycle's, or `suivies`
    std::optional<Reclamations> suivies;   // on the database a wake reopened
    IdentiteFichier fichier;               // the file the job was claimed in
    std::string nom_base;
    std::string repert;
    std::string fichier_app;
    LigneJob ligne;
    int16_t essais = 0;     // sends that returned
    int16_t composes = 0;   // sends that reached the dial, the one under way included
    bool numerote = false;  // a dial was started for this job
    bool regle = false;     // settled already (interruption)
    unsigned renouvellement = 0;
    // The attempts that reached the line and are not written yet, and the
    // dial of the one under way (its time, its port).
    std::vector<TentativeJob> tentatives;
    std::optional<DateHeure> debut_ligne;
    std::string port_ligne;
    std::string nom_ligne;  // the line, channel included ("5/2")
    std::string numero_ligne;
    // The far end's identity on the attempt last noted, for the outcome it
    // settles; cleared as each attempt begins.
    std::string correspondant;
    // The job's attempt before the one under way (this claim's or an
    // earlier one's), and how the one under way was asked to go.
    std::optional<TentativeJob> precedente;
    ChoixMode choix;
};

EnvoiCourant* courant = nullptr;

std::string& DernierEssai() {
    static std::string texte;
    return texte;
}

std::shared_ptr<dao::Database> BaseDuJob(EnvoiCourant& e, bool& temporaire);

// The claims of the job's own database while it is open: the one it was
// claimed in, or, once a release closed that one, the server's database when
// a wake has opened the same one again (the claims then follow it for the
// rest of the send, so that the next attempt can mark its dial). Nullptr when
// neither is open: a release without a wake, or a wake on another database.
Reclamations* ReclamationsOuvertes(EnvoiCourant& e) {
    if (e.base && e.base->IsOpen()) return e.reclamations;
    if (!BaseFax || BaseFax == e.base || !BaseFax->IsOpen() || BaseFax->Name() != e.nom_base ||
        !BaseFax->EstToujoursLeMemeFichier() || FichierDeLaBase(e.nom_base) != e.fichier)
        return nullptr;
    e.base = BaseFax;
    e.suivies.emplace(BaseFax);
    e.reclamations = &*e.suivies;
    return e.reclamations;
}

// Pushes back the leases, in the job's own database: a call that goes on
// after a release closed it is still alive, and must not be taken over by
// another workstation as a dead one (its real outcome would be dropped).
void RenouvelerBail(EnvoiCourant& e) {
    if (Reclamations* ouvertes = ReclamationsOuvertes(e)) {
        ouvertes->RenouvelerBaux();
        return;
    }
    bool temporaire = false;
    auto base = BaseDuJob(e, temporaire);
    if (!base) return;
    Reclamations(base).RenouvelerBaux();
    if (temporaire) EssayerEtape("fermeture de " + e.nom_base, [&] { base->Close(); });
}

// Leases are pushed back while the send lasts, so that no other workstation
// takes a live send for a dead one.
void ProgrammerRenouvellement(EnvoiCourant& e) {
    const int periode_ms = DureeBailSecondes() * 1000 / 4;
    e.renouvellement = ProgrammerApres(periode_ms, [&e] {
        e.renouvellement = 0;
        RenouvelerBail(e);
        ProgrammerRenouvellement(e);
    });
}

// The database of the job, open: the one it was claimed in if still usable,
// otherwise that file opened anew for the moment.
std::shared_ptr<dao::Database> BaseDuJob(EnvoiCourant& e, bool& temporaire) {
    temporaire = false;
    if (ReclamationsOuvertes(e) != nullptr && e.base->EstToujoursLeMemeFichier()) return e.base;
    try {
        temporaire = true;
        return RouvrirBase(e.nom_base);
    } catch (const std::exception& ex) {
        IgnorerErreur("réouverture de " + e.nom_base, ex.what());
        return nullptr;
    }
}

// The attempt under way, which reached the line, ends with `resultat`: its
// record, with what the control says of the call (nothing when the control
// is gone or no fax session took place), joins those to write.
void NoterTentative(EnvoiCourant& e, const FaxPlus* controle, const std::string& resultat) {
    if (!e.debut_ligne) return;
    TentativeJob t;
    t.id_fax = e.ligne.id_fax;
    t.numero = e.composes;
    t.debut = *e.debut_ligne;
    t.fin = HorlogeCourante().Maintenant();
    t.numero_compose = e.numero_ligne;
    if (controle != nullptr) {
        const CompteRenduAppel& c = controle->DernierAppel();
        t.correspondant = c.correspondant;
        t.pages_envoyees = static_cast<int16_t>(std::clamp(c.pages_confirmees, 0, 32767));
        t.pages = static_cast<int16_t>(std::clamp(c.pages_fichier, 0, 32767));
        t.debit = c.debit;
        t.ecm = c.ecm;
        t.compression = c.compression;
        t.statut_t30 = static_cast<int16_t>(std::clamp(c.statut_t30, -1, 32767));
        t.resultat_t30 = c.resultat_t30;
        // What the call asked: the device's word where it gives one (a
        // modem's rung within its port, the medium a SIP call ended on).
        const ModeAppel& demande = e.choix.mode;
        t.palier = static_cast<int16_t>(c.debit_demande != 0 ? c.mode.palier : demande.palier);
        t.ecm_demande = c.debit_demande != 0 ? c.mode.ecm : demande.ecm;
        t.debit_demande = c.debit_demande;
        t.media = NomMedia(c.mode.media != MediaAppel::Defaut ? c.mode.media : demande.media);
        t.t38_offert = c.t38_offert;
        t.trames_reemises = c.trames_reemises;
    }
    t.descente = e.choix.descente;
    t.resultat = resultat;
    t.port = e.nom_ligne;
    t.peripherique = NomGenrePeripherique(PeripheriqueDuPort(e.port_ligne));
    t.poste = DetenteurCourant().poste;
    e.correspondant = t.correspondant;
    e.precedente = t;
    e.tentatives.push_back(std::move(t));
    e.debut_ligne.reset();
}

// The attempt just noted got through to `numero`: what it asked is kept for
// the number's next calls.
void RetenirCeQuiAReussi(EnvoiCourant& e, const std::string& numero) {
    if (!e.precedente) return;
    if (FichierDeLaBase(e.nom_base) != e.fichier) {
        // Never into a file that replaced the job's own, nor one made anew
        // where it was deleted: the settlement says what happened to the job.
        IgnorerErreur("mémoire de ce qui a réussi vers " + TexteExterieur(numero),
                      "la base du fax a été remplacée ou supprimée");
        return;
    }
    bool temporaire = false;
    auto base = BaseDuJob(e, temporaire);
    if (!base) return;
    RetenirMode(*base, numero, ModeDeTentative(*e.precedente), e.precedente->fin);
    if (temporaire) EssayerEtape("fermeture de " + e.nom_base, [&] { base->Close(); });
}

// The attempts noted so far, written now in a transaction of their own (the
// job goes on); those the database refuses go with the outcome.
void EcrireTentativesFaites(EnvoiCourant& e) {
    if (e.tentatives.empty()) return;
    bool temporaire = false;
    auto base = BaseDuJob(e, temporaire);
    if (!base) return;
    if (EcrireTentativesSeules(*base, e.ligne.id_fax, e.tentatives)) e.tentatives.clear();
    if (temporaire) EssayerEtape("fermeture de " + e.nom_base, [&] { base->Close(); });
}

// Settles the job: its outcome recorded, with the attempts not written yet,
// or (remise) back in the queue, the attempts written on their own, with
// `issue_sans_tentatives`, when it has a text, as the failed attempt whose
// retry waits (relance.h). What cannot be written now waits (attente.h).
void Regler(EnvoiCourant& e, const IssueEnvoi& issue_sans_tentatives, bool remise) {
    e.regle = true;
    IssueEnvoi issue = issue_sans_tentatives;
    if (!remise) {
        issue.tentatives_a_ecrire = std::move(e.tentatives);
        issue.correspondant = e.correspondant;
    }
    Reglement r{e.nom_base, e.repert, e.fichier_app, DetenteurCourant(), e.ligne, issue, remise};
    if (e.base && e.base->IsOpen() && !e.base->EstToujoursLeMemeFichier()) {
        // The job's file was deleted or replaced during the send. A second
        // connection by its name, beside the one still open on the old
        // file, would share that one's write-ahead log, which goes by the
        // name: the settlement waits for the next cycle, which opens the
        // file that has the name now once the old one is closed, and writes
        // it there if that file holds the job's claim (a copy made after
        // the claim), or says it.
        MettreEnAttente(std::move(r));
        return;
    }
    if (remise) EcrireTentativesFaites(e);
    bool temporaire = false;
    auto base = BaseDuJob(e, temporaire);
    Ecriture fait = Ecriture::AReessayer;
    if (base) {
        std::optional<Reclamations> autre;
        if (temporaire) autre.emplace(base);
        Reclamations& recl = temporaire ? *autre : *e.reclamations;
        if (!remise) recl.MarquerResultat(e.ligne.id_fax, issue);
        fait = remise ? recl.RemettreEnFile(e.ligne.id_fax, DetenteurCourant(), issue)
                      : recl.EnregistrerIssue(e.ligne, issue, DetenteurCourant());
        // What follows the outcome needs the job's database still (a
        // mailing job's claim stays until its countdown is done).
        if ((fait == Ecriture::Faite || fait == Ecriture::DejaFaite) && !remise)
            ApresEnregistrement(recl, DetenteurCourant(), e.ligne, issue, e.repert, e.fichier_app);
        if (temporaire) EssayerEtape("fermeture de " + e.nom_base, [&] { base->Close(); });
    }
    switch (fait) {
        case Ecriture::Faite:
        case Ecriture::DejaFaite:
            break;
        case Ecriture::AReessayer:
            MettreEnAttente(std::move(r));
            break;
        case Ecriture::PlusANous:
            Signaler(Priorite::Avertissement,
                     "fax " + std::to_string(e.ligne.id_fax) +
                         " : la réclamation a été reprise par un autre poste ; rien n'est écrit",
                     {{"IDFAX", std::to_string(e.ligne.id_fax)}});
            break;
    }
}

IssueEnvoi IssueInterrompue(const EnvoiCourant& e) {
    IssueEnvoi issue;
    issue.texte = kTexteEnvoiInterrompu;
    issue.interrompue = true;
    issue.tentatives = std::max(e.essais, e.composes);
    issue.quand = HorlogeCourante().Maintenant();
    return issue;
}

// The claim's third invariant: nothing is dialled unless the claim said Ligne
// first. A dial the control started while this attempt stored no Ligne mark
// is a fault of this program; it is reported at once, and the job is then
// treated as dialled, so that it is never sent again without a person
// deciding.
void VerifierNumerotationMarquee(EnvoiCourant& e, const FaxPlus* controle, int emissions_avant,
                                 bool marque) {
    if (controle == nullptr || controle->EmissionsDemarrees() == emissions_avant || marque) return;
    Signaler(Priorite::Erreur,
             "fax " + std::to_string(e.ligne.id_fax) +
                 " : composé sans que sa réclamation dise Ligne (défaut du programme)",
             {{"IDFAX", std::to_string(e.ligne.id_fax)}});
    e.numerote = true;
    assert(false && "nothing is dialled unless the claim said Ligne first");
}

bool CurseurValide(const std::shared_ptr<dao::Recordset>& rs) {
    return rs == RsListeFax && rs && rs->IsOpen();
}

}  // namespace

bool EnvoiEnCours() { return courant != nullptr; }

const std::string& TexteDernierEssai() { return DernierEssai(); }

void InterrompreEnvoiEnCours() {
    if (courant == nullptr || courant->regle) return;
    EnvoiCourant& e = *courant;
    if (e.numerote) {
        NoterTentative(e, nullptr, kTexteEnvoiInterrompu);
        Regler(e, IssueInterrompue(e), false);
    } else {
        Regler(e, {}, true);
    }
}

FinEnvoi EnvoiJob(const std::shared_ptr<dao::Recordset>& rs, const FournisseurFax& fax,
                  Reclamations& reclamations) {
    assert(courant == nullptr && "one send at a time");
    // Pending calls and ticks run before the claim, as before every attempt:
    // a change made meanwhile by another workstation is then seen by it.
    TraiterEvenements();
    if (!CurseurValide(rs)) return FinEnvoi::CurseurPerdu;
    EnvoiCourant e;
    e.ligne = LireLigneJob(*rs);
    if (!reclamations.Reclamer(*rs, e.ligne.id_fax)) {
        return reclamations.PrisAilleurs(e.ligne.id_fax) ? FinEnvoi::PrisAilleurs
                                                         : FinEnvoi::NonReclame;
    }
    EssayerEtape("repositionnement sur le fax réclamé",
                 [&] { rs->SetBookmark(rs->LastModified()); });
    e.base = reclamations.Base();
    e.reclamations = &reclamations;
    e.nom_base = e.base->Name();
    e.fichier = FichierDeLaBase(e.nom_base);
    e.repert = RepertApp;
    e.fichier_app = FichierApp;
    // Earlier claims' attempts count: TENTATIVE bounds them all, and the log
    // row says them all.
    e.essais = reclamations.TentativesFaites(e.ligne.id_fax);
    EssayerEtape("lecture des tentatives du fax " + std::to_string(e.ligne.id_fax), [&] {
        std::vector<TentativeJob> faites = LireTentatives(*e.base, e.ligne.id_fax);
        if (!faites.empty()) e.precedente = std::move(faites.back());
    });

    courant = &e;
    ProgrammerRenouvellement(e);
    struct Fin {
        EnvoiCourant& e;
        ~Fin() {
            AnnulerProgramme(e.renouvellement);
            courant = nullptr;
        }
    } fin{e};

    IssueEnvoi issue;
    if (e.ligne.numero_inutilisable) {
        // A number that would be dialled shortened, or not as written, goes
        // to Erreur at once, with the text of a number the device refuses.
        issue.texte = TexteErreurFax(kFaxParametreInvalide);
        issue.quand = HorlogeCourante().Maintenant();
        Signaler(Priorite::Avertissement,
                 "fax " + std::to_string(e.ligne.id_fax) +
                     " : numéro trop long pour NumFax ou illisible, pas composé",
                 {{"IDFAX", std::to_string(e.ligne.id_fax)}});
        Regler(e, issue, false);
        return CurseurValide(rs) ? FinEnvoi::Enregistre : FinEnvoi::CurseurPerdu;
    }
    for (bool premiere = true;; premiere = false) {
        if (!premiere) TraiterEvenements();
        if (e.regle) return FinEnvoi::Interrompu;
        e.correspondant.clear();
        if (PortFax.empty()) {
            // Released before this attempt could start: nothing more is
            // dialled, and the job goes back to the queue as the release puts
            // it (an earlier attempt, if any, failed with attempts left; a
            // later cycle gives the job its attempts again).
            Regler(e, {}, true);
            return FinEnvoi::Interrompu;
        }

        const double debut = HorlogeCourante().Monotone();
        std::shared_ptr<FaxPlus> controle = fax();
        const std::string numero = PrefixeNumero + e.ligne.num_fax;
        bool numerote_ici = false;
        bool base_fermee = false;  // the job's database closed with no wake opening it again
        const int emissions_avant = controle ? controle->EmissionsDemarrees() : 0;
        const auto avant_numerotation = [&] {
            // Nothing reaches the line unless the claim says so first, and
            // nothing does once the queue has been released.
            if (e.regle || PortFax.empty()) return false;
            Reclamations* reclamations_du_job = ReclamationsOuvertes(e);
            base_fermee = reclamations_du_job == nullptr;
            if (base_fermee ||
                !reclamations_du_job->MarquerLigne(e.ligne.id_fax, int16_t(e.essais + 1))) {
                return false;
            }
            e.numerote = numerote_ici = true;
            e.composes = int16_t(e.essais + 1);
            e.debut_ligne = HorlogeCourante().Maintenant();
            e.port_ligne = PortFax;
            e.nom_ligne = NomLigneFax();
            e.numero_ligne = numero;
            return true;
        };
        // What went out is kept, the last attempt's replacing an earlier one.
        const auto apres_appel = [&e](const std::string& fichier_fax) {
            return ConserverFaxEnvoye(e.repert, e.ligne.id_fax, fichier_fax, e.ligne.fichier_pcx);
        };
        // After a failure, try what works (memoire_numero.h).
        e.choix =
            ModePourAppel(e.base && e.base->IsOpen() ? e.base.get() : nullptr, numero,
                          e.precedente ? &*e.precedente : nullptr, HorlogeCourante().Maintenant());
        if (controle)
            EssayerEtape("Fax.ModeAppel", [&] { controle->PoserModeAppel(e.choix.mode); });
        const std::string texte =
            EnvoiFax(controle, numero, e.ligne.fichier_pcx, avant_numerotation, apres_appel);
        DernierEssai() = texte;
        if (e.essais < 32767) ++e.essais;
        VerifierNumerotationMarquee(e, controle.get(), emissions_avant, numerote_ici);
        if (e.regle) return FinEnvoi::Interrompu;  // settled by InterrompreEnvoiEnCours

        issue = IssueEnvoi{};
        issue.texte = texte;
        issue.tentatives = e.essais;
        issue.duree = DureeDepuis(debut);
        issue.quand = HorlogeCourante().Maintenant();
        LireIssueDuControle(controle.get(), issue);

        const bool controle_perdu = controle && controle->Detruit();
        if (numerote_ici)
            NoterTentative(e, controle.get(), controle_perdu ? kTexteEnvoiInterrompu : texte);
        if (numerote_ici && texte == kTexteSucces) RetenirCeQuiAReussi(e, numero);
        if (controle_perdu && numerote_ici) {
            // The device went away during the call: it may have reached the
            // far end, and nobody knows how it ended.
            Regler(e, IssueInterrompue(e), false);
            return FinEnvoi::Interrompu;
        }
        if (!numerote_ici && (controle_perdu || PortFax.empty() || base_fermee)) {
            // The device went away or the queue was released before this
            // attempt's dial ("Emission annulée"), or released and woken on
            // another database (the job's own stays closed): nothing of it
            // reached the line, and the job goes back to the queue.
            Regler(e, {}, true);
            return FinEnvoi::Interrompu;
        }
        // With [Relances], a failure with attempts left puts the job back to
        // wait for its delay (the other jobs go meanwhile), and a number that
        // is not a fax is not tried again.
        const std::optional<DelaisRelance> relances = DelaisRelancePoste();
        const bool fini = texte == kTexteSucces || NbTentatives <= e.essais ||
                          (relances && CauseDe(texte) == CauseEchec::PasUnFax);
        if (PortFax.empty()) {
            // Released during the call, which went on to its end in the job's
            // own database. A fax that went through, or the last attempt, is
            // recorded (never sent again); a failure with attempts left puts
            // the job back, as the release would have, so that no attempt is
            // lost.
            if (fini) {
                Regler(e, issue, false);
            } else {
                Regler(e, relances ? issue : IssueEnvoi{}, true);
            }
            return FinEnvoi::Interrompu;
        }

        TraiterEvenements();
        if (e.regle) return FinEnvoi::Interrompu;
        if (fini || relances) {
            Regler(e, issue, !fini);
            return CurseurValide(rs) ? FinEnvoi::Enregistre : FinEnvoi::CurseurPerdu;
        }
        // Attempts left: this one is written as it ends.
        EcrireTentativesFaites(e);
    }
}

}  // namespace vesko
