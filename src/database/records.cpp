#include "database/records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "database/engine_erreurs.h"
#include "etat/etat.h"
#include "settings/ini.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko {
namespace {

const char* const kLocaleBase = ";LANGID=0x0409;CP=1252;COUNTRY=0";

std::chrono::milliseconds delai_liberation{1000};

// Only a plain file counts: a directory named FAX.MDB must not be taken for
// the database (the creation then fails with the engine's refusal).
bool EstFichierOrdinaire(const std::string& chemin) {
    struct stat st {};
    return ::stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void IdleLiberer() { dao::DBEngine::Instance().Idle(dao::dbFreeLocks); }

}  // namespace

// A new FAX.MDB with its tables, or nothing: a half-built file would be
// refused by every later start.
std::shared_ptr<dao::Database> CreerBaseComplete(const std::string& chemin) {
    auto base = dao::DBEngine::Instance().Workspaces(0).CreateDatabase(chemin, kLocaleBase);
    try {
        dao::GardeTransaction transaction(*base);
        CreeTables(*base);
        transaction.Valider();
    } catch (...) {
        const std::string raison = TexteExceptionCourante();
        EssayerEtape("fermeture de la base inachevée", [&] { base->Close(); });
        for (const char* suffixe : {"", "-wal", "-shm"}) ::unlink((chemin + suffixe).c_str());
        Signaler(Priorite::Erreur, "création de " + chemin + " abandonnée : " + raison,
                 {{"BASE", chemin}});
        throw;
    }
    return base;
}

void DefinirDelaiLiberationVerrous(std::chrono::milliseconds d) { delai_liberation = d; }

std::string ConnexionBase() { return LireIniKel("Base", "Connexion"); }

void InitBase() {
    ChargerReglagesPoste();
    SignalerPosteInutilisable();
    BaseInitialisee = true;
    // A cycle still sending (InitDonneeFax or ActiveFax arrived during its
    // wait) keeps its job: the tick guard and the release rely on it.
    if (!TraitementActif) IdFaxEnCours = 0;

    const std::string connexion = ConnexionBase();
    const std::string chemin = RepertApp + "FAX.MDB";
    if (!connexion.empty()) {
        dao::OpenOptions options;
        if (const auto delai = DelaiReponseBase()) options.delai_reponse = *delai;
        BaseFax = dao::DBEngine::Instance().Workspaces(0).OpenConnection(connexion, options);
        CreerTablesManquantes(*BaseFax);
    } else if (EstFichierOrdinaire(chemin)) {
        BaseFax = OuvreBase({Valeur(chemin)});
    } else if (struct stat st{}; ::lstat(chemin.c_str(), &st) == 0) {
        // Something else has the name (a directory...): the engine's refusal
        // to create over it, without an attempt to report at every tick
        // that retries the opening.
        dao::LeverErreur(dao::kErrDatabaseExists, chemin);
    } else {
        BaseFax = CreerBaseComplete(chemin);
        IdleLiberer();
    }
}

std::shared_ptr<dao::Database> RouvrirBase(const std::string& nom) {
    const std::string connexion = ConnexionBase();
    if (!connexion.empty() && nom == connexion) {
        dao::OpenOptions options;
        if (const auto delai = DelaiReponseBase()) options.delai_reponse = *delai;
        return dao::DBEngine::Instance().Workspaces(0).OpenConnection(connexion, options);
    }
    return OuvreBase({Valeur(nom)});
}

void CreerTablesManquantes(dao::Database& base) {
    try {
        CreeTables(base);
    } catch (const ErreurVesko& e) {
        // Another workstation made them at the same moment: what is still
        // missing is looked for again.
        if (e.Numero() != dao::kErrTableExists) throw;
        CreeTables(base);
    }
}

std::shared_ptr<dao::Database> OuvreBase(const std::vector<Valeur>& arguments) {
    std::shared_ptr<dao::Database> base;
    if (!arguments.empty() && arguments.size() <= 4) {
        dao::OpenOptions options;
        if (arguments.size() >= 2) options.exclusive = arguments[1].EnBooleen();
        if (arguments.size() >= 3) options.read_only = arguments[2].EnBooleen();
        if (arguments.size() >= 4) options.connect = arguments[3].EnTexte();
        base =
            dao::DBEngine::Instance().Workspaces(0).OpenDatabase(arguments[0].EnTexte(), options);
    }
    IdleLiberer();
    return base;
}

std::shared_ptr<dao::Recordset> OuvreCurseur(const std::string& table) {
    auto rs = BaseFax->OpenRecordset(table);
    rs->SetLockEdits(false);
    return rs;
}

std::shared_ptr<dao::Recordset> CurseurSurJob(int32_t id) {
    auto rs = OuvreCurseur("ListeFax");
    rs->SetIndex("IdFax");
    rs->Seek("=", Valeur(id));
    if (rs->NoMatch()) {
        FermeTable(rs);
        return nullptr;
    }
    return rs;
}

void FermeTable(std::shared_ptr<dao::Recordset>& rs) {
    if (!rs) return;
    // A cursor that fails to close is dropped all the same.
    EssayerEtape("fermeture d'un curseur", [&] { rs->Close(); });
    rs.reset();
}

void FermeBase(std::shared_ptr<dao::Database>& db) {
    if (!db) return;
    EssayerEtape("fermeture de la base", [&] { db->Close(); });
    db.reset();
    // Other users of the file get one second in which this process frees what
    // the engine may still hold. Polling with short sleeps instead of a tight
    // loop gives the same guarantee without burning a core.
    const auto debut = std::chrono::steady_clock::now();
    do {
        EssayerEtape("libération des verrous", IdleLiberer);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() - debut < delai_liberation);
}

Valeur ValeurChamp(dao::Recordset& rs, const std::string& nom) {
    Valeur v = rs.GetField(nom);
    if (!v.EstNul()) return v;
    const int type = rs.FieldType(nom);
    if (type >= 1 && type <= 7) return Valeur(int16_t{0});
    // A null date reads as Empty: a job without a planned time then counts
    // as due, and Empty copies into the log tables as a null date.
    if (type == dao::dbDate) return Valeur();
    return Valeur(std::string());
}

namespace {

enum class Operation { Supprimer, MettreAJour };

// One attempt with the locks freed before and after; the classification of
// the failure decides between giving up quietly and raising it again.
bool Enregistrer(dao::Recordset& rs, Operation op) {
    int numero = 0;
    std::string description;
    auto essayer = [&](auto&& etape) {
        try {
            etape();
        } catch (const ErreurVesko& e) {
            numero = e.Numero();
            description = e.Description();
        }
    };
    essayer([] { IdleLiberer(); });
    essayer([&] {
        if (op == Operation::Supprimer)
            rs.Delete();
        else
            rs.Update();
    });
    essayer([] { IdleLiberer(); });

    if (numero == 0) return true;
    if (numero == dao::kErrRecordDeleted || dao::EstErreurVerrou(numero)) return false;
    if (numero == dao::kErrDuplicateKey && op == Operation::MettreAJour) return false;
    throw ErreurVesko(numero, description);
}

}  // namespace

bool SupprimeEnreg(dao::Recordset& rs) { return Enregistrer(rs, Operation::Supprimer); }
bool MajEnreg(dao::Recordset& rs) { return Enregistrer(rs, Operation::MettreAJour); }

}  // namespace vesko
