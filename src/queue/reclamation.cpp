#include "queue/reclamation.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "database/engine_erreurs.h"
#include "database/records.h"
#include "device/transmission.h"
#include "queue/issue_job.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

constexpr const char* kEtapeReclame = "reclame";
constexpr const char* kEtapeLigne = "ligne";
constexpr const char* kEtapeResultat = "resultat";

std::string LireFichierCourt(const std::string& chemin) {
    std::ifstream f(chemin);
    std::string ligne;
    std::getline(f, ligne);
    return ligne;
}

// The start of process `pid` in clock ticks since boot (field 22 of its
// stat), with the boot's identity, so that the same id after a reboot or a
// wrap-around reads as another process. Empty when there is no such process.
std::string DemarrageDuProcessus(int32_t pid) {
    const std::string stat = LireFichierCourt("/proc/" + std::to_string(pid) + "/stat");
    const size_t fin_nom = stat.rfind(')');
    if (fin_nom == std::string::npos) return {};
    std::istringstream champs(stat.substr(fin_nom + 2));
    std::string champ;
    // Fields after the name start at 3 (state); the start time is field 22.
    for (int i = 3; i <= 22 && champs >> champ; ++i) {
    }
    if (champ.empty()) return {};
    static const std::string boot = LireFichierCourt("/proc/sys/kernel/random/boot_id");
    return boot.substr(0, 8) + ":" + champ;
}

std::string NomDuPoste() {
    char nom[256] = {};
    if (::gethostname(nom, sizeof nom - 1) != 0) return "?";
    return nom;
}

std::string Tronque(const std::string& texte, size_t caracteres) {
    size_t n = 0;
    for (size_t i = 0; i < texte.size(); ++i) {
        if ((static_cast<unsigned char>(texte[i]) & 0xC0) != 0x80) {
            if (n == caracteres) return texte.substr(0, i);
            ++n;
        }
    }
    return texte;
}

// A field read for the log row: whatever it holds, a text; nothing stops here.
std::string TexteDuChamp(dao::Recordset& job, const char* champ, size_t taille) {
    try {
        const Valeur v = ValeurChamp(job, champ);
        if (v.Genre() == GenreValeur::Date) return Tronque(v.EnDate().TexteJma(), taille);
        return Tronque(v.EnTexte(), taille);
    } catch (const std::exception& e) {
        IgnorerErreur(std::string("lecture de ") + champ, e.what());
        return {};
    }
}

bool ChampTexteLisible(dao::Recordset& job, const char* champ) {
    try {
        const Valeur v = ValeurChamp(job, champ);
        if (!v.EstNul() && !v.EstVide()) v.EnTexte();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

Valeur DateDuChamp(dao::Recordset& job, const char* champ) {
    try {
        const Valeur v = ValeurChamp(job, champ);
        if (v.EstVide() || v.EstNul()) return Valeur();
        return Valeur(v.EnDate());
    } catch (const std::exception& e) {
        // Stored as no date rather than holding up the log row.
        IgnorerErreur(std::string("lecture de ") + champ, e.what());
        return Valeur();
    }
}

bool BooleenDuChamp(dao::Recordset& job, const char* champ) {
    try {
        return ValeurChamp(job, champ).EnBooleen();
    } catch (const std::exception& e) {
        IgnorerErreur(std::string("lecture de ") + champ, e.what());
        return false;
    }
}

Valeur DateOuNul(const Valeur& v) { return v.EstVide() ? Valeur::Nulle() : v; }

Detenteur LireDetenteur(dao::Recordset& rs) {
    Detenteur d;
    d.poste = ValeurChamp(rs, "Poste").EnTexte();
    d.pid = ValeurChamp(rs, "Pid").EnLong();
    d.demarrage = ValeurChamp(rs, "Demarrage").EnTexte();
    return d;
}

Valeur FinDuBail(const DateHeure& maintenant) {
    return Valeur(DateHeure{maintenant.secondes + DureeBailSecondes()});
}

dao::TableDef DefinitionReclamations() {
    struct DefChamp {
        const char* nom;
        int type;
        int taille;
    };
    static constexpr DefChamp kChamps[] = {
        {"IdFax", dao::dbLong, 4},        {"Poste", dao::dbText, 64},
        {"Pid", dao::dbLong, 4},          {"Demarrage", dao::dbText, 40},
        {"Etape", dao::dbText, 10},       {"Bail", dao::dbDate, 8},
        {"Tentative", dao::dbInteger, 2}, {"Resultat", dao::dbText, 50},
        {"Page", dao::dbInteger, 2},      {"Debit", dao::dbInteger, 2},
        {"Duree", dao::dbInteger, 2},     {"DateHeureEnv", dao::dbDate, 8},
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

void EcrireIssue(dao::Recordset& rs, const IssueEnvoi& issue) {
    rs.SetField("Resultat", Valeur(Tronque(issue.texte, 50)));
    rs.SetField("Tentative", Valeur(issue.tentatives));
    rs.SetField("Page", issue.pages < 0 ? Valeur::Nulle() : Valeur(issue.pages));
    rs.SetField("Debit", issue.debit == 0 ? Valeur::Nulle() : Valeur(issue.debit));
    rs.SetField("Duree", Valeur(issue.duree));
    rs.SetField("DateHeureEnv", Valeur(issue.quand));
}

IssueEnvoi LireIssue(dao::Recordset& rs) {
    IssueEnvoi issue;
    issue.texte = ValeurChamp(rs, "Resultat").EnTexte();
    issue.tentatives = ValeurChamp(rs, "Tentative").EnEntier();
    const Valeur pages = rs.GetField("Page");
    issue.pages = pages.EstNul() ? int16_t{-1} : pages.EnEntier();
    issue.debit = ValeurChamp(rs, "Debit").EnEntier();
    issue.duree = ValeurChamp(rs, "Duree").EnEntier();
    const Valeur quand = ValeurChamp(rs, "DateHeureEnv");
    issue.quand =
        quand.Genre() == GenreValeur::Date ? quand.EnDate() : HorlogeCourante().Maintenant();
    return issue;
}

// The log row of a settled job. Every text is cut to its field, so that the
// row can always be stored once the database takes writes.
// With it, in the same transaction, the link from the job's IdFax to that row.
void EcrireLigneDeJournal(
    const std::function<std::shared_ptr<dao::Recordset>(const char*, const char*)>& curseur,
    const LigneJob& l, const IssueEnvoi& issue) {
    const bool envoye = !issue.interrompue && issue.texte == kTexteSucces;
    const auto lier = [&](const char* table, dao::Recordset& rs) {
        LienIssue lien;
        lien.id_fax = l.id_fax;
        lien.table = table;
        lien.ligne = rs.LastModified().rowid;
        lien.quand = Valeur(issue.quand);
        lien.poste = DetenteurCourant().poste;
        EcrireLienIssue(*curseur(kTableIssues, "IdFax"), lien);
    };
    if (l.mailing && !issue.interrompue) {
        auto rs = curseur("ResultatMailing", nullptr);
        rs->AddNew();
        rs->SetField("IDTiers", Valeur(Tronque(l.id_tiers, 8)));
        rs->SetField("Utilisateur", Valeur(Tronque(l.concepteur, 20)));
        rs->SetField("NomTiers", Valeur(Tronque(l.nom_tiers, 30)));
        rs->SetField("TitreFax", Valeur(Tronque(l.titre_fax, 50)));
        rs->SetField("Resultat", Valeur(Tronque(issue.texte, 50)));
        rs->Update();
        lier("ResultatMailing", *rs);
        return;
    }
    const char* table = envoye ? "Journal" : "Erreur";
    auto rs = curseur(table, nullptr);
    rs->AddNew();
    rs->SetField("NumFax", Valeur(Tronque(l.num_fax, 30)));
    rs->SetField("DateHeureCreat", DateOuNul(l.date_creat));
    rs->SetField("DateHeureEnv", Valeur(issue.quand));
    rs->SetField("Concepteur", Valeur(Tronque(l.concepteur, 30)));
    rs->SetField("Tentative", Valeur(issue.tentatives));
    rs->SetField("Resultat", Valeur(Tronque(issue.texte, 50)));
    rs->SetField("NomTiers", Valeur(Tronque(l.nom_tiers, 30)));
    rs->SetField("TitreFax", Valeur(Tronque(l.titre_fax, 50)));
    rs->SetField("IDTiers", Valeur(Tronque(l.id_tiers, 8)));
    if (envoye) {
        if (issue.debit != 0) rs->SetField("Debit", Valeur(issue.debit));
        if (issue.pages >= 0) rs->SetField("Page", Valeur(issue.pages));
        rs->SetField("Duree", Valeur(issue.duree));
    } else {
        rs->SetField("FichierPCX", Valeur(Tronque(l.fichier_pcx, 50)));
    }
    rs->Update();
    lier(table, *rs);
}

}  // namespace

const Detenteur& DetenteurCourant() {
    static const Detenteur moi = [] {
        Detenteur d;
        d.poste = NomDuPoste();
        d.pid = static_cast<int32_t>(::getpid());
        d.demarrage = DemarrageDuProcessus(d.pid);
        return d;
    }();
    return moi;
}

int DureeBailSecondes() {
    if (const char* env = std::getenv("VESKO_BAIL_S")) {
        const int v = std::atoi(env);
        if (v > 0) return v;
    }
    return 120;
}

bool DetenteurDisparu(const Detenteur& d, const Valeur& bail, const DateHeure& maintenant) {
    if (d.poste == DetenteurCourant().poste) {
        if (d.pid <= 0) return true;
        if (::kill(d.pid, 0) != 0 && errno == ESRCH) return true;
        return DemarrageDuProcessus(d.pid) != d.demarrage;
    }
    // Another workstation: only its lease says whether it is alive.
    if (bail.Genre() != GenreValeur::Date) return true;
    return bail.EnDate() < maintenant;
}

LigneJob LireLigneJob(dao::Recordset& job) {
    LigneJob l;
    l.id_fax = ValeurChamp(job, "IdFax").EnLong();
    // A number longer than its field is never dialled shortened.
    l.num_fax = TexteDuChamp(job, "NumFax", 31);
    if (l.num_fax.empty()) l.numero_inutilisable = !ChampTexteLisible(job, "NumFax");
    // A NUL byte (a blob read as text) would end the number early.
    if (Tronque(l.num_fax, 30) != l.num_fax || l.num_fax.find('\0') != std::string::npos) {
        l.numero_inutilisable = true;
        l.num_fax = Tronque(l.num_fax, 30);
    }
    l.date_creat = DateDuChamp(job, "DateHeureCreat");
    l.concepteur = TexteDuChamp(job, "Concepteur", 30);
    l.fichier_pcx = TexteDuChamp(job, "FichierPCX", 255);
    l.id_tiers = TexteDuChamp(job, "IdTiers", 8);
    l.nom_tiers = TexteDuChamp(job, "NomTiers", 30);
    l.titre_fax = TexteDuChamp(job, "TitreFax", 50);
    l.mailing = BooleenDuChamp(job, "Mailing");
    return l;
}

Reclamations::Reclamations(std::shared_ptr<dao::Database> base) : base_(std::move(base)) {}
Reclamations::~Reclamations() = default;

void Reclamations::CreerTableSiAbsente() {
    if (table_prete_) return;
    CreerTableIssuesSiAbsente(*base_);
    try {
        base_->OpenRecordset(kTableReclamations)->Close();
    } catch (const ErreurVesko& e) {
        if (e.Numero() != dao::kErrTableNotFound) throw;
        try {
            base_->AppendTableDef(DefinitionReclamations());
            base_->RefreshTableDefs();
        } catch (const ErreurVesko& e2) {
            // Made by another workstation in the meantime.
            if (e2.Numero() != dao::kErrTableExists) throw;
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
    if (std::string_view(table) == kTableReclamations) CreerTableSiAbsente();
    rs = base_->OpenRecordset(table);
    rs->SetLockEdits(false);
    if (index != nullptr) rs->SetIndex(index);
    return rs;
}

DateHeure Reclamations::HeureDesBaux() {
    if (auto commune = base_->HeureCommune()) return *commune;
    return HorlogeCourante().Maintenant();
}

bool Reclamations::SurReclamation(dao::Recordset& rs, int32_t id) {
    rs.Seek("=", Valeur(id));
    return !rs.NoMatch();
}

std::optional<Detenteur> Reclamations::DetenteurDe(int32_t id) {
    auto rs = Curseur(kTableReclamations, "IdFax");
    if (!SurReclamation(*rs, id)) return std::nullopt;
    return LireDetenteur(*rs);
}

std::map<int32_t, Detenteur> Reclamations::Lister(dao::Database& base) {
    std::map<int32_t, Detenteur> liste;
    std::shared_ptr<dao::Recordset> rs;
    try {
        rs = base.OpenRecordset(kTableReclamations);
    } catch (const ErreurVesko& e) {
        if (e.Numero() == dao::kErrTableNotFound) return liste;
        throw;
    }
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
        liste[ValeurChamp(*rs, "IdFax").EnLong()] = LireDetenteur(*rs);
    }
    return liste;
}

bool Reclamations::Reclamer(dao::Recordset& job, int32_t id) {
    try {
        CreerTableSiAbsente();
        dao::GardeTransaction transaction(*base_);
        job.Edit();
        if (job.GetField("EnCours") == Valeur("O")) {
            job.CancelUpdate();
            return false;
        }
        job.SetField("EnCours", Valeur("O"));
        // Guarded by the values read: another workstation's claim since then
        // makes it fail (3197), and so does the client's deletion (3167).
        job.Update();
        auto rs = Curseur(kTableReclamations, "IdFax");
        rs->AddNew();
        const Detenteur& moi = DetenteurCourant();
        rs->SetField("IdFax", Valeur(id));
        rs->SetField("Poste", Valeur(Tronque(moi.poste, 64)));
        rs->SetField("Pid", Valeur(moi.pid));
        rs->SetField("Demarrage", Valeur(moi.demarrage));
        rs->SetField("Etape", Valeur(kEtapeReclame));
        rs->SetField("Bail", FinDuBail(HeureDesBaux()));
        rs->Update();  // 3022: a claim of someone else's exists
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
        if (!SurReclamation(*rs, id) || LireDetenteur(*rs) != DetenteurCourant()) return false;
        rs->Edit();
        rs->SetField("Etape", Valeur(kEtapeLigne));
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
            rs->SetField("Etape", Valeur(issue.interrompue ? kEtapeLigne : kEtapeResultat));
            EcrireIssue(*rs, issue);
            rs->Update();
        });
}

Ecriture Reclamations::Regler(int32_t id, const Detenteur& detenteur, const std::string& quoi,
                              const std::function<void(dao::Recordset* job)>& sur_le_job) {
    try {
        CreerTableSiAbsente();
        dao::GardeTransaction transaction(*base_);
        auto reclamation = Curseur(kTableReclamations, "IdFax");
        if (!SurReclamation(*reclamation, id) || LireDetenteur(*reclamation) != detenteur) {
            return Ecriture::PlusANous;
        }
        auto job = Curseur("ListeFax", "IdFax");
        sur_le_job(SurReclamation(*job, id) ? job.get() : nullptr);
        reclamation->Delete();
        transaction.Valider();
        return Ecriture::Faite;
    } catch (const ErreurVesko& e) {
        SignalerPanne(
            Priorite::Erreur, quoi + " : " + e.what(),
            "fax " + std::to_string(id) + " : " + quoi + " pour l'instant : " + e.what(),
            {{"IDFAX", std::to_string(id)}, {"ERREUR", std::to_string(e.Numero())}});
        return Ecriture::AReessayer;
    }
}

Ecriture Reclamations::EnregistrerIssue(const LigneJob& ligne, const IssueEnvoi& issue,
                                        const Detenteur& detenteur) {
    return Regler(ligne.id_fax, detenteur, "résultat non enregistré", [&](dao::Recordset* job) {
        EcrireLigneDeJournal(
            [this](const char* table, const char* index) { return Curseur(table, index); }, ligne,
            issue);
        // A job the client deleted meanwhile was sent all the same: its row stays.
        if (job != nullptr) job->Delete();
    });
}

Ecriture Reclamations::RemettreEnFile(int32_t id, const Detenteur& detenteur) {
    return Regler(id, detenteur, "non remis dans la file", [](dao::Recordset* job) {
        if (job == nullptr) return;
        job->Edit();
        job->SetField("EnCours", Valeur("N"));
        job->Update();
    });
}

bool Reclamations::ImageNommeeAilleurs(const std::string& fichier) {
    if (fichier.empty()) return false;
    try {
        // ListeFax has no index on FichierPCX: the queue is walked, which is
        // short by nature (jobs leave it once sent).
        auto rs = Curseur("ListeFax", nullptr);
        for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
            const Valeur v = rs->GetField("FichierPCX");
            if (v.Genre() == GenreValeur::Texte && v.EnTexte() == fichier) return true;
        }
        return false;
    } catch (const ErreurVesko& e) {
        // In doubt the picture stays: a file left over costs less than a fax lost.
        IgnorerErreur("recherche des autres fax de l'image " + fichier, e.what());
        return true;
    }
}

void Reclamations::RenouvelerBaux() {
    EssayerEtape("renouvellement des baux", [&] {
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
                           {}};
                if (c.detenteur == DetenteurCourant()) continue;
                if (!DetenteurDisparu(c.detenteur, rs->GetField("Bail"), heure_des_baux)) continue;
                if (c.etape == kEtapeResultat) c.issue = LireIssue(*rs);
                if (c.etape == kEtapeLigne) {
                    c.issue.tentatives = ValeurChamp(*rs, "Tentative").EnEntier();
                }
                candidats.push_back(std::move(c));
            } catch (const ErreurVesko& e) {
                IgnorerErreur("lecture d'une réclamation", e.what());
            }
        }
    }

    std::vector<Recuperee> faites;
    for (Candidat& c : candidats) {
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
        if (liste_util.find("/" + ligne.concepteur + "/") == std::string::npos) continue;

        Recuperee r{ligne, {}};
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
