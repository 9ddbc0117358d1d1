#include "database/engine.h"

#include <vector>

#include "database/engine_erreurs.h"
#include "database/pg_base.h"
#include "database/sqlite_base.h"

namespace vesko::dao {

namespace {

// Every connection opened by this process, so that Idle can reach them all;
// weak, so that the registry never keeps a file open.
std::vector<std::weak_ptr<Connexion>>& Registre() {
    static std::vector<std::weak_ptr<Connexion>> registre;
    return registre;
}

std::shared_ptr<Database> Enregistrer(std::shared_ptr<SqliteDatabase> base) {
    auto& registre = Registre();
    std::erase_if(registre, [](const std::weak_ptr<Connexion>& c) { return c.expired(); });
    registre.push_back(base->LaConnexion());
    return base;
}

}  // namespace

std::shared_ptr<Database> Workspace::OpenDatabase(const std::string& path,
                                                  const OpenOptions& options) {
    return Enregistrer(OuvrirSqlite(path, options));
}

std::shared_ptr<Database> Workspace::CreateDatabase(const std::string& path,
                                                    const std::string& locale) {
    return Enregistrer(CreerSqlite(path, locale));
}

std::shared_ptr<Database> Workspace::OpenConnection(const std::string& connexion,
                                                    const OpenOptions& options) {
    // Nothing to register: a server database holds nothing between calls.
    return OuvrirPostgres(connexion, options);
}

void Database::AppendTableDefs(const std::vector<TableDef>& defs) {
    // Stops at the first definition that raises; the tables before it have already been appended,
    // since no transaction is opened here.
    for (const TableDef& def : defs) AppendTableDef(def);
}

DBEngine& DBEngine::Instance() {
    static DBEngine moteur;
    return moteur;
}

Workspace& DBEngine::Workspaces(int index) {
    static Workspace defaut;
    // Only workspace 0 exists; another index, 1 for instance, raises 3265.
    if (index != 0) LeverErreur(kErrItemNotFound, std::to_string(index));
    return defaut;
}

void DBEngine::Idle(int option) {
    if ((option & dbFreeLocks) == 0) return;
    for (const auto& faible : Registre())
        if (auto c = faible.lock()) c->LibererVerrous();
}

}  // namespace vesko::dao
