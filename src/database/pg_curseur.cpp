/*
 * Implements a live table cursor on PostgreSQL: each move is one indexed query that starts from
 * the remembered key and identity, and edits are buffered until Update. Moves and seeks pick a
 * kind of query, Preparer gives its cached SQL, Charger runs it, and lire refills the row and the
 * position or marks the end. Edit and AddNew fill the buffer, SetField changes it and records the
 * field in a bit mask, and Update writes what the mask names. Moving, seeking or closing first
 * calls AbandonnerModification, which drops the pending edit and rolls back its transaction.
 */
#include "database/pg_curseur.h"

#include <cstdio>
#include <cstdlib>

#include "database/engine_erreurs.h"
#include "database/pg_schema.h"
#include "database/sqlite_valeurs.h"
#include "util/signalement.h"

namespace vesko::dao {

namespace {

// The kinds of positioning query. Each value is half of the key of the query cache, so the values
// must stay distinct, also from the two negative ones below. Nulls have kinds of their own because
// no comparison with Null is true in SQL.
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
constexpr int kParIdentite = -1;
constexpr int kParIdentiteVerrouille = -2;

// One range of an index: the WHERE condition, empty for the whole table, and the ORDER BY that
// puts the wanted row first.
struct Branche {
    std::string condition;
    std::string ordre;
};

// One query made of branches tried in turn: the first row of the first
// branch that has one (the server stops at the first branch that gives a
// row). Each branch is a range of one index.
std::string Composer(const InfoTable& t, const std::vector<Branche>& branches,
                     const std::string& suffixe = {}) {
    auto simple = [&](const Branche& b) {
        std::string sql = "SELECT " + t.liste_colonnes + " FROM " + t.nom_sql;
        if (!b.condition.empty()) sql += " WHERE " + b.condition;
        // The suffix goes after LIMIT, where PostgreSQL accepts FOR UPDATE, so just the row found
        // is locked.
        return sql + " ORDER BY " + b.ordre + " LIMIT 1" + suffixe;
    };
    if (branches.size() == 1) return simple(branches[0]);
    std::string sql;
    for (const Branche& b : branches) {
        if (!sql.empty()) sql += " UNION ALL ";
        // The parentheses are required: without them ORDER BY and LIMIT could not belong to one
        // member of the UNION ALL.
        sql += "(" + simple(b) + ")";
    }
    return sql + " LIMIT 1";
}

// Each search starts after the text just inserted, so replacements are not replaced again. An
// empty `de` would match everywhere and never let the loop end.
void Remplacer(std::string& s, const std::string& de, const std::string& par) {
    for (size_t p = s.find(de); p != std::string::npos; p = s.find(de, p + par.size()))
        s.replace(p, de.size(), par);
}

// The numbers are positions in the variant: integer, double, text. The empty value at position 0
// takes the default and becomes Null.
ParametrePg Parametre(const Brut& b) {
    switch (b.index()) {
        case 1:
            return std::to_string(std::get<int64_t>(b));
        case 2: {
            char tampon[64];
            // A double needs up to 17 significant digits to be read back unchanged; with fewer, a
            // comparison for equality could miss the stored value.
            std::snprintf(tampon, sizeof tampon, "%.17g", std::get<double>(b));
            return std::string(tampon);
        }
        case 3:
            return std::get<std::string>(b);
        default:
            return std::nullopt;
    }
}

// A quote inside the text is doubled, so L'Isle gives 'L''Isle' and does not end the literal
// early.
std::string Litteral(const std::string& texte) {
    std::string r = "'";
    for (char c : texte) {
        if (c == '\'') r += '\'';
        r += c;
    }
    return r + "'";
}

}  // namespace

// Cursors are closed first, while the connection still works, because closing one may have to roll
// back its transaction. The list holds weak pointers, so cursors already destroyed are skipped.
void EtatPg::Fermer() {
    for (auto& faible : curseurs)
        if (auto c = faible.lock()) c->Close();
    curseurs.clear();
    if (connexion) connexion->Fermer();
    ouverte = false;
}

void EtatPg::RelireTables() { tables = LireTablesPg(*connexion); }

// Looks in the known tables, rereads the list once if the name is absent, and looks again. Returns
// null when the name is still unknown; the cost of an unknown name is one reread per call.
std::shared_ptr<const InfoTable> EtatPg::InfoDeTable(const std::string& nom) {
    for (int essai = 0; essai < 2; ++essai) {
        for (const auto& t : tables)
            if (NomsEgaux(t->def.Name, nom)) return t;
        // Another workstation may have made it since we last looked.
        if (essai == 0) RelireTables();
    }
    return nullptr;
}

PgRecordset::PgRecordset(std::shared_ptr<EtatPg> etat, std::shared_ptr<const InfoTable> table)
    : etat_(std::move(etat)), table_(std::move(table)) {
    identite_sql_ = IdentiteSql(*table_);
    par_ctid_ = table_->champ_rowid < 0;
    // The cursor opens on the primary index when that has a single field. A primary index on
    // several fields is replaced by identity order, since ChoisirIndex would refuse it and the
    // table could not be opened.
    int primaire = table_->IndexPrimaire();
    if (primaire >= 0 && table_->def.Indexes[static_cast<size_t>(primaire)].Fields.Count() != 1)
        primaire = -1;
    ChoisirIndex(primaire);
    MoveFirst();
}

PgRecordset::~PgRecordset() {
    EssayerEtape("fermeture d'un curseur abandonné", [this] { Close(); });
}

ConnexionPg& PgRecordset::LaConnexion() const { return *etat_->connexion; }

// A cursor is usable only while both it and its database are open.
void PgRecordset::VerifierOuvert() const {
    if (!ouvert_ || !etat_->ouverte) LeverErreur(kErrObjectClosed);
}

int PgRecordset::NumeroChamp(const std::string& nom) const {
    const int i = table_->NumeroChamp(nom);
    if (i < 0) LeverErreur(kErrItemNotFound, nom);
    return i;
}

// Can be called again without effect. The pending edit goes first, so that a row lock held by Edit
// is released.
void PgRecordset::Close() {
    if (!ouvert_) return;
    AbandonnerModification();
    ouvert_ = false;
    courant_ = false;
    position_ = false;
}

void PgRecordset::SetLockEdits(bool pessimistic) {
    VerifierOuvert();
    // Read by the next Edit; an edit already under way keeps the locking it began with.
    pessimiste_ = pessimistic;
}

// Sets the three members from which Preparer derives its order. The refusal comes before any of
// them changes, so the previous index stays in force. A negative index means identity order, with
// no key column.
void PgRecordset::ChoisirIndex(int index) {
    if (index >= 0 && table_->def.Indexes[static_cast<size_t>(index)].Fields.Count() != 1)
        LeverErreur(kErrNotSupported);  // seeks take one key
    index_ = index;
    colonne_ = -1;
    descendant_ = false;
    if (index < 0) return;
    const dao::Index& ix = table_->def.Indexes[static_cast<size_t>(index)];
    colonne_ = table_->NumeroChamp(ix.Fields[0].Name);
    descendant_ = (ix.Fields[0].Attributes & dbDescending) != 0;
}

void PgRecordset::SetIndex(const std::string& name) {
    VerifierOuvert();
    const int i = table_->NumeroIndex(name);
    if (i < 0) LeverErreur(kErrNoCurrentIndex, name);
    // An unknown name has been refused by now, so that mistake does not cost the caller a pending
    // edit.
    AbandonnerModification();
    ChoisirIndex(i);
    MoveFirst();
}

std::string PgRecordset::Index() const {
    VerifierOuvert();
    return index_ < 0 ? std::string() : table_->def.Indexes[static_cast<size_t>(index_)].Name;
}

// Turns the stored number back into what the query compares with: for ctid, 65538 is block 1,
// offset 2, written "(1,2)".
ParametrePg PgRecordset::Identite(int64_t id) const {
    if (!par_ctid_) return std::to_string(id);
    return "(" + std::to_string(id >> 16) + "," + std::to_string(id & 0xffff) + ")";
}

int64_t PgRecordset::LireIdentite(const ResultatPg& r, int ligne, int colonne) const {
    if (!par_ctid_) return r.Entier(ligne, colonne);
    // ctid reads "(block,offset)"; the offset fits in 16 bits.
    const std::string t = r.Texte(ligne, colonne);
    long long bloc = 0, place = 0;
    if (std::sscanf(t.c_str(), "(%lld,%lld)", &bloc, &place) != 2) LeverErreur(kErrBadBookmark);
    // The block goes above the 16 bits of the offset: "(1,2)" gives 65536 + 2 = 65538. Numeric
    // order is therefore the order of the ctids.
    return (static_cast<int64_t>(bloc) << 16) | (place & 0xffff);
}

// Writes the query for one kind of move on the current index, or returns it from the cache. Before
// and after are meant in index order, so a descending index swaps the comparison signs. The map
// keeps its elements in place, so the reference remains valid when other queries are added.
const PgRecordset::Requete& PgRecordset::Preparer(int genre) {
    auto trouve = requetes_.find({index_, genre});
    if (trouve != requetes_.end()) return trouve->second;
    const InfoTable& t = *table_;
    const std::string rid = identite_sql_;
    const std::string rp = par_ctid_ ? "$R::tid" : "$R";
    std::vector<Branche> b;
    std::string suffixe;
    if (genre == kParIdentite || genre == kParIdentiteVerrouille) {
        b = {{rid + " = " + rp, rid}};
        if (genre == kParIdentiteVerrouille) suffixe = " FOR UPDATE";
    } else if (colonne_ < 0) {
        // Without an index the order is the identity itself, so a move needs no key and no branch
        // for Nulls.
        if (genre == kPremier) b = {{"", rid}};
        if (genre == kSuivant) b = {{rid + " > " + rp, rid}};
        if (genre == kEgal) b = {{rid + " = " + rp, rid}};
    } else {
        const Field& f = t.def.Fields[static_cast<size_t>(colonne_)];
        const std::string c = IdentifiantPg(f.Name);
        const bool texte = f.Type == dbText;
        // Text is compared in lower case on both sides, in the same form as the index expression:
        // with another expression the server could not use the index.
        const std::string e = texte ? "lower(" + c + ")" : c;
        const std::string k = texte ? "lower($K::text)" : "$K";
        // The orders of the index (see pg_schema.cpp) and its exact reverse,
        // so that the server walks the index either way without sorting.
        const std::string avant =
            descendant_ ? e + " DESC NULLS LAST, " + rid : e + " ASC NULLS LAST, " + rid;
        const std::string arriere = descendant_ ? e + " ASC NULLS FIRST, " + rid + " DESC"
                                                : e + " DESC NULLS FIRST, " + rid + " DESC";
        const std::string apres_strict = descendant_ ? " < " : " > ";
        const std::string apres_large = descendant_ ? " <= " : " >= ";
        const std::string avant_strict = descendant_ ? " > " : " < ";
        const std::string avant_large = descendant_ ? " >= " : " <= ";
        // Entries without a key are ordered by identity; ordering them by the
        // whole index order says the same and lets the server read them from
        // the index in order instead of sorting them.
        const Branche nuls{e + " IS NULL", avant};
        switch (genre) {
            case kPremier:
                b = {{e + " IS NOT NULL", avant}, nuls};
                break;
            case kSuivant:
                // Three ranges in index order: the rest of the entries with the same key, then the
                // later keys, then those without a key. From (ann, 4) with (ann, 7) and (bob, 2)
                // present, the first gives 7; from 7 it is empty and the second gives bob.
                b = {{e + " = " + k + " AND " + rid + " > " + rp, rid},
                     {e + apres_strict + k, avant},
                     nuls};
                break;
            case kSuivantNul:
                b = {{e + " IS NULL AND " + rid + " > " + rp, avant}};
                break;
            case kEgal:
                b = {{e + " = " + k, rid}};
                break;
            case kGe:
                // Entries without a key come after every key, so they answer a forward seek past
                // the last one: with keys 10, 20 and Null, ">" 20 finds the Null entry.
                b = {{e + apres_large + k, avant}, nuls};
                break;
            case kGt:
                b = {{e + apres_strict + k, avant}, nuls};
                break;
            case kLe:
                // Read backwards, the first row is the last that qualifies: with two entries of
                // key 20, "<=" 20 finds the one with the higher identity. Nulls fail the
                // comparison and need no branch.
                b = {{e + avant_large + k, arriere}};
                break;
            case kLt:
                b = {{e + avant_strict + k, arriere}};
                break;
            case kPremierNul:
                b = {nuls};
                break;
            case kDernierNul:
                b = {{e + " IS NULL", arriere}};
                break;
            case kDernierNonNul:
                b = {{e + " IS NOT NULL", arriere}};
                break;
        }
    }
    Requete r;
    r.sql = Composer(t, b, suffixe);
    r.cle = r.sql.find("$K") != std::string::npos;
    r.identite = r.sql.find("$R") != std::string::npos;
    Remplacer(r.sql, "$K", "$1");
    // The identity is $2 after a key and $1 without one. The two flags tell Charger which
    // parameters to push, in the same order.
    Remplacer(r.sql, "$R", r.cle ? "$2" : "$1");
    return requetes_.emplace(std::make_pair(index_, genre), std::move(r)).first->second;
}

// Sets the cursor from a result of at most one row. Without a row there is neither a current
// record nor a position, and eof_ is set; the old contents of the buffers stay but are no longer
// to be read.
bool PgRecordset::lire(const ResultatPg& r) {
    if (r.Lignes() == 0) {
        courant_ = false;
        position_ = false;
        eof_ = true;
        return false;
    }
    const size_t n = table_->def.Fields.Count();
    ligne_.resize(n);
    identite_ = LireIdentite(r, 0, 0);
    for (size_t i = 0; i < n; ++i) {
        // Column 0 holds the identity, so the fields start at column 1.
        const int colonne = static_cast<int>(i) + 1;
        const int type = table_->def.Fields[i].Type;
        if (r.EstNul(0, colonne))
            ligne_[i] = std::monostate{};
        else if (type == dbText || type == dbDate)
            ligne_[i] = r.Texte(0, colonne);
        else
            ligne_[i] = r.Entier(0, colonne);
    }
    // The key is kept apart from the row because MoveNext starts from it even after the record has
    // been deleted.
    cle_position_ = colonne_ >= 0 ? ligne_[static_cast<size_t>(colonne_)] : Brut{};
    position_ = true;
    courant_ = true;
    eof_ = false;
    return true;
}

bool PgRecordset::Charger(const Requete& r, const Brut& cle, int64_t identite) {
    std::vector<ParametrePg> p;
    if (r.cle) p.push_back(Parametre(cle));
    if (r.identite) p.push_back(Identite(identite));
    return lire(LaConnexion().Executer(r.sql, p));
}

// Ends whatever edit is pending, without changing the position. The flag falls before the
// rollback, so a later call does not roll back twice. With no edit pending it does nothing that
// shows.
void PgRecordset::AbandonnerModification() {
    if (transaction_) {
        transaction_ = false;
        LaConnexion().Annuler();
    }
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
    instantane_.clear();
}

void PgRecordset::MoveFirst() {
    VerifierOuvert();
    AbandonnerModification();
    Charger(Preparer(kPremier), {}, 0);
}

void PgRecordset::MoveNext() {
    VerifierOuvert();
    AbandonnerModification();
    // The test is on the position, not on the current record: after Delete there is no current
    // record, yet the cursor can still advance from the place it held.
    if (!position_) LeverErreur(kErrNoCurrentRecord);
    const bool nul = colonne_ >= 0 && std::holds_alternative<std::monostate>(cle_position_);
    const Brut cle = cle_position_;
    const int64_t id = identite_;
    Charger(Preparer(nul ? kSuivantNul : kSuivant), cle, id);
}

// Converts a seek key to the stored form of the indexed field. A failed conversion is reported as
// a type mismatch; other errors pass unchanged. Needs an index, which Seek has checked.
Brut PgRecordset::Cle(const Valeur& v) const {
    const Field& f = table_->def.Fields[static_cast<size_t>(colonne_)];
    try {
        return VersBrut(f, v, false);
    } catch (const ErreurVesko& e) {
        if (e.Numero() == kErrConversion) LeverErreur(kErrTypeMismatch);
        throw;
    }
}

void PgRecordset::Seek(const std::string& comparison, const Valeur& key) {
    VerifierOuvert();
    if (colonne_ < 0) LeverErreur(kErrNoIndexSet);
    // The signs mean before and after in index order. On a descending index with keys 30, 20, 10,
    // ">" 20 therefore finds 10.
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
    // The comparison and the key are checked before the pending edit is dropped, so a call refused
    // for either leaves the edit intact.
    const Brut k = Cle(key);
    AbandonnerModification();
    bool trouve = false;
    if (std::holds_alternative<std::monostate>(k)) {
        // Entries without a key are equal among themselves and come after
        // every other entry.
        switch (genre) {
            case kEgal:
            case kGe:
                trouve = Charger(Preparer(kPremierNul), {}, 0);
                break;
            case kLe:
                // The last entry without a key if there is one, otherwise the last one with a key,
                // which comes before all Nulls. The second query runs only when the first finds
                // nothing.
                trouve = Charger(Preparer(kDernierNul), {}, 0) ||
                         Charger(Preparer(kDernierNonNul), {}, 0);
                break;
            case kLt:
                trouve = Charger(Preparer(kDernierNonNul), {}, 0);
                break;
            // Nothing comes after the Nulls, so ">" Null finds no record and sends no query.
            default:
                break;
        }
    } else {
        trouve = Charger(Preparer(genre), k, 0);
    }
    nomatch_ = !trouve;
    // Needed for the case above, where no query ran and lire did not clear the position.
    if (!trouve) {
        courant_ = false;
        position_ = false;
        eof_ = true;
    }
}

void PgRecordset::Edit() {
    VerifierOuvert();
    AbandonnerModification();
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    if (pessimiste_) {
        // The transaction keeps the row lock from here until Update, CancelUpdate, a move or
        // Close. The row is read again under the lock, so the edit starts from its present
        // contents and not from those of the last move.
        LaConnexion().Commencer();
        transaction_ = true;
        const int64_t garde = identite_;
        bool present = false;
        try {
            present = Charger(Preparer(kParIdentiteVerrouille), {}, garde);
        } catch (...) {
            // Rolls back at once, so that neither a failed transaction nor a lock stays on the
            // connection; then the place is restored, so that the caller can retry or move on.
            AbandonnerModification();
            position_ = true;
            identite_ = garde;
            throw;
        }
        if (!present) {
            AbandonnerModification();
            // The position stays where the record was, as after Delete.
            position_ = true;
            identite_ = garde;
            LeverErreur(kErrRecordDeleted);
        }
    }
    // The snapshot is what the guard in MettreAJourModifie compares with, the buffer what SetField
    // changes. Without LockEdits both come from the last read, and a change made since by someone
    // else shows up at Update.
    instantane_ = ligne_;
    tampon_ = ligne_;
    modifies_ = 0;
    mode_ = dbEditInProgress;
}

void PgRecordset::AddNew() {
    VerifierOuvert();
    AbandonnerModification();
    // The buffer starts empty, but only fields set later enter the INSERT; the server gives the
    // others their defaults. The position is left alone.
    tampon_.assign(table_->def.Fields.Count(), Brut{});
    modifies_ = 0;
    mode_ = dbEditAdd;
}

void PgRecordset::CancelUpdate() {
    VerifierOuvert();
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    AbandonnerModification();
}

void PgRecordset::SetField(const std::string& name, const Valeur& value) {
    VerifierOuvert();
    const int i = NumeroChamp(name);
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    // The auto-increment field identifies the record, so it can be given in AddNew but not changed
    // in Edit.
    if (i == table_->champ_rowid && mode_ == dbEditInProgress)
        LeverErreur(kErrFieldNotUpdatable, table_->def.Fields[static_cast<size_t>(i)].Name);
    // The conversion comes before the bit is set, so a refused value leaves both the buffer and
    // the mask as they were.
    tampon_[static_cast<size_t>(i)] =
        VersBrut(table_->def.Fields[static_cast<size_t>(i)], value, true);
    modifies_ |= uint64_t{1} << i;
}

Valeur PgRecordset::GetField(const std::string& name) const {
    VerifierOuvert();
    const int i = NumeroChamp(name);
    const Field& f = table_->def.Fields[static_cast<size_t>(i)];
    // During an edit the buffer is read, so values set but not yet written are seen, even after
    // AddNew without a current record.
    if (mode_ != dbEditNone) return DepuisBrut(f, tampon_[static_cast<size_t>(i)]);
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    return DepuisBrut(f, ligne_[static_cast<size_t>(i)]);
}

int PgRecordset::FieldType(const std::string& name) const {
    VerifierOuvert();
    return table_->def.Fields[static_cast<size_t>(NumeroChamp(name))].Type;
}

void PgRecordset::Update() {
    VerifierOuvert();
    if (mode_ == dbEditNone) LeverErreur(kErrUpdateWithoutEdit);
    if (mode_ == dbEditAdd)
        Ajouter();
    else
        MettreAJourModifie();
}

// Inserts the fields set since AddNew. If the statement raises, the mode, mask and buffer remain,
// so the caller can correct a field and call Update again.
void PgRecordset::Ajouter() {
    const size_t n = table_->def.Fields.Count();
    const bool numero_donne =
        table_->champ_rowid >= 0 && (modifies_ & (uint64_t{1} << table_->champ_rowid)) != 0;
    std::string& sql = ajouts_[modifies_];
    if (sql.empty()) {
        std::string colonnes, valeurs;
        int p = 0;
        for (size_t i = 0; i < n; ++i) {
            if (!(modifies_ & (uint64_t{1} << i))) continue;
            if (p) {
                colonnes += ", ";
                valeurs += ", ";
            }
            colonnes += IdentifiantPg(table_->def.Fields[i].Name);
            // Numbers run over the fields that are set, not over all fields: a mask of 5 (fields 0
            // and 2) lists two columns with $1 and $2. The parameters are pushed below in the same
            // ascending order.
            valeurs += "$" + std::to_string(++p);
        }
        sql = "INSERT INTO " + table_->nom_sql +
              (p ? " (" + colonnes + ") VALUES (" + valeurs + ")" : " DEFAULT VALUES") +
              " RETURNING " + identite_sql_;
        if (numero_donne) {
            // A number given by the caller moves the counter past it, so that
            // the numbers the engine gives later never collide with it.
            const std::string sequence =
                "pg_get_serial_sequence(" + Litteral(table_->nom_sql) + ", " +
                Litteral(table_->def.Fields[static_cast<size_t>(table_->champ_rowid)].Name) + ")";
            // If the counter stands at 8 and the caller gives 50, nextval returns 9, setval stores
            // 50 and the next number is 51. If the caller gives 4, 9 is stored: one number is
            // skipped but the counter does not go back.
            sql = "WITH i AS (" + sql + ") SELECT " + identite_sql_ + ", setval(" + sequence +
                  ", GREATEST(nextval(" + sequence + "), " + identite_sql_ + ")) FROM i";
        }
    }
    std::vector<ParametrePg> p;
    for (size_t i = 0; i < n; ++i)
        if (modifies_ & (uint64_t{1} << i)) p.push_back(Parametre(tampon_[i]));
    const ResultatPg r = LaConnexion().Executer(sql, p);
    // The cursor does not move to the new record; LastModified gives its bookmark.
    dernier_modifie_ = LireIdentite(r, 0, 0);
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
}

// Writes the modified fields if the row still matches the snapshot, then commits if Edit took a
// lock. When the guard fails it raises before the edit state is cleared, so the edit and any
// transaction stay open until the caller ends them.
void PgRecordset::MettreAJourModifie() {
    const size_t n = table_->def.Fields.Count();
    // With no field set there is nothing to write and the guard is not run; the steps below still
    // end the edit and release the lock.
    if (modifies_ != 0) {
        int m = 0;
        for (size_t i = 0; i < n; ++i)
            if (modifies_ & (uint64_t{1} << i)) ++m;
        std::string& sql = modifications_[modifies_];
        if (sql.empty()) {
            // The identity follows the m new values, and the snapshot follows the identity. With
            // two fields modified out of three: $1 and $2 are new values, $3 the identity, $4 to
            // $6 the snapshot.
            const std::string rp = "$" + std::to_string(m + 1) + (par_ctid_ ? "::tid" : "");
            std::string maj = "UPDATE " + table_->nom_sql + " SET ";
            int p = 0;
            for (size_t i = 0; i < n; ++i) {
                if (!(modifies_ & (uint64_t{1} << i))) continue;
                if (p) maj += ", ";
                maj += IdentifiantPg(table_->def.Fields[i].Name) + " = $" + std::to_string(++p);
            }
            maj += " WHERE " + identite_sql_ + " = " + rp;
            // The guard: every field still holds what Edit saw.
            for (size_t i = 0; i < n; ++i)
                maj += " AND " + IdentifiantPg(table_->def.Fields[i].Name) +
                       " IS NOT DISTINCT FROM $" + std::to_string(m + 2 + static_cast<int>(i));
            // Whether the row is still there comes back in the same round trip.
            sql = "WITH m AS (" + maj + " RETURNING " + identite_sql_ + ") SELECT (SELECT " +
                  identite_sql_ + " FROM m), EXISTS (SELECT 1 FROM " + table_->nom_sql + " WHERE " +
                  identite_sql_ + " = " + rp + ")";
        }
        std::vector<ParametrePg> p;
        for (size_t i = 0; i < n; ++i)
            if (modifies_ & (uint64_t{1} << i)) p.push_back(Parametre(tampon_[i]));
        p.push_back(Identite(identite_));
        for (size_t i = 0; i < n; ++i) p.push_back(Parametre(instantane_[i]));
        const ResultatPg r = LaConnexion().Executer(sql, p);
        // A Null in column 0 says that no row was updated. Column 1 then separates a row that is
        // present but different from a missing one.
        if (r.EstNul(0, 0)) LeverErreur(r.Texte(0, 1) == "t" ? kErrDataChanged : kErrRecordDeleted);
        identite_ = LireIdentite(r, 0, 0);  // an update moves a row known by its place
    }
    if (transaction_) {
        transaction_ = false;
        // The commit comes after the guarded write and ends the row lock.
        LaConnexion().Valider();
    }
    // The written values become the current row without another read, and the key follows them:
    // the next MoveNext goes on from the new place in the index, not from the old one.
    ligne_ = tampon_;
    if (colonne_ >= 0) cle_position_ = ligne_[static_cast<size_t>(colonne_)];
    dernier_modifie_ = identite_;
    mode_ = dbEditNone;
    modifies_ = 0;
    tampon_.clear();
    instantane_.clear();
}

void PgRecordset::Delete() {
    VerifierOuvert();
    AbandonnerModification();
    if (!courant_) LeverErreur(kErrNoCurrentRecord);
    const ResultatPg r =
        LaConnexion().Executer("DELETE FROM " + table_->nom_sql + " WHERE " + identite_sql_ +
                                   " = $1" + (par_ctid_ ? "::tid" : ""),
                               {Identite(identite_)});
    // The key and the identity stay, so MoveNext reaches the following record. This precedes the
    // test because the record is gone in both cases, whoever deleted it.
    courant_ = false;
    if (r.LignesTouchees() == 0) LeverErreur(kErrRecordDeleted);
}

Bookmark PgRecordset::LastModified() const {
    VerifierOuvert();
    // Empty until this cursor has completed an Update; inserted and modified records both count.
    if (!dernier_modifie_) LeverErreur(kErrNoCurrentRecord);
    return Bookmark{*dernier_modifie_};
}

void PgRecordset::SetBookmark(const Bookmark& b) {
    VerifierOuvert();
    AbandonnerModification();
    // The bookmark is the identity number itself, so a table without an auto-increment field gives
    // the packed ctid. When no row answers, lire has already cleared the position before the error
    // is raised.
    if (!Charger(Preparer(kParIdentite), {}, b.rowid)) LeverErreur(kErrRecordDeleted);
}

}  // namespace vesko::dao
