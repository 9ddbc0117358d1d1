#include "database/pg/pg_base.h"

#include <ctime>

#include "database/engine_erreurs.h"
#include "database/moteurs.h"
#include "database/pg/pg_schema.h"

namespace vesko::dao {

PgDatabase::PgDatabase(std::shared_ptr<EtatPg> etat) : etat_(std::move(etat)) {}

// Cursors keep the connection alive after the database object is dropped.
PgDatabase::~PgDatabase() = default;

void PgDatabase::VerifierOuverte() const {
    if (!etat_->ouverte) LeverErreur(kErrObjectClosed);
}

void PgDatabase::Close() { etat_->Fermer(); }

bool PgDatabase::IsOpen() const { return etat_->ouverte; }

std::string PgDatabase::Name() const { return etat_->connexion->Chaine(); }

void PgDatabase::AppendTableDef(const TableDef& def) { AppendTableDefs({def}); }

void PgDatabase::BeginTrans() {
    VerifierOuverte();
    if (etat_->connexion->EnTransaction()) LeverErreur(kErrTooManyTransactions);
    etat_->connexion->Commencer();
}

void PgDatabase::CommitTrans() {
    VerifierOuverte();
    if (!etat_->connexion->EnTransaction()) LeverErreur(kErrNoTransaction);
    etat_->connexion->Valider();
}

void PgDatabase::Rollback() {
    if (etat_->connexion && etat_->connexion->EnTransaction()) etat_->connexion->Annuler();
}

bool PgDatabase::InTransaction() const {
    return etat_->connexion && etat_->connexion->EnTransaction();
}

void PgDatabase::AppendTableDefs(const std::vector<TableDef>& defs) {
    VerifierOuverte();
    AjouterTablesPg(*etat_->connexion, defs);
    etat_->RelireTables();
}

void PgDatabase::RefreshTableDefs() {
    VerifierOuverte();
    etat_->RelireTables();
}

std::vector<TableDef> PgDatabase::TableDefs() {
    VerifierOuverte();
    etat_->RelireTables();
    std::vector<TableDef> defs;
    for (const auto& t : etat_->tables) defs.push_back(t->def);
    return defs;
}

std::shared_ptr<Recordset> PgDatabase::OpenRecordset(const std::string& table) {
    VerifierOuverte();
    auto info = etat_->InfoDeTable(table);
    if (!info) LeverErreur(kErrTableNotFound, table);
    auto curseur = std::make_shared<PgRecordset>(etat_, std::move(info));
    auto& liste = etat_->curseurs;
    std::erase_if(liste, [](const std::weak_ptr<PgRecordset>& c) { return c.expired(); });
    liste.push_back(curseur);
    return curseur;
}

void PgDatabase::FreeLocks() { VerifierOuverte(); }

bool PgDatabase::Joignable() { return etat_->ouverte && etat_->connexion->Joignable(); }

std::optional<DateHeure> PgDatabase::HeureCommune() {
    VerifierOuverte();
    // Seconds since the epoch, whatever the server's time zone; stored
    // dates are local time on the workstations.
    const ResultatPg r = etat_->connexion->Executer("SELECT extract(epoch FROM now())::bigint");
    const std::time_t t = static_cast<std::time_t>(r.Entier(0, 0));
    std::tm tm{};
    localtime_r(&t, &tm);
    return DateHeure::DepuisElements(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                     tm.tm_min, tm.tm_sec);
}

std::shared_ptr<Database> OuvrirPostgres(const std::string& connexion, const OpenOptions& options) {
    if (options.exclusive) LeverErreur(kErrNotSupported);
    auto etat = std::make_shared<EtatPg>();
    etat->connexion =
        std::make_unique<ConnexionPg>(connexion, options.read_only, options.delai_reponse);
    etat->RelireTables();
    etat->ouverte = true;
    return std::make_shared<PgDatabase>(std::move(etat));
}

}  // namespace vesko::dao
