/*
 * Walks and edits one SQLite table record by record, in the order of a one-field index or of the
 * rowid, without keeping a query open between calls. Each move runs a LIMIT 1 query that starts
 * from the remembered key and rowid: Preparer builds and caches it, the caller binds it, and
 * Charger loads the row or marks the end. Edit or AddNew opens a buffer that SetField fills and
 * Update writes; moving away first discards it. A pessimistic Edit holds a write transaction until
 * then, while any update also checks that the record still holds what Edit saw.
 */
#include "database/sqlite_curseur.h"

#include "database/engine_erreurs.h"
#include "database/sqlite_valeurs.h"
#include "util/signalement.h"

namespace vesko::dao {

namespace {

// The order counts: Seek uses kEgal (3) to kLt (7) as positions in its array of statements.
enum Genre {
    kPremier,
    kSuivant,
    kSuivantNul,
    kEgal,
    kGe,
    kGt,
    kLe,
    kLt,
    kPremierNul,
    kDernierNul,
    kDernierNonNul
};

// An empty condition means the whole table.
struct Branche {
    std::string condition;
    std::string ordre;
};

// One query made of branches tried in turn: the first row of the first
// branch that has one. Each branch is a range of one index, so the whole is a
// few index look-ups whatever the size of the table.
std::string Composer(const InfoTable& t, const std::vector<Branche>& branches) {
    auto simple = [&](const Branche& b) {
        std::string sql = "SELECT " + t.liste_colonnes + " FROM " + t.nom_sql;
        if (!b.condition.empty()) sql += " WHERE " + b.condition;
        return sql + " ORDER BY " + b.ordre + " LIMIT 1";
    };
    if (branches.size() == 1) return simple(branches[0]);
    std::string sql;
    for (const Branche& b : branches) {
        if (!sql.empty()) sql += " UNION ALL ";
        // SQLite accepts ORDER BY and LIMIT in a member of a UNION ALL only inside a subquery. The
        // branches run as written, and the outer LIMIT 1 stops at the first row, so a later branch
        // counts only when those before it are empty.
        sql += "SELECT * FROM (" + simple(b) + ")";
    }
    return sql + " LIMIT 1";
}

}  // namespace

SqliteRecordset::SqliteRecordset(std::shared_ptr<Connexion> connexion,
                                 std::shared_ptr<const InfoTable> table)
    : connexion_(std::move(connexion)), table_(std::move(table)) {
    int primaire = table_->IndexPrimaire();
    // A primary key over several fields cannot be sought on: storage order.
    if (primaire >= 0 && table_->def.Indexes[static_cast<size_t>(primaire)].Fields.Count() != 1)
        primaire = -1;
    ChoisirIndex(primaire);
    MoveFirst();
}

SqliteRecordset::~SqliteRecordset() {
    EssayerEtape("fermeture d'un curseur abandonné", [this] { Close(); });
}

void SqliteRecordset::VerifierOuvert() const {
    // The shared pointer keeps the connection object alive after the connection is closed, so its
    // own flag has to be tested too.
    if (!ouvert_ || !connexion_->ouverte) LeverErreur(kErrObjectClosed);
}

int SqliteRecordset::NumeroChamp(const std::string& nom) const {
    const int i = table_->NumeroChamp(nom);
    if (i < 0) LeverErreur(kErrItemNotFound, nom);
    return i;
}

void SqliteRecordset::Close() {
    if (!ouvert_) return;
    // The pending edit goes first, which ends its write transaction. The statements are then
    // finalized, as any left over would keep SQLite from fully closing the connection.
    AbandonnerModification();
    ouvert_ = false;
    courant_ = false;
    position_ = false;
    requetes_.clear();
    par_rowid_.Finaliser();
    supprimer_.Finaliser();
    existe_.Finaliser();
    modifications_.clear();
    ajouts_.clear();
}

void SqliteRecordset::SetLockEdits(bool pessimistic) {
    VerifierOuvert();
    pessimiste_ = pessimistic;
}

void SqliteRecordset::ChoisirIndex(int index) {
    if (index >= 0 && table_->def.Indexes[static_cast<size_t>(index)].Fields.Count() != 1)
        LeverErreur(kErrNotSupported);  // seeks take one key
    // -1 stands for storage order. The column and direction are derived from the index here and
    // must change with it, since Preparer and Charger read them.
    index_ = index;
    colonne_ = -1;
    descendant_ = false;
    if (index < 0) return;
    const dao::Index& ix = table_->def.Indexes[static_cast<size_t>(index)];
    colonne_ = table_->NumeroChamp(ix.Fields[0].Name);
    descendant_ = (ix.Fields[0].Attributes & dbDescending) != 0;
}

void SqliteRecordset::SetIndex(const std::string& name) {
    VerifierOuvert();
    const int i = table_->NumeroIndex(name);
    // An unknown name raises before the pending edit or the position is touched.
    if (i < 0) LeverErreur(kErrNoCurrentIndex, name);
    AbandonnerModification();
    ChoisirIndex(i);
    MoveFirst();
}

std::string SqliteRecordset::Index() const {
    VerifierOuvert();
    return index_ < 0 ? std::string() : table_->def.Indexes[static_cast<size_t>(index_)].Name;
}

// Builds the statement on first use and returns it as it is afterwards, so a slot must always be
// given the same genre. Parameter numbers are fixed by role: ?1 is the key and ?2 the rowid, which
// lets callers bind 2 even where the query has no ?1.
Requete& SqliteRecordset::Preparer(Requete& r, int genre) {
    if (r) return r;
    const InfoTable& t = *table_;
    std::vector<Branche> b;
    // This query does not depend on the index, so one statement, par_rowid_, serves them all.
    if (genre < 0) {
        b = {{"rowid = ?2", "rowid"}};  // one record by its rowid
    } else if (colonne_ < 0) {
        // Storage order: the rowid alone.
        if (genre == kPremier) b = {{"", "rowid"}};
        if (genre == kSuivant) b = {{"rowid > ?2", "rowid"}};
        if (genre == kEgal) b = {{"rowid = ?2", "rowid"}};
    } else {
        const Field& f = t.def.Fields[static_cast<size_t>(colonne_)];
        const std::string c = Identifiant(f.Name);
        // The comparison must name the index's own collation, or SQLite could not use the index
        // for it.
        const std::string k = f.Type == dbText ? c + " COLLATE NOCASE" : c;
        // Equal keys are ordered by rowid, which makes every position unique. With keys 5 (row 1),
        // 5 (row 4) and 8 (row 2), an ascending index gives rows 1, 4, 2 and a descending one 2,
        // 1, 4; `arriere` is the exact reverse of each.
        const std::string avant = descendant_ ? k + " DESC, rowid" : k + ", rowid";
        const std::string arriere = descendant_ ? k + ", rowid DESC" : k + " DESC, rowid DESC";
        // After and before refer to index order, not to value, so a descending index swaps the
        // operators: with keys 9, 7, 4, Seek(">", 7) looks for "< 7" and finds 4.
        const std::string apres_strict = descendant_ ? " < ?1" : " > ?1";
        const std::string apres_large = descendant_ ? " <= ?1" : " >= ?1";
        const std::string avant_strict = descendant_ ? " > ?1" : " < ?1";
        const std::string avant_large = descendant_ ? " >= ?1" : " <= ?1";
        // Records without a key come last in both directions, by rowid; SQLite itself would put
        // nulls first in an ascending order.
        const Branche nuls{c + " IS NULL", "rowid"};
        switch (genre) {
            case kPremier:
                b = {{c + " IS NOT NULL", avant}, nuls};
                break;
            case kSuivant:
                // The rest of the equal keys, then the next key, then the records without one.
                // With the keys 5 (row 1), 5 (row 4) and 8 (row 2), row 1 leads to row 4 by the
                // first branch, and row 4 to row 2 by the second.
                b = {{k + " = ?1 AND rowid > ?2", "rowid"}, {k + apres_strict, avant}, nuls};
                break;
            case kSuivantNul:
                b = {{c + " IS NULL AND rowid > ?2", "rowid"}};
                break;
            case kEgal:
                b = {{k + " = ?1", "rowid"}};
                break;
            case kGe:
                b = {{k + apres_large, avant}, nuls};
                break;
            case kGt:
                b = {{k + apres_strict, avant}, nuls};
                break;
            case kLe:
                // No branch for nulls here: they come after every key, so none can be before or
                // equal to one.
                b = {{k + avant_large, arriere}};
                break;
            case kLt:
                b = {{k + avant_strict, arriere}};
                break;
            case kPremierNul:
                b = {nuls};
                break;
            case kDernierNul:
                b = {{c + " IS NULL", "rowid DESC"}};
                break;
            case kDernierNonNul:
                b = {{c + " IS NOT NULL", arriere}};
                break;
        }
    }
    r = Requete(connexion_->db, Composer(t, b));
    return r;
}

bool SqliteRecordset::Charger(Requete& r) {
    // The row is copied out before this reset, so no read transaction outlasts the move.
    RemiseFinale remise(r);
    if (!r.Pas()) {
        courant_ = false;
        // Past the end there is no position either, so a MoveNext from here raises
        // kErrNoCurrentRecord.
        position_ = false;
        eof_ = true;
        return false;
    }
    const size_t n = table_->def.Fields.Count();
    ligne_.resize(n);
    // Column 0 is the rowid and field i is column i + 1, so liste_colonnes must start with the
    // rowid and then follow the order of the fields.
    rowid_ = r.ColonneEntier(0);
    for (size_t i = 0; i < n; ++i) ligne_[i] = r.Colonne(static_cast<int>(i) + 1);
    // The key is kept apart from the row because MoveNext resumes from it and the rowid, even once
    // the record itself has been deleted.
    cle_position_ = colonne_ >= 0 ? ligne_[static_cast<size_t>(colonne_)] : Brut{};
    position_ = true;
    courant_ = true;
    eof_ = false;
    return true;
}

void SqliteRecordset::AbandonnerModification() {
    // Only a pessimistic Edit sets this flag. It is cleared before the rollback, so that the
    // rollback is not tried twice.
    if (transaction_) {
        transaction_ = false;
        AnnulerEcriture(connexion_->db, transaction_imbriquee_);
    }
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
    instantane_.clear();
}

void SqliteRecordset::MoveFirst() {
    VerifierOuvert();
    AbandonnerModification();
    // Statements are kept per index, so returning to an earlier index reuses them.
    Requetes& rq = requetes_[index_];
    Charger(Preparer(rq.premier, kPremier));
}

void SqliteRecordset::MoveNext() {
    VerifierOuvert();
    AbandonnerModification();
    if (!position_) LeverErreur(kErrNoCurrentRecord);
    Requetes& rq = requetes_[index_];
    Requete* r;
    // In SQL a comparison with NULL is never true, so a position among the records without a key
    // needs a query of its own.
    if (colonne_ >= 0 && std::holds_alternative<std::monostate>(cle_position_)) {
        r = &Preparer(rq.suivant_nul, kSuivantNul);
    } else {
        r = &Preparer(rq.suivant, kSuivant);
        if (colonne_ >= 0) r->Lier(1, cle_position_);
    }
    r->LierEntier(2, rowid_);
    Charger(*r);
}

Brut SqliteRecordset::Cle(const Valeur& v) const {
    const Field& f = table_->def.Fields[static_cast<size_t>(colonne_)];
    try {
        return VersBrut(f, v, false);
    } catch (const ErreurVesko& e) {
        // A key that does not convert to the field's type is reported as a type mismatch; other
        // errors pass unchanged.
        if (e.Numero() == kErrConversion) LeverErreur(kErrTypeMismatch);
        throw;
    }
}

void SqliteRecordset::Seek(const std::string& comparison, const Valeur& key) {
    VerifierOuvert();
    if (colonne_ < 0) LeverErreur(kErrNoIndexSet);
    int genre;
    if (comparison == "=")
        genre = kEgal;
    else if (comparison == ">=")
        genre = kGe;
    else if (comparison == ">")
        genre = kGt;
    else if (comparison == "<=")
        genre = kLe;
    else if (comparison == "<")
        genre = kLt;
    else
        LeverErreur(kErrInvalidArgument);
    // The comparison and the key are checked before the pending edit is dropped, so a bad argument
    // leaves both edit and position as they were.
    const Brut k = Cle(key);
    AbandonnerModification();
    Requetes& rq = requetes_[index_];
    Requete* r = nullptr;
    if (std::holds_alternative<std::monostate>(k)) {
        // Entries without a key are equal among themselves and come after
        // every other entry.
        switch (genre) {
            case kEgal:
            case kGe:
                r = &Preparer(rq.premier_nul, kPremierNul);
                break;
            case kLe: {
                // The last entry without a key, or else the last with one.
                Requete& d = Preparer(rq.dernier_nul, kDernierNul);
                // The trial step is undone when this block ends, and Charger then runs the chosen
                // query again from its start.
                RemiseFinale remise(d);
                r = d.Pas() ? &d : &Preparer(rq.dernier_non_nul, kDernierNonNul);
                break;
            }
            case kLt:
                r = &Preparer(rq.dernier_non_nul, kDernierNonNul);
                break;
            // Nothing comes after the records without a key, so ">" leaves `r` null and ends as no
            // match.
            default:
                break;
        }
    } else {
        // The first three places stand for kPremier, kSuivant and kSuivantNul, which Seek does not
        // use.
        Requete* choix[] = {nullptr, nullptr, nullptr, &rq.egal, &rq.ge, &rq.gt, &rq.le, &rq.lt};
        r = &Preparer(*choix[genre], genre);
        r->Lier(1, k);
    }
    const bool trouve = r != nullptr && Charger(*r);
    nomatch_ = !trouve;
    if (!trouve) {
        // Repeated here for the case where no query ran at all; after a failed seek there is no
        // current record and no position.
        courant_ = false;
        position_ = false;
        eof_ = true;
    }
}

void SqliteRecordset::Edit() {
    VerifierOuvert();
    AbandonnerModification();
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    if (pessimiste_) {
        // The lock is taken before the record is read again, so that the values being edited
        // cannot change under another connection before Update. If the lock is refused, the flag
        // is still false and there is nothing to undo.
        transaction_imbriquee_ = OuvrirEcriture(connexion_->db, table_->def.Name);
        transaction_ = true;
        Requete& r = Preparer(par_rowid_, -1);
        r.LierEntier(2, rowid_);
        const int64_t garde = rowid_;
        if (!Charger(r)) {
            AbandonnerModification();
            // The position stays where the record was, as after Delete.
            position_ = true;
            rowid_ = garde;
            LeverErreur(kErrRecordDeleted);
        }
    }
    // The snapshot stays as read and guards the UPDATE; the buffer takes the changes.
    instantane_ = ligne_;
    tampon_ = ligne_;
    modifies_ = 0;
    mode_ = dbEditInProgress;
}

void SqliteRecordset::AddNew() {
    VerifierOuvert();
    AbandonnerModification();
    // The current record and position are left alone, so the cursor stays where it was after the
    // insertion.
    tampon_.assign(table_->def.Fields.Count(), Brut{});
    modifies_ = 0;
    mode_ = dbEditAdd;
}

void SqliteRecordset::CancelUpdate() {
    VerifierOuvert();
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    AbandonnerModification();
}

void SqliteRecordset::SetField(const std::string& name, const Valeur& value) {
    VerifierOuvert();
    const int i = NumeroChamp(name);
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    // The field that is the rowid may be given a value in a new record but not changed in an
    // existing one, as it identifies the record.
    if (i == table_->champ_rowid && mode_ == dbEditInProgress)
        LeverErreur(kErrFieldNotUpdatable, table_->def.Fields[static_cast<size_t>(i)].Name);
    tampon_[static_cast<size_t>(i)] =
        VersBrut(table_->def.Fields[static_cast<size_t>(i)], value, true);
    // One bit per field: setting fields 0 and 2 gives 5. The bit is set after the conversion, so a
    // value that fails to convert leaves buffer and mask unchanged.
    modifies_ |= uint64_t{1} << i;
}

Valeur SqliteRecordset::GetField(const std::string& name) const {
    VerifierOuvert();
    const int i = NumeroChamp(name);
    const Field& f = table_->def.Fields[static_cast<size_t>(i)];
    // During an edit the buffer is what is read; after AddNew, fields not yet set read as null.
    if (mode_ != dbEditNone) return DepuisBrut(f, tampon_[static_cast<size_t>(i)]);
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    return DepuisBrut(f, ligne_[static_cast<size_t>(i)]);
}

int SqliteRecordset::FieldType(const std::string& name) const {
    VerifierOuvert();
    return table_->def.Fields[static_cast<size_t>(NumeroChamp(name))].Type;
}

void SqliteRecordset::Update() {
    VerifierOuvert();
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    if (mode_ == dbEditAdd)
        Ajouter();
    else
        MettreAJourModifie();
}

void SqliteRecordset::Ajouter() {
    const size_t n = table_->def.Fields.Count();
    // One INSERT is kept per set of fields. Naming only the fields that were set lets SQLite give
    // the others their defaults, where an explicit NULL would override them. Mask 5 gives the
    // first and third fields with values ?1 and ?2.
    Requete& r = ajouts_[modifies_];
    if (!r) {
        std::string colonnes, valeurs;
        int p = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!(modifies_ & (uint64_t{1} << i))) continue;
            if (p) {
                colonnes += ", ";
                valeurs += ", ";
            }
            colonnes += Identifiant(table_->def.Fields[i].Name);
            valeurs += "?" + std::to_string(++p);
        }
        r = Requete(connexion_->db, p ? "INSERT INTO " + table_->nom_sql + " (" + colonnes +
                                            ") VALUES (" + valeurs + ")"
                                      : "INSERT INTO " + table_->nom_sql + " DEFAULT VALUES");
    }
    RemiseFinale remise(r);
    int p = 0;
    for (size_t i = 0; i < n; ++i)
        if (modifies_ & (uint64_t{1} << i)) r.Lier(++p, tampon_[i]);
    // If this raises, mode and buffer are still in place, so the caller can correct a field and
    // call Update again.
    r.Pas();
    // Read at once, before another insertion on this connection replaces it.
    dernier_modifie_ = sqlite3_last_insert_rowid(connexion_->db);
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
}

void SqliteRecordset::MettreAJourModifie() {
    const size_t n = table_->def.Fields.Count();
    // With no field set there is nothing to write, but a pessimistic transaction is still
    // committed below.
    if (modifies_ != 0) {
        Requete& r = modifications_[modifies_];
        // Counted even when the statement is cached, because the binding needs it: the new values
        // take ?1 to ?m, the rowid ?m+1 and the snapshot the n numbers after that. With 3 fields
        // and mask 5, m is 2, the rowid is ?3 and the snapshot ?4 to ?6.
        int m = 0;
        for (size_t i = 0; i < n; ++i)
            if (modifies_ & (uint64_t{1} << i)) ++m;
        if (!r) {
            std::string sql = "UPDATE " + table_->nom_sql + " SET ";
            int p = 0;
            for (size_t i = 0; i < n; ++i) {
                if (!(modifies_ & (uint64_t{1} << i))) continue;
                if (p) sql += ", ";
                sql += Identifiant(table_->def.Fields[i].Name) + " = ?" + std::to_string(++p);
            }
            // The comparisons added after the rowid use IS because, unlike =, it holds between two
            // nulls; with = a record with an empty field could never be updated.
            sql += " WHERE rowid = ?" + std::to_string(m + 1);
            // The guard: every field still holds what Edit saw.
            for (size_t i = 0; i < n; ++i)
                sql += " AND " + Identifiant(table_->def.Fields[i].Name) + " IS ?" +
                       std::to_string(m + 2 + static_cast<int>(i));
            r = Requete(connexion_->db, sql);
        }
        {
            RemiseFinale remise(r);
            int p = 0;
            for (size_t i = 0; i < n; ++i)
                if (modifies_ & (uint64_t{1} << i)) r.Lier(++p, tampon_[i]);
            r.LierEntier(m + 1, rowid_);
            for (size_t i = 0; i < n; ++i) r.Lier(m + 2 + static_cast<int>(i), instantane_[i]);
            r.Pas();
        }
        // No row matched, so either the values differ or the record is gone; looking for the rowid
        // alone tells which.
        if (sqlite3_changes(connexion_->db) == 0) {
            Requete& e = existe_;
            if (!e)
                e = Requete(connexion_->db,
                            "SELECT 1 FROM " + table_->nom_sql + " WHERE rowid = ?1");
            RemiseFinale remise(e);
            e.LierEntier(1, rowid_);
            LeverErreur(e.Pas() ? kErrDataChanged : kErrRecordDeleted);
        }
    }
    if (transaction_) {
        // The flag is cleared after the commit, so if the commit raises, a later
        // AbandonnerModification still rolls back.
        ValiderEcriture(connexion_->db, transaction_imbriquee_, table_->def.Name);
        transaction_ = false;
    }
    ligne_ = tampon_;
    // The position follows the new key: after a change from 5 to 9 on an ascending index, MoveNext
    // goes on from 9.
    if (colonne_ >= 0) cle_position_ = ligne_[static_cast<size_t>(colonne_)];
    dernier_modifie_ = rowid_;
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
    instantane_.clear();
}

void SqliteRecordset::Delete() {
    VerifierOuvert();
    AbandonnerModification();
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    Requete& r = supprimer_;
    if (!r) r = Requete(connexion_->db, "DELETE FROM " + table_->nom_sql + " WHERE rowid = ?1");
    {
        RemiseFinale remise(r);
        r.LierEntier(1, rowid_);
        r.Pas();
    }
    // Either way the record is gone; the position stays for MoveNext.
    courant_ = false;
    // The reset does not alter the count, which is still that of the DELETE; zero means the record
    // had been removed before.
    if (sqlite3_changes(connexion_->db) == 0) LeverErreur(kErrRecordDeleted);
}

Bookmark SqliteRecordset::LastModified() const {
    VerifierOuvert();
    // Set by a successful Update, of a new or an existing record, and empty until the first.
    if (!dernier_modifie_) LeverErreur(kErrNoCurrentRecord);
    return Bookmark{*dernier_modifie_};
}

void SqliteRecordset::SetBookmark(const Bookmark& b) {
    VerifierOuvert();
    AbandonnerModification();
    Requete& r = Preparer(par_rowid_, -1);
    r.LierEntier(2, b.rowid);
    // The key is read from the current index's column, so MoveNext continues in that order
    // whatever index was in use when the bookmark was taken. If the record is gone, the earlier
    // position is lost too.
    if (!Charger(r)) LeverErreur(kErrRecordDeleted);
}

}  // namespace vesko::dao
