// The database engine as the procedures see it: DAO's objects and names
// (database, table definitions, fields, indexes and the table-type cursor),
// over a backend: SQLite for a file (FAX.MDB), PostgreSQL for a database
// several workstations share. The engine's entry and its workspace, which
// open or create a database of one backend or the other, are the factory
// above this interface (fabrique.h).
//
// What callers rely on:
//  - OpenDatabase with the path alone opens shared and read-write;
//    CreateDatabase refuses an existing file.
//  - A table-type cursor walks one index of its table, live: Seek lands on the
//    first entry at or after the key in index order (a descending index compares
//    in index order, so ">=" on it lands on the first entry at or before the key);
//    MoveNext goes to the entry that follows the current one in index order as
//    the table is now, so after Delete it reaches the entry that followed the
//    deleted one; rows added by other users are seen as soon as they are stored.
//    Entries whose key is Null come after all the others in index order (so
//    Seek ">=" or ">" may land on one); a Date key may be a DateHeure or a
//    text "dd/mm/yyyy hh:nn:ss" (day first).
//  - Optimistic locking (LockEdits false): nothing is locked by Edit; Update
//    writes in one short transaction and fails with 3197 when another user
//    changed the record since Edit, with 3167 when it was deleted meanwhile.
//  - Names of tables, fields and indexes are compared without regard to case.
//  - Every failure is an ErreurVesko carrying the engine's error number and a
//    French description (the numbers are in moteur_erreurs.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/valeur.h"

namespace vesko::dao {

// Field types, by the engine's type numbers.
inline constexpr int dbBoolean = 1;
inline constexpr int dbInteger = 3;
inline constexpr int dbLong = 4;
inline constexpr int dbDate = 8;
inline constexpr int dbText = 10;

// Field attributes; on an index field, dbDescending.
inline constexpr int dbFixedField = 1;
inline constexpr int dbAutoIncrField = 16;
inline constexpr int dbDescending = 1;

// Idle option.
inline constexpr int dbFreeLocks = 1;

// EditMode values.
inline constexpr int dbEditNone = 0;
inline constexpr int dbEditInProgress = 1;
inline constexpr int dbEditAdd = 2;

// A field of a table definition, or of an index (then only Name and Attributes).
struct Field {
    std::string Name;
    int Type = 0;
    int Size = 0;
    bool AllowZeroLength = false;
    int Attributes = 0;
};

template <typename T>
class Collection {
  public:
    void Append(T item) { items_.push_back(std::move(item)); }
    size_t Count() const { return items_.size(); }
    T& operator[](size_t i) { return items_.at(i); }
    const T& operator[](size_t i) const { return items_.at(i); }
    // Lookup by name without regard to case; raises 3265 when absent.
    T& operator[](const std::string& name);
    const T& operator[](const std::string& name) const;
    auto begin() { return items_.begin(); }
    auto end() { return items_.end(); }
    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<T> items_;
};

struct Index {
    std::string Name;
    bool Primary = false;
    bool Unique = false;
    Collection<Field> Fields;

    // An index field is made by name alone; no type, no size.
    Field CreateField(const std::string& name) const { return Field{name}; }
};

// A free-standing table definition, appended to Database::TableDefs.
struct TableDef {
    std::string Name;
    Collection<Field> Fields;
    Collection<Index> Indexes;

    Field CreateField(const std::string& name, int type, int size) const {
        return Field{name, type, size};
    }
    Index CreateIndex(const std::string& name) const {
        Index ix;
        ix.Name = name;
        return ix;
    }
};

// Where a cursor can come back to: the record's identity in its table.
struct Bookmark {
    int64_t rowid = 0;
    friend bool operator==(const Bookmark&, const Bookmark&) = default;
};

// A Date field's text as stored, on a record known by its bookmark
// (Recordset::DatesAutreForme).
struct DateStockee {
    Bookmark ligne;
    std::string texte;
};

class Recordset {
  public:
    virtual ~Recordset() = default;

    virtual void Close() = 0;  // drops a pending change; idempotent
    virtual bool IsOpen() const = 0;

    virtual void SetLockEdits(bool pessimistic) = 0;
    virtual void SetIndex(const std::string& name) = 0;  // 3015 when unknown
    virtual std::string Index() const = 0;

    // comparison: "=", ">=", ">", "<=", "<"; one key, on the current index.
    virtual void Seek(const std::string& comparison, const Valeur& key) = 0;
    virtual bool NoMatch() const = 0;
    virtual bool Eof() const = 0;  // DAO's EOF
    virtual void MoveFirst() = 0;
    virtual void MoveNext() = 0;

    virtual void Edit() = 0;    // 3021 without a current record
    virtual void AddNew() = 0;  // fields of the new record start Null
    virtual void Update() = 0;  // 3020 without a pending Edit or AddNew
    virtual void CancelUpdate() = 0;
    virtual void Delete() = 0;  // the cursor then has no current record
    virtual int EditMode() const = 0;

    virtual Bookmark LastModified() const = 0;  // 3021 when nothing was stored yet
    virtual void SetBookmark(const Bookmark& b) = 0;

    // Fields(name).Value and .Type; 3265 for an unknown name, 3021 without a
    // current record. Text longer than the field's size raises 3163 on SetField.
    virtual Valeur GetField(const std::string& name) const = 0;
    virtual int FieldType(const std::string& name) const = 0;
    virtual void SetField(const std::string& name, const Valeur& value) = 0;

    // Our own, beyond DAO. The records whose Date field `name` holds a text
    // that sorts after the stored form of `apres` (Date texts compare byte by
    // byte) and is not in the stored form 'YYYY-MM-DD HH:MM:SS' itself: a
    // time another program wrote in a form of its own, or no date at all.
    // Lowest text first, each with the text as stored (a value of another
    // type, as text). One query, which reads only the index entries after
    // `apres`; the cursor does not move. 3265 for an unknown field, 3259 for
    // a field that is not a Date.
    virtual std::vector<DateStockee> DatesAutreForme(const std::string& name,
                                                     const DateHeure& apres) = 0;
};

class Database {
  public:
    virtual ~Database() = default;

    virtual void Close() = 0;  // closes its cursors too; idempotent
    virtual bool IsOpen() const = 0;
    virtual std::string Name() const = 0;

    // Creates the table with its fields and indexes in the file at once.
    virtual void AppendTableDef(const TableDef& def) = 0;
    // Creates several tables. PostgreSQL makes them all in one transaction
    // (a failure leaves none of them); SQLite one after the other.
    virtual void AppendTableDefs(const std::vector<TableDef>& defs);
    // Adds `field` at the end of the existing table `table` (its records
    // hold Null there), with its description, in one transaction: how a
    // table made by an earlier version gains a field. 3078 for an unknown
    // table, 3191 when the table has the field already (made meanwhile by
    // another user, for instance), 3259 for a type outside the schema's.
    virtual void AppendField(const std::string& table, const Field& field) = 0;
    // Adds `index` to the existing table `table` (its fields must be the
    // table's), with its description, in one transaction: how a table made
    // by an earlier version gains an index. 3078 for an unknown table, 3284
    // when the table has an index of that name already (made meanwhile by
    // another user, for instance), 3265 for a field the table does not have.
    virtual void AppendIndex(const std::string& table, const Index& index) = 0;
    virtual void RefreshTableDefs() = 0;
    // The definitions as stored in the file, in creation order.
    virtual std::vector<TableDef> TableDefs() = 0;

    // A table-type cursor on the table's primary index, or on none when the
    // table has no primary key (then in storage order). 3078 when unknown.
    virtual std::shared_ptr<Recordset> OpenRecordset(const std::string& table) = 0;

    // Whether a record of `table` holds exactly `texte` (case counts) in its
    // text field `champ`: one look-up, however long the table, for a field
    // the schema gives no index (the jobs naming one picture). The first
    // call for a field on a database that can be written makes it an index
    // of the engine's own (named vesko_…, outside TableDefs, so that the
    // tables keep exactly the schema's indexes); one that cannot be made is
    // reported once, and the look-up then reads the table in the engine.
    // 3078 for an unknown table, 3265 for an unknown field.
    virtual bool ContientTexte(const std::string& table, const std::string& champ,
                               const std::string& texte) = 0;

    // Frees the locks the engine still holds for this process.
    virtual void FreeLocks() = 0;

    // A transaction over everything done through this database and its
    // cursors: BeginTrans takes the write lock at once (a lock conflict past
    // the busy time-out is 3260, and nothing is begun); CommitTrans makes the
    // changes durable all together (on a failure the transaction stays open
    // and the caller rolls it back); Rollback undoes them and never fails.
    // Transactions do not nest: BeginTrans inside one raises 3003, CommitTrans
    // without one 3034.
    virtual void BeginTrans() = 0;
    virtual void CommitTrans() = 0;
    virtual void Rollback() = 0;

    // False when the storage this database was opened on has gone or been
    // replaced under it (a file deleted or renamed over); the caller then
    // reopens by name. Engines without a file of their own say true.
    virtual bool EstToujoursLeMemeFichier() const = 0;

    // The time by the one clock every user of this database shares, for what
    // several workstations compare (the leases of claims): the database
    // server's for a server database, so that a workstation whose clock is
    // off neither takes over a live send nor keeps a dead one; empty for a
    // file, whose users all run on this machine's clock.
    virtual std::optional<DateHeure> HeureCommune() = 0;

    // Whether the database can be used now. A server database that stopped
    // answering is being reconnected in the background: each call takes that
    // one step further without waiting, and says false until it is done, so
    // that a caller can skip its work quietly meanwhile. A file always can.
    virtual bool Joignable() { return true; }
};

// Rolls back, when it goes out of scope, a transaction that was not
// committed; so that every path out of a transaction ends it.
class GardeTransaction {
  public:
    explicit GardeTransaction(Database& db) : db_(db) { db_.BeginTrans(); }
    ~GardeTransaction() {
        if (!fini_) db_.Rollback();
    }
    GardeTransaction(const GardeTransaction&) = delete;
    GardeTransaction& operator=(const GardeTransaction&) = delete;
    void Valider() {
        db_.CommitTrans();
        fini_ = true;
    }

  private:
    Database& db_;
    bool fini_ = false;
};

// How long a wait on a server database may last when nothing else is said.
inline constexpr std::chrono::milliseconds kDelaiReponseParDefaut{30000};

struct OpenOptions {
    bool exclusive = false;
    bool read_only = false;
    std::string connect;
    // A server database: the longest any wait on it may last.
    std::chrono::milliseconds delai_reponse = kDelaiReponseParDefaut;
};

}  // namespace vesko::dao

#include "database/moteur.inl"
