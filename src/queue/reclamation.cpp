#include "queue/reclamation.h"

#include <cassert>
#include <functional>

#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "database/schema.h"
#include "device/codes_fax.h"
#include "etat/etat.h"
#include "queue/appel_en_cours.h"
#include "queue/issue_job.h"
#include "queue/notification.h"
#include "queue/relance.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr const char* kEtapeReclame = "reclame";
constexpr const char* kEtapeLigne = "ligne";
constexpr const char* kEtapeResultat = "resultat";
constexpr const char* kEtapeDecompte = "decompte";
constexpr const char* kEtapeRemplacement = "remplace";
constexpr const char* kEtapeImage = "image";

bool EtapeDeSolde(const std::string& etape) {
    return etape == kEtapeDecompte || etape == kEtapeRemplacement || etape == kEtapeImage;
}

// The size of the claims table's outcome text, cut to fit.
constexpr int kTailleResultat = 50;

// The first invariant, seen from a claim about to be settled: its job holds
// EnCours "O". Anything else means a program changed the job behind the
// claim; the settlement goes on (the claim is what says how far the send
// got), and the fault is reported.
void VerifierTenu(dao::Recordset& job, int32_t id) {
    Valeur en_cours;
    try {
        en_cours = job.GetField("EnCours");
    } catch (const ErreurVesko& e) {
        // A value that cannot be read proves nothing about the job, so it is only logged and the
        // settlement continues.
        IgnorerErreur("lecture d'EnCours du fax " + std::to_string(id), e.what());
        return;
    }
    if (en_cours == Valeur("O")) return;
    Signaler(Priorite::Avertissement,
             "fax " + std::to_string(id) +
                 " : réclamé mais EnCours ne vaut plus \"O\" ; un autre programme l'a changé",
             {{"IDFAX", std::to_string(id)}});
}

// A transaction of a claims object, marked on it while it is open: the
// writes that must go together (a claim and its job's EnCours; an outcome's
// log row, the job's deletion and the claim's) assert that they are inside
// one.
class TransactionMarquee {
  public:
    TransactionMarquee(dao::Database& base, bool& marque) : transaction_(base), marque_(marque) {
        assert(!marque_ && "transactions do not nest");
        marque_ = true;
    }
    ~TransactionMarquee() { marque_ = false; }
    TransactionMarquee(const TransactionMarquee&) = delete;
    TransactionMarquee& operator=(const TransactionMarquee&) = delete;
    void Valider() { transaction_.Valider(); }

  private:
    dao::GardeTransaction transaction_;
    bool& marque_;
};

// The second invariant, for a claim about to be changed on behalf of
// `detenteur`: it is this process's, or its holder is gone. Only a holder of
// this workstation can be told gone for certain at any moment (an ended
// process stays ended); another workstation's was judged by a lease it may
// have pushed back since, which the protocol accepts.
[[maybe_unused]] bool ChangementPermis(const Detenteur& detenteur) {
    const Detenteur& moi = DetenteurCourant();
    return detenteur == moi || detenteur.poste != PosteStocke(moi.poste) ||
           DetenteurDisparu(detenteur, Valeur::Nulle(), DateHeure{});
}

// Rebuilds the holder from the columns Reclamer fills. Ownership is decided by comparing this
// result with DetenteurCourant or with a holder read earlier, so a column added to one side must
// be added to the other.
Detenteur LireDetenteur(dao::Recordset& rs) {
    Detenteur d;
    d.poste = ValeurChamp(rs, "Poste").EnTexte();
    d.pid = ValeurChamp(rs, "Pid").EnLong();
    d.demarrage = ValeurChamp(rs, "Demarrage").EnTexte();
    return d;
}

// The client's settings file a job was claimed under, where its mailing is
// counted down whoever settles it. Added after the first claims tables were
// made: those gain it on first use (AppendField), their older claims read
// as empty.
constexpr const char* kChampFichierApp = "FichierApp";
constexpr int kTailleFichierApp = 255;
// The job's picture, which a countdown finished after the job left the queue
// still deletes. Added later too.
constexpr const char* kChampFichierPcx = "FichierPCX";
int TailleFichierPcx() { return static_cast<int>(TailleChamp("ListeFax", "FichierPCX")); }

dao::TableDef DefinitionReclamations() {
    struct DefChamp {
        const char* nom;
        int type;
        int taille;
    };
    const DefChamp kChamps[] = {
        {"IdFax", dao::dbLong, 4},
        {"Poste", dao::dbText, kTaillePoste},
        {"Pid", dao::dbLong, 4},
        {"Demarrage", dao::dbText, 40},
        {"Etape", dao::dbText, 10},
        {"Bail", dao::dbDate, 8},
        {"Tentative", dao::dbInteger, 2},
        {"Resultat", dao::dbText, kTailleResultat},
        {"Page", dao::dbInteger, 2},
        {"Debit", dao::dbInteger, 2},
        {"Duree", dao::dbInteger, 2},
        {"DateHeureEnv", dao::dbDate, 8},
        {kChampFichierApp, dao::dbText, kTailleFichierApp},
        {kChampFichierPcx, dao::dbText, TailleFichierPcx()},
    };
    dao::TableDef def;
    def.Name = kTableReclamations;
    for (const DefChamp& c : kChamps) {
        dao::Field f = def.CreateField(c.nom, c.type, c.taille);
        if (c.type == dao::dbText) f.AllowZeroLength = true;
        def.Fields.Append(f);
    }
    dao::Index ix = def.CreateIndex("IdFax");
    ix.Primary = true;
    ix.Unique = true;
    ix.Fields.Append(ix.CreateField("IdFax"));
    def.Indexes.Append(ix);
    return def;
}

// Writes the outcome without its interrompue flag, which only the stage conveys. Unreported
// figures become Null: pages -1 and debit 0 are both stored as Null, while pages 0 is stored as 0.
// LireIssue must mirror these conventions.
void EcrireIssue(dao::Recordset& rs, const IssueEnvoi& issue) {
    rs.SetField("Resultat", Valeur(DebutUtf8(issue.texte, static_cast<size_t>(kTailleResultat))));
    rs.SetField("Tentative", Valeur(issue.tentatives));
    rs.SetField("Page", issue.pages < 0 ? Valeur::Nulle() : Valeur(issue.pages));
    rs.SetField("Debit", issue.debit == 0 ? Valeur::Nulle() : Valeur(issue.debit));
    rs.SetField("Duree", Valeur(issue.duree));
    rs.SetField("DateHeureEnv", Valeur(issue.quand));
}

// Inverse of EcrireIssue: a Null Page comes back as -1, so "none reported" stays distinct from
// zero pages. interrompue keeps its default, false, which is right only for claims at the stage
// kEtapeResultat.
IssueEnvoi LireIssue(dao::Recordset& rs) {
    IssueEnvoi issue;
    issue.texte = ValeurChamp(rs, "Resultat").EnTexte();
    issue.tentatives = ValeurChamp(rs, "Tentative").EnEntier();
    const Valeur pages = rs.GetField("Page");
    issue.pages = pages.EstNul() ? int16_t{-1} : pages.EnEntier();
    issue.debit = ValeurChamp(rs, "Debit").EnEntier();
    issue.duree = ValeurChamp(rs, "Duree").EnEntier();
    const Valeur quand = ValeurChamp(rs, "DateHeureEnv");
    // The log row needs a date, so a missing one is replaced by the present time.
    issue.quand =
        quand.Genre() == GenreValeur::Date ? quand.EnDate() : HorlogeCourante().Maintenant();
    return issue;
}

}  // namespace

bool ImageDue(const LigneJob& ligne, const IssueEnvoi& issue) {
    return !ligne.mailing && !issue.interrompue && issue.texte == kTexteSucces &&
           !ligne.fichier_pcx.empty();
}

// Opens nothing: the table and the cursors are made when first needed, so constructing the object
// does not touch the database.
Reclamations::Reclamations(std::shared_ptr<dao::Database> base) : base_(std::move(base)) {}
Reclamations::~Reclamations() = default;

void Reclamations::CreerTableSiAbsente() {
    if (table_prete_) return;
    CreerTableIssuesSiAbsente(*base_);
    CreerTableRelancesSiAbsente(*base_);
    CreerTableTentativesSiAbsente(*base_);
    CreerTableAppelsSiAbsente(*base_);
    if (auto rs = OuvrirTableSiPresente(*base_, kTableReclamations)) {
        rs->Close();
    } else {
        try {
            base_->AppendTableDef(DefinitionReclamations());
            base_->RefreshTableDefs();
        } catch (const ErreurVesko& e) {
            // Made by another workstation in the meantime.
            if (e.Numero() != dao::kErrTableExists) throw;
        }
    }
    // A table made by an earlier version lacks the newer fields.
    const std::pair<const char*, int> ajoutes[] = {{kChampFichierApp, kTailleFichierApp},
                                                   {kChampFichierPcx, TailleFichierPcx()}};
    for (const auto& [nom, taille] : ajoutes) {
        bool present = false;
        for (const auto& def : base_->TableDefs()) {
            if (!EgauxSansCasse(def.Name, kTableReclamations)) continue;
            for (const auto& f : def.Fields) present |= EgauxSansCasse(f.Name, nom);
        }
        if (present) continue;
        try {
            dao::Field f{nom, dao::dbText, taille, true, 0};
            base_->AppendField(kTableReclamations, f);
        } catch (const ErreurVesko& e) {
            // Added by another workstation in the meantime.
            if (e.Numero() != dao::kErrFieldTwice) throw;
            base_->RefreshTableDefs();
        }
    }
    table_prete_ = true;
}

std::shared_ptr<dao::Recordset> Reclamations::Curseur(const char* table, const char* index) {
    // Kept open for the life of this object: opening a cursor prepares its
    // statements, which would cost more than the work done with it. Every
    // use positions it afresh (Seek, MoveFirst, AddNew).
    const std::string cle = std::string(table) + "/" + (index != nullptr ? index : "");
    auto& rs = curseurs_[cle];
    if (rs && rs->IsOpen()) return rs;
    if (std::string_view(table) == kTableReclamations ||
        std::string_view(table) == kTableRelances || std::string_view(table) == kTableAppels)
        CreerTableSiAbsente();
    rs = base_->OpenRecordset(table);
    rs->SetLockEdits(false);
    if (index != nullptr) rs->SetIndex(index);
    return rs;
}

// Leases must be written and compared on the same clock. With local clocks on a shared base, a
// machine running ten minutes fast would see the others' leases end ten minutes early.
DateHeure Reclamations::HeureDesBaux() {
    if (auto commune = base_->HeureCommune()) return *commune;
    return HorlogeCourante().Maintenant();
}

// Leaves the cursor on the row found, which callers then read, edit or delete. It serves the
// claims and ListeFax alike, and needs a cursor opened on the IdFax index.
bool Reclamations::SurReclamation(dao::Recordset& rs, int32_t id) {
    rs.Seek("=", Valeur(id));
    return !rs.NoMatch();
}

// Unlike Lister, this creates the claims table when it is absent, and engine errors reach the
// caller.
std::optional<Detenteur> Reclamations::DetenteurDe(int32_t id) {
    auto rs = Curseur(kTableReclamations, "IdFax");
    if (!SurReclamation(*rs, id)) return std::nullopt;
    return LireDetenteur(*rs);
}

std::string Reclamations::CleAppel(const Valeur& num_fax) {
    // The lines of one workstation share its fax machines' numbers; one
    // line calls one number at a time by itself, as it always did.
    if (num_fax.Genre() != GenreValeur::Texte || LignesPoste().size() <= 1) return {};
    const std::string cle = CleNumero(num_fax.EnTexte());
    return cle.empty() ? cle : PosteStocke(DetenteurCourant().poste) + " " + cle;
}

bool Reclamations::EnAppel(int32_t id) {
    auto rs = Curseur(kTableReclamations, "IdFax");
    return SurReclamation(*rs, id) && !EtapeDeSolde(ValeurChamp(*rs, "Etape").EnTexte());
}

bool Reclamations::RelanceAVenir(int32_t id) {
    const std::optional<Relance> relance = LireRelance(*Curseur(kTableRelances, "IdFax"), id);
    return relance && HorlogeCourante().Maintenant() < relance->pas_avant;
}

bool Reclamations::AttendRelance(int32_t id) {
    try {
        return RelanceAVenir(id);
    } catch (const ErreurVesko& e) {
        SignalerPanne(
            Priorite::Avertissement, std::string("lecture des relances : ") + e.what(),
            "fax " + std::to_string(id) + " : relance illisible pour l'instant : " + e.what(),
            {{"IDFAX", std::to_string(id)}});
        return false;
    }
}

int16_t Reclamations::TentativesFaites(int32_t id) {
    try {
        const std::optional<Relance> relance = LireRelance(*Curseur(kTableRelances, "IdFax"), id);
        return relance ? relance->tentatives : int16_t{0};
    } catch (const ErreurVesko& e) {
        // The claim read the row a moment ago: a failure now counts the
        // attempts of this claim only, as without retries that wait.
        IgnorerErreur("lecture des tentatives déjà faites du fax " + std::to_string(id), e.what());
        return 0;
    }
}

void Reclamations::NettoyerRelances() {
    EssayerEtape("nettoyage des relances", [&] {
        const std::map<int32_t, Relance> relances = ListerRelances(*base_);
        if (relances.empty()) return;
        auto job = Curseur("ListeFax", "IdFax");
        auto rs = Curseur(kTableRelances, "IdFax");
        for (const auto& [id, relance] : relances) {
            if (!SurReclamation(*job, id)) SupprimerRelance(*rs, id);
        }
    });
}

bool Reclamations::PrisAilleurs(int32_t id) {
    try {
        const std::optional<Detenteur> detenteur = DetenteurDe(id);
        if (detenteur && *detenteur != DetenteurCourant()) return true;
        if (RelanceAVenir(id)) return true;
        auto job = Curseur("ListeFax", "IdFax");
        if (!SurReclamation(*job, id) || job->GetField("EnCours") == Valeur("O")) return true;
        // Its number is being called for another job: it waits its turn.
        const std::string cle = CleAppel(job->GetField("NumFax"));
        if (cle.empty()) return false;
        const std::optional<int32_t> titulaire =
            TitulaireNumero(*Curseur(kTableAppels, "Numero"), cle);
        return titulaire && *titulaire != id && EnAppel(*titulaire);
    } catch (const ErreurVesko& e) {
        IgnorerErreur("relecture du fax " + std::to_string(id) + " non réclamé", e.what());
        return false;
    }
}

std::map<int32_t, Detenteur> Reclamations::Lister(dao::Database& base) {
    std::map<int32_t, Detenteur> liste;
    auto rs = OuvrirTableSiPresente(base, kTableReclamations);
    if (!rs) return liste;
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
        liste[ValeurChamp(*rs, "IdFax").EnLong()] = LireDetenteur(*rs);
    }
    return liste;
}

bool Reclamations::Reclamer(dao::Recordset& job, int32_t id) {
    try {
        CreerTableSiAbsente();
        TransactionMarquee transaction(*base_, en_transaction_);
        const Valeur image = job.GetField("FichierPCX");
        const Valeur numero = job.GetField("NumFax");
        job.Edit();
        if (job.GetField("EnCours") == Valeur("O")) {
            job.CancelUpdate();
            return false;
        }
        job.SetField("EnCours", Valeur("O"));
        // Guarded by the values read: another workstation's claim since then
        // makes it fail (3197), and so does the client's deletion (3167).
        assert(en_transaction_ && "EnCours and the claim are written in one transaction");
        job.Update();
        auto rs = Curseur(kTableReclamations, "IdFax");
        rs->AddNew();
        const Detenteur& moi = DetenteurCourant();
        rs->SetField("IdFax", Valeur(id));
        rs->SetField("Poste", Valeur(PosteStocke(moi.poste)));
        rs->SetField("Pid", Valeur(moi.pid));
        rs->SetField("Demarrage", Valeur(moi.demarrage));
        rs->SetField("Etape", Valeur(kEtapeReclame));
        rs->SetField("Bail", FinDuBail(HeureDesBaux()));
        // A path too long for the field is not stored cut (it would name
        // another file): whoever settles the job then counts in its own.
        if (LongueurUtf8(FichierApp) <= static_cast<size_t>(kTailleFichierApp))
            rs->SetField(kChampFichierApp, Valeur(FichierApp));
        if (image.Genre() == GenreValeur::Texte) rs->SetField(kChampFichierPcx, image);
        rs->Update();  // 3022: a claim of someone else's exists
        // One call to a fax machine at a time: a job whose number another
        // claim is calling waits its turn (the walk goes on to the next).
        if (const std::string cle = CleAppel(numero);
            !cle.empty() &&
            !PrendreNumero(*Curseur(kTableAppels, "Numero"), *Curseur(kTableAppels, "IdFax"), cle,
                           id, [this](int32_t autre) { return EnAppel(autre); }))
            return false;
        // Put back by another workstation after a failure since the walk
        // looked, and not due again yet: read once this transaction holds
        // the job, so that the row written with its return is seen.
        if (RelanceAVenir(id)) return false;
        transaction.Valider();
        return true;
    } catch (const ErreurVesko& e) {
        EssayerEtape("abandon de la réclamation", [&] {
            if (job.EditMode() != dao::dbEditNone) job.CancelUpdate();
        });
        if (e.Numero() != dao::kErrDataChanged && e.Numero() != dao::kErrRecordDeleted &&
            e.Numero() != dao::kErrDuplicateKey) {
            // One line per fault, not per job: a full disk would refuse them all.
            SignalerPanne(Priorite::Avertissement, std::string("réclamation : ") + e.what(),
                          "fax " + std::to_string(id) + " non réclamé : " + e.what(),
                          {{"IDFAX", std::to_string(id)}});
        }
        return false;
    }
}

bool Reclamations::MarquerLigne(int32_t id, int16_t tentatives) {
    try {
        auto rs = Curseur(kTableReclamations, "IdFax");
        // The claim may have been recovered by another workstation after its lease ran out.
        // Returning false then keeps this process from dialling a job it no longer holds.
        if (!SurReclamation(*rs, id) || LireDetenteur(*rs) != DetenteurCourant()) return false;
        rs->Edit();
        rs->SetField("Etape", Valeur(kEtapeLigne));
        // Kept for recovery: if 3 is stored here and the process then vanishes, Recuperer records
        // the interrupted send with 3 attempts.
        rs->SetField("Tentative", Valeur(tentatives));
        rs->SetField("Bail", FinDuBail(HeureDesBaux()));
        rs->Update();
        return true;
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Avertissement, std::string("étape d'appel : ") + e.what(),
                      "fax " + std::to_string(id) +
                          " : étape d'appel non enregistrée, pas d'appel : " + e.what(),
                      {{"IDFAX", std::to_string(id)}});
        return false;
    }
}

void Reclamations::MarquerResultat(int32_t id, const IssueEnvoi& issue) {
    EssayerEtape(
        "enregistrement du résultat dans la réclamation du fax " + std::to_string(id), [&] {
            auto rs = Curseur(kTableReclamations, "IdFax");
            if (!SurReclamation(*rs, id) || LireDetenteur(*rs) != DetenteurCourant()) return;
            rs->Edit();
            // An interrupted send stays at the stage kEtapeLigne because the flag itself is not
            // stored. Marked as a result, it would be read back with interrompue false, and a
            // recovered mailing job would land in ResultatMailing instead of Erreur.
            rs->SetField("Etape", Valeur(issue.interrompue ? kEtapeLigne : kEtapeResultat));
            EcrireIssue(*rs, issue);
            rs->Update();
        });
}

Ecriture Reclamations::Changer(int32_t id, const Detenteur& detenteur, const std::string& quoi,
                               const std::function<void(dao::Recordset& reclamation)>& changement) {
    try {
        CreerTableSiAbsente();
        TransactionMarquee transaction(*base_, en_transaction_);
        auto reclamation = Curseur(kTableReclamations, "IdFax");
        if (!SurReclamation(*reclamation, id) || LireDetenteur(*reclamation) != detenteur) {
            return Ecriture::PlusANous;
        }
        assert(ChangementPermis(detenteur) && "a live holder's claim is changed by itself only");
        changement(*reclamation);
        transaction.Valider();
        return Ecriture::Faite;
    } catch (const ErreurVesko& e) {
        SignalerPanne(Priorite::Erreur, quoi + " : " + e.what(),
                      "fax " + std::to_string(id) + " : " + quoi + " pour l'instant : " + e.what(),
                      {{"IDFAX", std::to_string(id)}, {"ERREUR", std::to_string(e.Numero())}});
        return Ecriture::AReessayer;
    }
}

Ecriture Reclamations::Regler(int32_t id, const Detenteur& detenteur, const std::string& quoi,
                              const std::function<void(dao::Recordset* job)>& sur_le_job,
                              const char* etape_gardee) {
    bool deja = false;
    const Ecriture fait = Changer(id, detenteur, quoi, [&](dao::Recordset& reclamation) {
        // Recorded already, by a commit whose acknowledgement was lost: the
        // job is gone and its log row written; nothing is written twice.
        if (EtapeDeSolde(ValeurChamp(reclamation, "Etape").EnTexte())) {
            deja = true;
            return;
        }
        auto job = Curseur("ListeFax", "IdFax");
        const bool job_present = SurReclamation(*job, id);
        if (job_present) VerifierTenu(*job, id);
        assert(en_transaction_ &&
               "the job's change and the claim's settlement are one transaction");
        sur_le_job(job_present ? job.get() : nullptr);
        // The call is over: its number is free for the next job to it.
        RendreNumero(*Curseur(kTableAppels, "IdFax"), id);
        if (etape_gardee != nullptr) {
            reclamation.Edit();
            reclamation.SetField("Etape", Valeur(etape_gardee));
            reclamation.SetField("Bail", FinDuBail(HeureDesBaux()));
            reclamation.Update();
        } else {
            reclamation.Delete();
        }
    });
    return fait == Ecriture::Faite && deja ? Ecriture::DejaFaite : fait;
}

Ecriture Reclamations::EnregistrerIssue(const LigneJob& ligne, const IssueEnvoi& issue,
                                        const Detenteur& detenteur) {
    // The notification owed is written with the log row, so that an outcome
    // recorded is one notified, whatever happens to this process next.
    bool notifier = NotificationsActives();
    if (notifier)
        notifier = EssayerEtape("table des notifications",
                                [&] { CreerTableNotificationsSiAbsente(*base_); });
    return Regler(
        ligne.id_fax, detenteur, "résultat non enregistré",
        [&](dao::Recordset* job) {
            EcrireLigneDeJournal(
                [this](const char* table, const char* index) { return Curseur(table, index); },
                ligne, issue);
            if (notifier)
                EcrireNotificationDue(*Curseur(kTableNotifications, nullptr),
                                      NotificationDeLIssue(ligne, issue), HeureDesBaux());
            // A job the client deleted meanwhile was sent all the same: its row stays.
            if (job != nullptr) job->Delete();
            // Its attempts are over: nothing waits for a retry any more.
            SupprimerRelance(*Curseur(kTableRelances, "IdFax"), ligne.id_fax);
        },
        ligne.mailing            ? kEtapeDecompte
        : ImageDue(ligne, issue) ? kEtapeImage
                                 : nullptr);
}

std::optional<EtapeSolde> Reclamations::EtapeDuSolde(int32_t id, const Detenteur& detenteur) {
    auto rs = Curseur(kTableReclamations, "IdFax");
    if (!SurReclamation(*rs, id) || LireDetenteur(*rs) != detenteur) return std::nullopt;
    const std::string etape = ValeurChamp(*rs, "Etape").EnTexte();
    if (etape == kEtapeDecompte) return EtapeSolde::Decompte;
    if (etape == kEtapeRemplacement) return EtapeSolde::Remplacement;
    if (etape == kEtapeImage) return EtapeSolde::Image;
    return std::nullopt;
}

Ecriture Reclamations::MarquerRemplacement(int32_t id, const Detenteur& detenteur) {
    return Changer(id, detenteur, "étape du décompte non enregistrée", [&](dao::Recordset& rs) {
        rs.Edit();
        rs.SetField("Etape", Valeur(kEtapeRemplacement));
        rs.Update();
    });
}

Ecriture Reclamations::Solder(int32_t id, const Detenteur& detenteur) {
    return Changer(id, detenteur, "réclamation soldée non supprimée", [](dao::Recordset& rs) {
        // The fifth invariant: a claim outlives its recorded outcome until
        // the countdown is done; one removed earlier would leave its job
        // held with nothing to say how far its send got.
        assert(EtapeDeSolde(ValeurChamp(rs, "Etape").EnTexte()) &&
               "a claim is removed this way only once its outcome is recorded");
        rs.Delete();
    });
}

Ecriture Reclamations::RemettreEnFile(int32_t id, const Detenteur& detenteur,
                                      const IssueEnvoi& echec) {
    return Regler(id, detenteur, "non remis dans la file", [&](dao::Recordset* job) {
        if (job == nullptr) return;
        job->Edit();
        job->SetField("EnCours", Valeur("N"));
        job->Update();
        if (echec.texte.empty()) return;
        // The section may have gone since the attempt: its count is kept all
        // the same, and the job is due at once.
        Relance relance;
        relance.id_fax = id;
        relance.tentatives = echec.tentatives;
        relance.pas_avant = ProchainEssai(DelaisRelancePoste().value_or(DelaisRelance{}), echec);
        relance.resultat = echec.texte;
        relance.poste = detenteur.poste;
        EcrireRelance(*Curseur(kTableRelances, "IdFax"), relance);
    });
}

std::optional<bool> Reclamations::ImageNommeeAilleurs(const std::string& fichier) {
    if (fichier.empty()) return false;
    try {
        // One look-up, not a walk of the queue: the queue may hold tens of
        // thousands of jobs planned for later.
        return base_->ContientTexte("ListeFax", "FichierPCX", fichier);
    } catch (const ErreurVesko& e) {
        // In doubt the picture stays, for now: a file left over costs less
        // than a fax lost.
        SignalerPanne(Priorite::Avertissement,
                      std::string("recherche des autres fax d'une image : ") + e.what(),
                      "recherche des autres fax de l'image " + TexteExterieur(fichier) +
                          " impossible pour l'instant : " + e.what());
        return std::nullopt;
    }
}

void Reclamations::RenouvelerBaux() {
    EssayerEtape("renouvellement des baux", [&] {
        // Computed once, so all the leases renewed in this pass end at the same moment.
        const Valeur bail = FinDuBail(HeureDesBaux());
        auto rs = Curseur(kTableReclamations, nullptr);
        for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
            if (LireDetenteur(*rs) != DetenteurCourant()) continue;
            rs->Edit();
            rs->SetField("Bail", bail);
            rs->Update();
        }
    });
}

std::vector<Reclamations::Recuperee> Reclamations::Recuperer(const std::string& liste_util) {
    struct Candidat {
        int32_t id;
        Detenteur detenteur;
        std::string etape;
        IssueEnvoi issue;
        std::string fichier_app;
        std::string fichier_pcx;
    };
    std::vector<Candidat> candidats;
    const DateHeure maintenant = HorlogeCourante().Maintenant();
    const DateHeure heure_des_baux = HeureDesBaux();
    {
        auto rs = Curseur(kTableReclamations, nullptr);
        for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
            try {
                Candidat c{ValeurChamp(*rs, "IdFax").EnLong(),
                           LireDetenteur(*rs),
                           ValeurChamp(*rs, "Etape").EnTexte(),
                           {},
                           {},
                           {}};
                // This process's own claims wait for it, but for a countdown
                // that an earlier try of its own left unfinished.
                const bool moi = c.detenteur == DetenteurCourant();
                if (moi && !EtapeDeSolde(c.etape)) continue;
                if (!moi && !DetenteurDisparu(c.detenteur, rs->GetField("Bail"), heure_des_baux))
                    continue;
                if (c.etape == kEtapeResultat) c.issue = LireIssue(*rs);
                if (c.etape == kEtapeLigne) {
                    c.issue.tentatives = ValeurChamp(*rs, "Tentative").EnEntier();
                }
                c.fichier_app = ValeurChamp(*rs, kChampFichierApp).EnTexte();
                c.fichier_pcx = ValeurChamp(*rs, kChampFichierPcx).EnTexte();
                candidats.push_back(std::move(c));
            } catch (const ErreurVesko& e) {
                IgnorerErreur("lecture d'une réclamation", e.what());
            }
        }
    }

    std::vector<Recuperee> faites;
    for (Candidat& c : candidats) {
        if (EtapeDeSolde(c.etape)) {
            // The outcome is recorded and the job gone: what follows it is
            // the caller's, whoever queued the job.
            Recuperee r;
            r.ligne.id_fax = c.id;
            r.ligne.fichier_pcx = c.fichier_pcx;
            r.ligne.mailing = c.etape != kEtapeImage;
            r.fichier_app = c.fichier_app;
            r.detenteur = c.detenteur;
            r.decompte_du = true;
            faites.push_back(std::move(r));
            continue;
        }
        auto job = Curseur("ListeFax", "IdFax");
        if (!SurReclamation(*job, c.id)) {
            // The job left the queue without its claim: nothing to settle.
            Regler(c.id, c.detenteur, "réclamation orpheline non supprimée",
                   [](dao::Recordset*) {});
            continue;
        }
        LigneJob ligne;
        try {
            ligne = LireLigneJob(*job);
        } catch (const ErreurVesko& e) {
            IgnorerErreur("lecture du fax " + std::to_string(c.id) + " à récupérer", e.what());
            continue;
        }
        if (!UtilisateurServi(liste_util, ligne.concepteur)) continue;

        Recuperee r{ligne, {}, c.fichier_app, c.detenteur, false};
        Ecriture fait;
        if (c.etape == kEtapeReclame) {
            fait = RemettreEnFile(c.id, c.detenteur);
        } else {
            if (c.etape == kEtapeLigne) {
                c.issue.texte = kTexteEnvoiInterrompu;
                c.issue.interrompue = true;
                c.issue.quand = maintenant;
            }
            r.issue = c.issue;
            fait = EnregistrerIssue(ligne, c.issue, c.detenteur);
        }
        if (fait != Ecriture::Faite) continue;
        Signaler(Priorite::Avertissement,
                 "fax " + std::to_string(c.id) + " repris au poste " + c.detenteur.poste +
                     " (processus " + std::to_string(c.detenteur.pid) + " disparu) : " +
                     (r.issue.texte.empty() ? std::string("remis dans la file") : r.issue.texte),
                 {{"IDFAX", std::to_string(c.id)}, {"POSTE", c.detenteur.poste}});
        faites.push_back(std::move(r));
    }
    return faites;
}

}  // namespace vesko
