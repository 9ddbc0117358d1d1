// The schema of a new FAX.MDB, compared field by field and index by index
// with the expected tables written out here, and what the file itself holds.
#include <sqlite3.h>

#include <stdexcept>
#include <vector>

#include "commun/base_temp.h"
#include "commun/valeur_sqlite.h"
#include "database/fabrique.h"
#include "database/moteur_erreurs.h"

namespace vesko::test {
namespace {

using namespace vesko::dao;

struct ChampAttendu {
    const char* nom;
    int type;
    int taille;
};
struct IndexAttendu {
    const char* nom;
    const char* champ;
    bool descendant;
    bool primaire_unique;
};
struct TableAttendue {
    const char* nom;
    std::vector<ChampAttendu> champs;
    std::vector<IndexAttendu> index;
};

const std::vector<ChampAttendu> kJournal = {
    {"IdFax", 4, 4},        {"NumFax", 10, 30}, {"DateHeureCreat", 8, 8}, {"DateHeureEnv", 8, 8},
    {"Concepteur", 10, 30}, {"Debit", 3, 2},    {"Resultat", 10, 50},     {"Page", 3, 2},
    {"Tentative", 3, 2},    {"Duree", 3, 2},    {"IdTiers", 10, 8},       {"NomTiers", 10, 30},
    {"TitreFax", 10, 50}};
const std::vector<IndexAttendu> kIndexJournal = {{"DateHeureCreat", "DateHeureCreat", false, false},
                                                 {"DateHeureEnv", "DateHeureEnv", true, false},
                                                 {"IdFax", "IdFax", false, true}};

const std::vector<TableAttendue> kSchema = {
    {"Annuaire",
     {{"Code", 10, 8}, {"Nom", 10, 30}, {"NumFax", 10, 30}},
     {{"Code", "Code", false, true}}},
    {"Archive", kJournal, kIndexJournal},
    {"Erreur",
     {{"IdFax", 4, 4},
      {"NumFax", 10, 30},
      {"DateHeureCreat", 8, 8},
      {"DateHeureEnv", 8, 8},
      {"Concepteur", 10, 30},
      {"FichierPCX", 10, 50},
      {"EnCours", 10, 1},
      {"IdTiers", 10, 8},
      {"NomTiers", 10, 30},
      {"TitreFax", 10, 50},
      {"Resultat", 10, 50},
      {"Tentative", 3, 2}},
     {{"Date", "DateHeureEnv", true, false}, {"IdFax", "IdFax", false, true}}},
    {"Journal", kJournal, kIndexJournal},
    {"ListeFax",
     {{"IdFax", 4, 4},
      {"NumFax", 10, 30},
      {"DateHeureCreat", 8, 8},
      {"DateHeureEnv", 8, 8},
      {"Concepteur", 10, 30},
      {"FichierPCX", 10, 50},
      {"EnCours", 10, 1},
      {"IdTiers", 10, 8},
      {"NomTiers", 10, 30},
      {"TitreFax", 10, 50},
      {"Mailing", 1, 1}},
     {{"Date", "DateHeureEnv", true, false}, {"IdFax", "IdFax", false, true}}},
    {"ResultatMailing",
     {{"IdTiers", 10, 8},
      {"Utilisateur", 10, 20},
      {"NomTiers", 10, 30},
      {"TitreFax", 10, 50},
      {"Resultat", 10, 50}},
     {{"Utilisateur", "Utilisateur", false, false}}},
};

class Schema : public BaseTempMoteurs {};
VESKO_SUR_LES_DEUX_MOTEURS(Schema);
class SchemaSqlite : public BaseTemp {};

TEST_P(Schema, TableDefsMatchTheExpectedSchemaExactly) {
    for (auto* db : {base_.get(), &autre()}) {  // as written, and as another user reads it
        const std::vector<TableDef> defs = db->TableDefs();
        ASSERT_EQ(defs.size(), kSchema.size());
        size_t champs = 0, index = 0;
        for (size_t t = 0; t < kSchema.size(); ++t) {
            const TableAttendue& attendue = kSchema[t];
            const TableDef& def = defs[t];
            SCOPED_TRACE(attendue.nom);
            EXPECT_EQ(def.Name, attendue.nom);
            ASSERT_EQ(def.Fields.Count(), attendue.champs.size());
            for (size_t i = 0; i < attendue.champs.size(); ++i) {
                const ChampAttendu& c = attendue.champs[i];
                const Field& f = def.Fields[i];
                SCOPED_TRACE(c.nom);
                EXPECT_EQ(f.Name, c.nom);
                EXPECT_EQ(f.Type, c.type);
                EXPECT_EQ(f.Size, c.taille);
                EXPECT_EQ(f.AllowZeroLength, c.type == dbText);
                EXPECT_EQ(f.Attributes, std::string(c.nom) == "IdFax" ? 17 : 0);
            }
            ASSERT_EQ(def.Indexes.Count(), attendue.index.size());
            for (size_t i = 0; i < attendue.index.size(); ++i) {
                const IndexAttendu& a = attendue.index[i];
                const Index& ix = def.Indexes[i];
                SCOPED_TRACE(a.nom);
                EXPECT_EQ(ix.Name, a.nom);
                EXPECT_EQ(ix.Primary, a.primaire_unique);
                EXPECT_EQ(ix.Unique, a.primaire_unique);
                ASSERT_EQ(ix.Fields.Count(), 1u);
                EXPECT_EQ(ix.Fields[0].Name, a.champ);
                EXPECT_EQ(ix.Fields[0].Attributes, a.descendant ? dbDescending : 0);
            }
            champs += def.Fields.Count();
            index += def.Indexes.Count();
        }
        EXPECT_EQ(champs, 57u);
        EXPECT_EQ(index, 12u);
    }
}

TEST_P(Schema, CollectionsFindNamesWithoutRegardToCase) {
    const std::vector<TableDef> defs = base_->TableDefs();
    const TableDef& liste = defs[4];
    EXPECT_EQ(liste.Fields["encours"].Name, "EnCours");
    EXPECT_EQ(liste.Indexes["DATE"].Name, "Date");
    EXPECT_EQ(NumeroErreur([&] { (void)liste.Fields["En Cours"]; }), kErrItemNotFound);
}

// What writes a field takes its size from the schema: every field's size,
// whatever the case of the names; a name the schema lacks is refused.
TEST(SchemaTailles, EachFieldsSizeComesFromTheSchema) {
    for (const TableAttendue& t : kSchema)
        for (const ChampAttendu& c : t.champs)
            EXPECT_EQ(TailleChamp(t.nom, c.nom), static_cast<size_t>(c.taille))
                << t.nom << "." << c.nom;
    EXPECT_EQ(TailleChamp("journal", "NUMFAX"), 30u);
    EXPECT_THROW(TailleChamp("Journal", "FichierPCX"), std::logic_error);
    EXPECT_THROW(TailleChamp("Inconnue", "NumFax"), std::logic_error);
}

TEST_F(SchemaSqlite, TheFileHoldsExactlyTheFieldsInWalMode) {
    base_->Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(chemin_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    auto texte = [&](const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr), SQLITE_OK);
        std::string r;
        while (sqlite3_step(s) == SQLITE_ROW) {
            if (!r.empty()) r += ",";
            r += reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
        }
        sqlite3_finalize(s);
        return r;
    };
    EXPECT_EQ(texte("PRAGMA journal_mode"), "wal");
    for (const TableAttendue& t : kSchema) {
        std::string attendu;
        for (const ChampAttendu& c : t.champs)
            attendu += (attendu.empty() ? "" : ",") + std::string(c.nom);
        EXPECT_EQ(texte("SELECT name FROM pragma_table_info('" + std::string(t.nom) + "')"),
                  attendu);
    }
    // The client's own SQL sees dates as local-time text and Booleans as 0/1.
    sqlite3_close(db);
    base_ = dao::DBEngine::Instance().Workspaces(0).OpenDatabase(chemin_);
    AjouterJob(*base_, "07/03/2024 08:09:10");
    auto rs = base_->OpenRecordset("ListeFax");
    rs->Edit();
    rs->SetField("Mailing", Valeur(true));
    rs->Update();
    base_->Close();
    ASSERT_EQ(sqlite3_open_v2(chemin_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(texte("SELECT DateHeureEnv || '|' || Mailing || '|' || IdFax FROM ListeFax"),
              "2024-03-07 08:09:10|1|1");
    EXPECT_EQ(texte("SELECT valeur FROM vesko_info WHERE cle = 'locale'"),
              ";LANGID=0x0409;CP=1252;COUNTRY=0");
    sqlite3_close(db);
}

TEST_P(Schema, IdFaxIsNumberedFromOneAndNeverReused) {
    EXPECT_EQ(AjouterJob(*base_, ""), 1);
    EXPECT_EQ(AjouterJob(*base_, ""), 2);
    auto rs = base_->OpenRecordset("ListeFax");
    rs->Seek("=", Valeur(int32_t{2}));
    rs->Delete();
    EXPECT_EQ(AjouterJob(*base_, ""), 3);
    auto erreur = base_->OpenRecordset("Erreur");
    erreur->AddNew();
    erreur->Update();
    EXPECT_EQ(erreur->LastModified(), Bookmark{1});
}

TEST_P(Schema, AnIdFaxGivenByTheCallerMovesTheNumberingPastIt) {
    auto rs = base_->OpenRecordset("ListeFax");
    rs->AddNew();
    rs->SetField("IdFax", Valeur(int32_t{100}));
    rs->Update();
    EXPECT_EQ(rs->LastModified(), Bookmark{100});
    EXPECT_GT(AjouterJob(*base_, ""), 100);
}

TEST_P(Schema, NonUniqueIndexesAcceptDuplicatesAndEmptyTextStaysEmpty) {
    AjouterJob(*base_, "07/03/2024 08:09:10");
    AjouterJob(*base_, "07/03/2024 08:09:10");
    auto rm = base_->OpenRecordset("ResultatMailing");
    for (int i = 0; i < 3; ++i) {
        rm->AddNew();
        rm->SetField("Utilisateur", Valeur("MARC"));
        rm->SetField("Resultat", Valeur(""));
        rm->Update();
    }
    // No primary key: no current index until one is chosen.
    EXPECT_EQ(rm->Index(), "");
    EXPECT_EQ(NumeroErreur([&] { rm->Seek("=", Valeur("marc")); }), kErrNoIndexSet);
    rm->SetIndex("Utilisateur");
    rm->Seek("=", Valeur("marc"));
    int n = 0;
    for (; !rm->Eof(); rm->MoveNext(), ++n) {
        EXPECT_EQ(rm->GetField("Resultat"), Valeur(""));
        EXPECT_TRUE(rm->GetField("IdTiers").EstNul());
    }
    EXPECT_EQ(n, 3);
}

TEST_P(Schema, AppendTableDefRefusesBadDefinitions) {
    auto table = [](const char* nom, std::vector<Field> champs,
                    std::vector<std::string> index = {}) {
        TableDef def;
        def.Name = nom;
        for (auto& f : champs) def.Fields.Append(f);
        for (auto& i : index) {
            Index ix = def.CreateIndex(i);
            ix.Fields.Append(ix.CreateField(i));
            def.Indexes.Append(ix);
        }
        return def;
    };
    struct Cas {
        const char* nom;
        TableDef def;
        int numero;
    };
    const Cas cas[] = {
        {"existe déjà (casse ignorée)", table("LISTEFAX", {{"A", dbText, 5}}), kErrTableExists},
        {"sans champ", table("T1", {}), kErrNoFieldDefined},
        {"champ deux fois", table("T2", {{"A", dbText, 5}, {"a", dbLong, 4}}), kErrFieldTwice},
        {"type inconnu", table("T3", {{"A", 7, 8}}), kErrBadFieldType},
        {"index sur un champ absent", table("T4", {{"A", dbText, 5}}, {"B"}), kErrItemNotFound},
    };
    for (const Cas& k : cas) {
        SCOPED_TRACE(k.nom);
        EXPECT_EQ(NumeroErreur([&] { base_->AppendTableDef(k.def); }), k.numero);
    }
    EXPECT_EQ(base_->TableDefs().size(), 6u);  // nothing half made
}

// The look-up of a text in a field without a schema index (the jobs naming
// a picture): exact, whatever the case of other rows, through an index the
// engine makes once for itself, which the table definitions never show.
TEST_P(Schema, ContientTexteFindsTheExactTextThroughAnIndexOfItsOwnOutsideTheDefinitions) {
    auto ajouter = [&](const char* image) {
        auto rs = base_->OpenRecordset("ListeFax");
        rs->AddNew();
        rs->SetField("NumFax", Valeur("0145"));
        rs->SetField("FichierPCX", Valeur(image));
        rs->Update();
    };
    ajouter("lettres/doc.pcx");
    ajouter("DOC2.PCX");
    const std::string nom_index = "vesko_ix_ListeFax_recherche_FichierPCX";
    auto index_present = [&] {
        return sur_postgres() ? serveur_->Executer(nom_base_,
                                                   "SELECT count(*) FROM pg_indexes WHERE "
                                                   "indexname = '" +
                                                       nom_index + "'")
                              : ValeurSqlite(chemin_,
                                             "SELECT count(*) FROM sqlite_master WHERE "
                                             "type = 'index' AND name = '" +
                                                 nom_index + "'");
    };
    EXPECT_EQ(index_present(), "0");
    const struct {
        const char* texte;
        bool present;
    } cas[] = {
        {"lettres/doc.pcx", true}, {"DOC2.PCX", true}, {"doc2.pcx", false},
        {"lettres/doc", false},    {"doc.pcx", false}, {"", false},
    };
    for (auto* db : {base_.get(), &autre()}) {  // the maker of the index, and another user
        for (const auto& c : cas) {
            SCOPED_TRACE(c.texte);
            EXPECT_EQ(db->ContientTexte("listefax", "fichierpcx", c.texte), c.present);
        }
    }
    EXPECT_EQ(index_present(), "1");
    ajouter("nouveau.pcx");  // rows added since are found through it
    EXPECT_TRUE(autre().ContientTexte("ListeFax", "FichierPCX", "nouveau.pcx"));
    EXPECT_EQ(base_->TableDefs()[4].Indexes.Count(), 2u) << "the schema's indexes only";
    EXPECT_EQ(NumeroErreur([&] { base_->ContientTexte("Absente", "FichierPCX", "x"); }),
              kErrTableNotFound);
    EXPECT_EQ(NumeroErreur([&] { base_->ContientTexte("ListeFax", "Image", "x"); }),
              kErrItemNotFound);
}

TEST_P(Schema, AppendFieldGivesAnOldTableANewFieldWithItsRowsKept) {
    // A table as an earlier version made it, with a row in it.
    TableDef def;
    def.Name = "Ancienne";
    def.Fields.Append(def.CreateField("IdFax", dbLong, 4));
    base_->AppendTableDef(def);
    auto rs = base_->OpenRecordset("Ancienne");
    rs->AddNew();
    rs->SetField("IdFax", Valeur(int32_t{7}));
    rs->Update();
    rs->Close();

    Field f{"Chemin", dbText, 255, true, 0};
    base_->AppendField("Ancienne", f);

    for (auto* db : {base_.get(), &autre()}) {  // as written, and as another user reads it
        db->RefreshTableDefs();
        TableDef lue;
        for (const auto& d : db->TableDefs())
            if (d.Name == "Ancienne") lue = d;
        ASSERT_EQ(lue.Fields.Count(), 2u);
        EXPECT_EQ(lue.Fields[1].Name, "Chemin");
        EXPECT_EQ(lue.Fields[1].Type, dbText);
        EXPECT_EQ(lue.Fields[1].Size, 255);
        EXPECT_TRUE(lue.Fields[1].AllowZeroLength);
        auto c = db->OpenRecordset("Ancienne");
        c->MoveFirst();
        ASSERT_FALSE(c->Eof());
        EXPECT_EQ(c->GetField("IdFax"), Valeur(int32_t{7}));
        if (db == base_.get()) {
            EXPECT_TRUE(c->GetField("Chemin").EstNul());
            c->Edit();
            c->SetField("Chemin", Valeur(std::string("/home/app/APPLI.INI")));
            c->Update();
        } else {
            EXPECT_EQ(c->GetField("Chemin"), Valeur(std::string("/home/app/APPLI.INI")));
        }
        c->Close();
    }

    // Made meanwhile by another user, or asked of a table that is not there.
    EXPECT_EQ(NumeroErreur([&] { autre().AppendField("ancienne", f); }), kErrFieldTwice);
    EXPECT_EQ(NumeroErreur([&] { base_->AppendField("Absente", f); }), kErrTableNotFound);
    EXPECT_EQ(NumeroErreur([&] {
                  base_->AppendField("Ancienne", Field{"X", 7, 8});
              }),
              kErrBadFieldType);
    EXPECT_EQ(base_->TableDefs().size(), 7u);
}

// An index added to a table made without it is walked at once by a cursor
// of this user and of another, over the rows written before and after.
TEST_P(Schema, AppendIndexGivesAnOldTableAnIndexTheCursorsSeekOn) {
    TableDef def;
    def.Name = "Ancienne";
    def.Fields.Append(def.CreateField("IdFax", dbLong, 4));
    def.Fields.Append(def.CreateField("Ligne", dbText, 20));
    base_->AppendTableDef(def);
    auto ecrire = [&](int32_t id, const char* ligne) {
        auto rs = base_->OpenRecordset("Ancienne");
        rs->AddNew();
        rs->SetField("IdFax", Valeur(id));
        rs->SetField("Ligne", Valeur(std::string(ligne)));
        rs->Update();
        rs->Close();
    };
    ecrire(1, "12");
    ecrire(2, "7");

    Index ix = def.CreateIndex("Ligne");
    ix.Fields.Append(ix.CreateField("Ligne"));
    base_->AppendIndex("ancienne", ix);
    ecrire(3, "12");

    for (auto* db : {base_.get(), &autre()}) {
        db->RefreshTableDefs();
        auto rs = db->OpenRecordset("Ancienne");
        rs->SetIndex("Ligne");
        std::vector<int32_t> ids;
        rs->Seek("=", Valeur(std::string("12")));
        for (bool fin = rs->NoMatch(); !fin; rs->MoveNext(), fin = rs->Eof()) {
            if (rs->GetField("Ligne").EnTexte() != "12") break;
            ids.push_back(rs->GetField("IdFax").EnLong());
        }
        EXPECT_EQ(ids, (std::vector<int32_t>{1, 3}));
        rs->Close();
        TableDef lue;
        for (const auto& d : db->TableDefs())
            if (d.Name == "Ancienne") lue = d;
        ASSERT_EQ(lue.Indexes.Count(), 1u);
        EXPECT_EQ(lue.Indexes[0].Name, "Ligne");
        EXPECT_FALSE(lue.Indexes[0].Unique);
    }

    // Made meanwhile by another user, on a table or a field that is not there.
    EXPECT_EQ(NumeroErreur([&] { autre().AppendIndex("Ancienne", ix); }), kErrIndexExists);
    EXPECT_EQ(NumeroErreur([&] { base_->AppendIndex("Absente", ix); }), kErrTableNotFound);
    Index sans_champ = def.CreateIndex("Autre");
    sans_champ.Fields.Append(sans_champ.CreateField("Chemin"));
    EXPECT_EQ(NumeroErreur([&] { base_->AppendIndex("Ancienne", sans_champ); }), kErrItemNotFound);
}

}  // namespace
}  // namespace vesko::test

namespace vesko::test {
namespace {

using namespace vesko::dao;

class SchemaAutre : public BaseTemp {};

TEST_F(SchemaAutre, TablesMadeElsewhereAreFoundAndDescribed) {
    // A table another user appends after we opened the file.
    TableDef def;
    def.Name = "Notes";
    def.Fields.Append(def.CreateField("Texte", dbText, 20));
    autre().AppendTableDef(def);
    auto rs = base_->OpenRecordset("NOTES");
    rs->AddNew();
    rs->SetField("texte", Valeur("bonjour"));
    rs->Update();

    // A table the client made with its own SQL, without our description.
    base_->Close();
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(chemin_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE Tarifs (Pays TEXT, Prix INTEGER);"
                           "INSERT INTO Tarifs VALUES ('FR', 12)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    base_ = DBEngine::Instance().Workspaces(0).OpenDatabase(chemin_);
    const std::vector<TableDef> defs = base_->TableDefs();
    ASSERT_EQ(defs.size(), 8u);
    EXPECT_EQ(defs[6].Name, "Notes");
    EXPECT_EQ(defs[6].Fields[0].Size, 20);
    EXPECT_EQ(defs[7].Name, "Tarifs");
    EXPECT_EQ(defs[7].Fields["prix"].Type, dbLong);
    auto tarifs = base_->OpenRecordset("Tarifs");
    EXPECT_EQ(tarifs->GetField("Pays"), Valeur("FR"));
    EXPECT_EQ(tarifs->GetField("Prix"), Valeur(int32_t{12}));
}

}  // namespace
}  // namespace vesko::test
