#include "database/pg/pg_database.h"

#include <ctime>

#include "database/moteur_commun.h"
#include "database/moteur_erreurs.h"
#include "database/moteurs.h"
#include "database/pg/pg_schema.h"

namespace vesko::dao {

PgDatabase::PgDatabase(std::shared_ptr<EtatPg> etat) : BaseCommune(etat), etat_(std::move(etat)) {}

// Cursors keep the connection alive after the database object is dropped.
PgDatabase::~PgDatabase() = default;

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

void PgDatabase::AppendTableDefs(const std::vector<TableDef>& defs) {
    VerifierOuverte();
    AjouterTablesPg(*etat_->connexion, defs);
    etat_->RelireTables();
}

void PgDatabase::AppendField(const std::string& table, const Field& field) {
    VerifierOuverte();
    AjouterChampPg(*etat_->connexion, table, field);
    etat_->RelireTables();
}

void PgDatabase::AppendIndex(const std::string& table, const Index& index) {
    VerifierOuverte();
    AjouterIndexPg(*etat_->connexion, table, index);
    etat_->RelireTables();
}

std::shared_ptr<CurseurCommun> PgDatabase::NouveauCurseur(std::shared_ptr<const InfoTable> table) {
    return std::make_shared<PgRecordset>(etat_, std::move(table));
}

void PgDatabase::FreeLocks() { VerifierOuverte(); }

bool PgDatabase::PeutCreerIndex() const { return !etat_->connexion->EnTransaction(); }

bool PgDatabase::IndexExiste(const std::string& nom) {
    return etat_->connexion
               ->Executer("SELECT to_regclass($1::text) IS NOT NULL", {Identifiant(nom)})
               .Texte(0, 0) == "t";
}

void PgDatabase::ExecuterDefinition(const std::string& sql) {
    etat_->connexion->ExecuterTexte(sql);
}

bool PgDatabase::DonneUneLigne(const std::string& sql, const std::string& texte) {
    return etat_->connexion->Executer(sql, {texte}).Lignes() > 0;
}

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
