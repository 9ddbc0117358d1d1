// The table-type cursor over an SQLite table: a live keyset cursor on the
// current index. It keeps only the key and rowid of where it stands, and
// every move is one indexed query for the entry that follows that position in
// index order as the table is now (prepared once, kept for the cursor's life
// and reset at once so no read transaction stays open). Rows other users add,
// change or delete are therefore seen by the next move.
//
// Index order: the key in the index's direction (text without regard to
// case), equal keys by rowid, and entries without a key (NULL) after all the
// others, by rowid. Seek ">=" and ">" land on the first entry at or after the
// key in that order, which may be an entry without a key; "<=" and "<" on the
// last entry at or before it; "=" on the first entry with that key.
//
// Edits are optimistic: Edit keeps the values the cursor read when it moved
// onto the record, and Update writes only if the row still holds exactly
// those values (one guarded statement, so it is atomic): 3167 when the row is
// gone, 3197 when any field differs. So two workstations that both read a job
// as free cannot both claim it. With LockEdits true, Edit takes the file's
// write lock (BEGIN IMMEDIATE) and re-reads the record; Update, CancelUpdate,
// a move or Close end that transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "database/engine.h"
#include "database/sqlite_base.h"
#include "database/sqlite_schema.h"
#include "database/sqlite_statement.h"

namespace vesko::dao {

class SqliteRecordset : public Recordset {
  public:
    SqliteRecordset(std::shared_ptr<Connexion> connexion, std::shared_ptr<const InfoTable> table);
    ~SqliteRecordset() override;

    void Close() override;
    bool IsOpen() const override { return ouvert_; }
    void SetLockEdits(bool pessimistic) override;
    void SetIndex(const std::string& name) override;
    std::string Index() const override;
    void Seek(const std::string& comparison, const Valeur& key) override;
    bool NoMatch() const override { return nomatch_; }
    bool Eof() const override { return eof_; }
    void MoveFirst() override;
    void MoveNext() override;
    void Edit() override;
    void AddNew() override;
    void Update() override;
    void CancelUpdate() override;
    void Delete() override;
    int EditMode() const override { return mode_; }
    Bookmark LastModified() const override;
    void SetBookmark(const Bookmark& b) override;
    Valeur GetField(const std::string& name) const override;
    int FieldType(const std::string& name) const override;
    void SetField(const std::string& name, const Valeur& value) override;

  private:
    // Statements of one index, prepared on first use. ?1 is a key, ?2 a rowid.
    struct Requetes {
        Requete premier, suivant, suivant_nul, egal, ge, gt, le, lt;
        Requete premier_nul, dernier_nul, dernier_non_nul;
    };

    void VerifierOuvert() const;
    int NumeroChamp(const std::string& nom) const;  // 3265 when absent
    void AbandonnerModification();
    // `r`, prepared for `genre` on the current index when not yet; genre -1 is
    // the record of rowid ?2.
    Requete& Preparer(Requete& r, int genre);
    bool Charger(Requete& r);
    Brut Cle(const Valeur& v) const;
    void ChoisirIndex(int index);
    void MettreAJourModifie();
    void Ajouter();

    // Declared first so that the statements below are finalized before the
    // connection can go.
    std::shared_ptr<Connexion> connexion_;
    std::shared_ptr<const InfoTable> table_;
    bool ouvert_ = true;
    bool pessimiste_ = false;
    bool transaction_ = false;            // pessimistic Edit holds the write lock
    bool transaction_imbriquee_ = false;  // ... as a savepoint of BeginTrans

    int index_ = -1;    // current index, -1 for storage order
    int colonne_ = -1;  // field of the current index's key
    bool descendant_ = false;
    std::map<int, Requetes> requetes_;
    Requete par_rowid_, supprimer_, existe_;
    std::unordered_map<uint64_t, Requete> modifications_, ajouts_;

    // Where the cursor stands: the entry's key and rowid, kept after Delete so
    // that MoveNext can find what followed the deleted entry.
    bool position_ = false;
    Brut cle_position_;
    int64_t rowid_ = 0;
    bool courant_ = false;  // the entry at the position is the current record
    bool eof_ = true;
    bool nomatch_ = false;
    std::vector<Brut> ligne_;  // the current record as read at the last move

    int mode_ = dbEditNone;
    std::vector<Brut> tampon_;      // the record being edited or added
    std::vector<Brut> instantane_;  // the record as it was when Edit began
    uint64_t modifies_ = 0;         // fields set since Edit or AddNew
    std::optional<int64_t> dernier_modifie_;
};

}  // namespace vesko::dao
