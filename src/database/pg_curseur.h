// The table-type cursor over a PostgreSQL table: the same live keyset cursor
// as on SQLite (see sqlite_curseur.h for the index order and the Seek rules).
// It keeps only the key and identity of where it stands; every move is one
// prepared, indexed query, run in its own statement, so rows other users add,
// change or delete are seen by the next move and nothing is held between calls.
//
// Edits are optimistic: Update is one guarded UPDATE that writes only if the
// row still holds exactly what the cursor read, and says in the same round
// trip whether the row is still there: 3167 when it is gone, 3197 when any
// field differs. With LockEdits true, Edit opens a transaction and takes the
// row's lock (SELECT ... FOR UPDATE, waiting at most the lock delay: 3260);
// Update, CancelUpdate, a move or Close end that transaction.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "database/engine.h"
#include "database/pg_connexion.h"
#include "database/sqlite_schema.h"
#include "database/sqlite_statement.h"

namespace vesko::dao {

class PgRecordset;

// What a PostgreSQL database and its cursors share.
struct EtatPg {
    std::unique_ptr<ConnexionPg> connexion;
    bool ouverte = false;
    std::vector<std::weak_ptr<PgRecordset>> curseurs;
    std::vector<std::shared_ptr<const InfoTable>> tables;

    void Fermer();
    std::shared_ptr<const InfoTable> InfoDeTable(const std::string& nom);
    void RelireTables();
};

class PgRecordset : public Recordset {
  public:
    PgRecordset(std::shared_ptr<EtatPg> etat, std::shared_ptr<const InfoTable> table);
    ~PgRecordset() override;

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
    // A query of the cursor and what it takes: the key as $1 when `cle`, the
    // identity next (as $1 or $2) when `identite`.
    struct Requete {
        std::string sql;
        bool cle = false;
        bool identite = false;
    };

    ConnexionPg& LaConnexion() const;
    void VerifierOuvert() const;
    int NumeroChamp(const std::string& nom) const;  // 3265 when absent
    void AbandonnerModification();
    const Requete& Preparer(int genre);  // genre -1: the record of a given identity
    bool Charger(const Requete& r, const Brut& cle, int64_t identite);
    bool lire(const ResultatPg& r);
    Brut Cle(const Valeur& v) const;
    void ChoisirIndex(int index);
    void MettreAJourModifie();
    void Ajouter();
    ParametrePg Identite(int64_t id) const;
    int64_t LireIdentite(const ResultatPg& r, int ligne, int colonne) const;

    std::shared_ptr<EtatPg> etat_;
    std::shared_ptr<const InfoTable> table_;
    std::string identite_sql_;  // ctid or the auto-increment field
    bool par_ctid_ = false;
    bool ouvert_ = true;
    bool pessimiste_ = false;
    bool transaction_ = false;

    int index_ = -1;
    int colonne_ = -1;
    bool descendant_ = false;
    std::map<std::pair<int, int>, Requete> requetes_;  // (index, genre)
    std::unordered_map<uint64_t, std::string> modifications_, ajouts_;

    bool position_ = false;
    Brut cle_position_;
    int64_t identite_ = 0;
    bool courant_ = false;
    bool eof_ = true;
    bool nomatch_ = false;
    std::vector<Brut> ligne_;

    int mode_ = dbEditNone;
    std::vector<Brut> tampon_;
    std::vector<Brut> instantane_;
    uint64_t modifies_ = 0;
    std::optional<int64_t> dernier_modifie_;
};

}  // namespace vesko::dao
