#include "database/sqlite/sqlite_database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "database/moteur_erreurs.h"
#include "database/moteurs.h"
#include "database/sqlite/sqlite_recordset.h"
#include "database/sqlite/sqlite_statement.h"

namespace vesko::dao {

namespace {

std::string Repertoire(const std::string& chemin) {
    const size_t barre = chemin.find_last_of('/');
    if (barre == std::string::npos) return ".";
    if (barre == 0) return "/";
    return chemin.substr(0, barre);
}

// A file or directory without any write permission bit is read-only even for
// a user whom the system would let write anyway (root): it was marked so.
bool Inscriptible(const std::string& chemin) {
    struct stat st {};
    return ::stat(chemin.c_str(), &st) == 0 && (st.st_mode & 0222) != 0 &&
           ::access(chemin.c_str(), W_OK) == 0;
}

bool EstRepertoire(const std::string& chemin) {
    struct stat st {};
    return ::stat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings every connection gets (see the header for why).
void Configurer(sqlite3* db) {
    sqlite3_busy_timeout(db, DelaiVerrou());
    sqlite3_extended_result_codes(db, 1);
}

// What a file must hold to be one of SQLite's, checked from its first 100
// bytes as soon as it is opened: a file overwritten behind our back is said
// so at once, with its path. (A file cut short is found by the first read of
// a missing page, which reports it the same way: its header alone cannot
// tell, since a checkpoint of another process writes the header before the
// pages that make the file longer.) Empty when it looks sound; otherwise
// what is wrong.
//
// The bytes are read through the connection's own file descriptor: opening
// and closing another one on the file would drop every POSIX lock this
// process holds on it, those of its other connections included, and let
// another process write under them.
std::string DefautEntete(sqlite3* db) {
    sqlite3_file* fichier = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &fichier) != SQLITE_OK ||
        !fichier || !fichier->pMethods)
        return {};
    unsigned char e[100] = {};
    const int rc = fichier->pMethods->xRead(fichier, e, sizeof e, 0);
    if (rc == SQLITE_IOERR_SHORT_READ) return "en-tête tronqué";
    if (rc != SQLITE_OK) return {};  // the first read of the engine says why
    if (std::memcmp(e, "SQLite format 3", 16) != 0) return "pas l'en-tête d'une base SQLite";
    const uint32_t brut = e[16] * 256u + e[17];
    const uint32_t page = brut == 1 ? 65536u : brut;
    if (page < 512 || page > 65536 || (page & (page - 1)) != 0)
        return "taille de page invalide dans l'en-tête";
    // Format numbers: 1 (rollback journal) or 2 (WAL), for writing and reading.
    if (e[18] < 1 || e[18] > 2 || e[19] < 1 || e[19] > 2) return "version de format inconnue";
    return {};
}

sqlite3* Ouvrir(const std::string& chemin, int drapeaux, int numero_si_refus) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(chemin.c_str(), &db, drapeaux | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close_v2(db);
        LeverErreur(numero_si_refus, chemin);
    }
    Configurer(db);
    return db;
}

// Every connection opened by this process, so that Idle can reach them all;
// weak, so that the registry never keeps a file open.
std::vector<std::weak_ptr<Connexion>>& Registre() {
    static std::vector<std::weak_ptr<Connexion>> registre;
    return registre;
}

std::shared_ptr<Database> Enregistrer(std::shared_ptr<Connexion> connexion) {
    auto& registre = Registre();
    std::erase_if(registre, [](const std::weak_ptr<Connexion>& c) { return c.expired(); });
    registre.push_back(connexion);
    return std::make_shared<SqliteDatabase>(std::move(connexion));
}

}  // namespace

void LibererVerrousSqlite() {
    for (const auto& faible : Registre())
        if (auto c = faible.lock()) c->LibererVerrous();
}

Connexion::~Connexion() { Fermer(); }

void Connexion::FermerConnexion() {
    if (db && !lecture_seule) {
        // A file renamed over or deleted since it was opened: the engine does
        // not checkpoint on close then, and its WAL, found by name, would be
        // taken by the next file of that name for its own. Emptied here.
        struct stat st {};
        if (::stat(chemin.c_str(), &st) != 0 || st.st_dev != fichier_dev ||
            st.st_ino != fichier_ino)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    if (db) {
        OublierManqueDePlace(db);
        sqlite3_close_v2(db);
    }
    db = nullptr;
    transaction = false;
}

void Connexion::LibererVerrous() {
    if (!db) return;
    // A statement left stepping would keep its read transaction, and with it
    // an old snapshot of the file; every statement is reset after use, this
    // makes sure of it.
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
        if (sqlite3_stmt_busy(s)) sqlite3_reset(s);
}

void Connexion::RelireTables() { tables = LireTables(db); }

SqliteDatabase::SqliteDatabase(std::shared_ptr<Connexion> connexion)
    : BaseCommune(connexion), connexion_(std::move(connexion)) {}

// Cursors keep the connection alive: a cursor still held by its user goes on
// working after the database object is dropped, as the engine's objects do.
SqliteDatabase::~SqliteDatabase() = default;

std::string SqliteDatabase::Name() const { return connexion_->chemin; }

void SqliteDatabase::AppendTableDef(const TableDef& def) {
    VerifierOuverte();
    AjouterTable(connexion_->db, def);
    connexion_->RelireTables();
}

void SqliteDatabase::AppendField(const std::string& table, const Field& field) {
    VerifierOuverte();
    AjouterChamp(connexion_->db, table, field);
    connexion_->RelireTables();
}

void SqliteDatabase::AppendIndex(const std::string& table, const Index& index) {
    VerifierOuverte();
    AjouterIndex(connexion_->db, table, index);
    connexion_->RelireTables();
}

std::shared_ptr<CurseurCommun> SqliteDatabase::NouveauCurseur(
    std::shared_ptr<const InfoTable> table) {
    return std::make_shared<SqliteRecordset>(connexion_, std::move(table));
}

bool SqliteDatabase::PeutCreerIndex() const {
    return !connexion_->lecture_seule && !connexion_->transaction;
}

bool SqliteDatabase::IndexExiste(const std::string& nom) {
    Requete r(connexion_->db, "SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?1");
    r.Lier(1, nom);
    return r.Pas();
}

void SqliteDatabase::ExecuterDefinition(const std::string& sql) {
    PreparerEcriture(connexion_->db);
    Executer(connexion_->db, sql, connexion_->chemin);
}

bool SqliteDatabase::DonneUneLigne(const std::string& sql, const std::string& texte) {
    Requete r(connexion_->db, sql);
    r.Lier(1, texte);
    return r.Pas();
}

void SqliteDatabase::BeginTrans() {
    VerifierOuverte();
    if (connexion_->transaction) LeverErreur(kErrTooManyTransactions, connexion_->chemin);
    // A cursor's pending change would otherwise be written inside it.
    connexion_->LibererVerrous();
    PreparerEcriture(connexion_->db);
    Executer(connexion_->db, "BEGIN IMMEDIATE", connexion_->chemin);
    connexion_->transaction = true;
}

void SqliteDatabase::CommitTrans() {
    VerifierOuverte();
    if (!connexion_->transaction) LeverErreur(kErrNoTransaction, connexion_->chemin);
    Executer(connexion_->db, "COMMIT", connexion_->chemin);
    connexion_->transaction = false;
}

void SqliteDatabase::Rollback() {
    if (!connexion_->db) return;
    if (sqlite3_get_autocommit(connexion_->db) == 0) {
        sqlite3_exec(connexion_->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    connexion_->transaction = false;
}

bool SqliteDatabase::EstToujoursLeMemeFichier() const {
    if (!connexion_->ouverte) return false;
    struct stat st {};
    if (::stat(connexion_->chemin.c_str(), &st) != 0) return false;
    return st.st_dev == connexion_->fichier_dev && st.st_ino == connexion_->fichier_ino;
}

void SqliteDatabase::FreeLocks() {
    VerifierOuverte();
    connexion_->LibererVerrous();
}

std::shared_ptr<Database> OuvrirSqlite(const std::string& chemin, const OpenOptions& options) {
    if (!EstRepertoire(Repertoire(chemin))) LeverErreur(kErrPathNotFound, chemin);
    struct stat st {};
    if (::stat(chemin.c_str(), &st) != 0) LeverErreur(kErrFileNotFound, chemin);
    if (!S_ISREG(st.st_mode) || ::access(chemin.c_str(), R_OK) != 0)
        LeverErreur(kErrCannotOpen, chemin);
    // WAL writes beside the file: both the file and its directory must be
    // writable for a read-write open.
    if (!options.read_only && (!Inscriptible(chemin) || !Inscriptible(Repertoire(chemin))))
        LeverErreur(kErrCannotOpen, chemin);
    // An empty file would pass for an empty database: it is not one of ours.
    if (st.st_size == 0) LeverErreur(kErrNotADatabase, chemin);

    auto connexion = std::make_shared<Connexion>();
    connexion->chemin = chemin;
    connexion->lecture_seule = options.read_only;
    connexion->db = Ouvrir(chemin, options.read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE,
                           kErrCannotOpen);
    sqlite3* db = connexion->db;
    try {
        if (const std::string defaut = DefautEntete(db); !defaut.empty()) {
            SignalerFichierEndommage(chemin, defaut);
            LeverErreur(kErrNotADatabase, chemin);
        }
        if (options.exclusive) Executer(db, "PRAGMA locking_mode = EXCLUSIVE", chemin);
        try {
            connexion->RelireTables();  // the first read: is it a database at all?
        } catch (const ErreurVesko& e) {
            if (e.Numero() == kErrLockedByOther)
                LeverErreur(options.exclusive ? kErrFileInUse : kErrCannotOpen, chemin);
            if (e.Numero() == kErrNotADatabase || e.Numero() == kErrCorrupt)
                LeverErreur(e.Numero(), chemin);
            throw;
        }
        if (!options.read_only) Executer(db, "PRAGMA synchronous = NORMAL", chemin);
        if (options.exclusive) {
            // Takes the file's lock now, and keeps it until Close.
            try {
                Executer(db, "BEGIN EXCLUSIVE; COMMIT;", chemin);
            } catch (const ErreurVesko& e) {
                sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
                if (e.Numero() == kErrLockedByOther) LeverErreur(kErrFileInUse, chemin);
                throw;
            }
        }
    } catch (...) {
        connexion->Fermer();
        throw;
    }
    connexion->ouverte = true;
    connexion->fichier_dev = st.st_dev;
    connexion->fichier_ino = st.st_ino;
    OublierFichierEndommage(chemin);
    return Enregistrer(std::move(connexion));
}

std::shared_ptr<Database> CreerSqlite(const std::string& chemin, const std::string& locale) {
    if (!EstRepertoire(Repertoire(chemin))) LeverErreur(kErrPathNotFound, chemin);
    // Made with O_EXCL, so that two processes creating at once cannot both
    // believe they made it.
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) LeverErreur(kErrDatabaseExists, chemin);
        LeverErreur(kErrCannotOpen, chemin);
    }
    ::close(fd);

    auto connexion = std::make_shared<Connexion>();
    connexion->chemin = chemin;
    try {
        connexion->db = Ouvrir(chemin, SQLITE_OPEN_READWRITE, kErrCannotOpen);
        Executer(connexion->db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", chemin);
        CreerMetadonnees(connexion->db, locale);
        connexion->RelireTables();
        struct stat st {};
        if (::stat(chemin.c_str(), &st) == 0) {
            connexion->fichier_dev = st.st_dev;
            connexion->fichier_ino = st.st_ino;
        }
    } catch (...) {
        connexion->Fermer();
        ::unlink(chemin.c_str());
        ::unlink((chemin + "-wal").c_str());
        ::unlink((chemin + "-shm").c_str());
        throw;
    }
    connexion->ouverte = true;
    return Enregistrer(std::move(connexion));
}

}  // namespace vesko::dao
