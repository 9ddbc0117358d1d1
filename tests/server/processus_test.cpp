// The vesko executable itself: start modes, self-registration, and serving
// through bus activation on a private bus (the bus starts the server from the
// file --regserver wrote, with the environment the test gives the daemon).
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <set>
#include <string>
#include <vector>

#include "commun/bus_prive.h"

namespace vesko {
namespace {

using test::Appeler;
using test::BusPrive;
using test::Executer;
using test::RepertoireTemporaire;
using test::ResultatAppel;
using test::VeskoExecutable;

constexpr const char* kNom = "Vesko.Fonction";

std::string ExecutableReel() {
    gchar* r = g_canonicalize_filename(VeskoExecutable().c_str(), nullptr);
    char* reel = realpath(r, nullptr);
    g_free(r);
    std::string s = reel != nullptr ? reel : VeskoExecutable();
    free(reel);
    return s;
}

std::set<std::string> Tables(const std::string& base) {
    std::set<std::string> noms;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(base.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st,
                           nullptr);
        while (st != nullptr && sqlite3_step(st) == SQLITE_ROW) {
            noms.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return noms;
}

TEST(Processus, StartedDirectlyOrWithAnythingElseEndsAtOnceSilently) {
    const std::vector<std::vector<std::string>> cas = {
        {}, {"--inconnue"}, {"-automation"}, {"--automation", "en-trop"}, {"/Automation"}};
    for (const auto& args : cas) {
        std::vector<std::string> argv = {VeskoExecutable()};
        argv.insert(argv.end(), args.begin(), args.end());
        test::Execution r = Executer(argv, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nulle/part"}});
        std::string vu = args.empty() ? "(none)" : args[0];
        EXPECT_EQ(r.statut, 0) << vu;
        EXPECT_EQ(r.sortie, "") << vu;
        EXPECT_EQ(r.erreurs, "") << vu;
    }
}

TEST(Processus, HelpAndVersion) {
    test::Execution aide = Executer({VeskoExecutable(), "--help"});
    EXPECT_EQ(aide.statut, 0);
    EXPECT_NE(aide.sortie.find("--regserver"), std::string::npos);
    EXPECT_NE(aide.sortie.find("Codes de sortie"), std::string::npos);
    test::Execution version = Executer({VeskoExecutable(), "--version"});
    EXPECT_EQ(version.statut, 0);
    EXPECT_EQ(version.sortie, std::string("vesko ") + VESKO_VERSION + "\n");
}

TEST(Processus, RegserverWritesTheActivationFileAndUnregserverRemovesIt) {
    RepertoireTemporaire tmp;
    const std::string attendu =
        "[D-BUS Service]\nName=Vesko.Fonction\nExec=" + ExecutableReel() + " --automation\n";
    struct Cas {
        std::map<std::string, std::string> env;
        std::string fichier;
    };
    const Cas cas[] = {
        {{{"XDG_DATA_HOME", tmp.Sous("xdg")}},
         tmp.Sous("xdg") + "/dbus-1/services/Vesko.Fonction.service"},
        // Unset (or not absolute): the default under the home directory.
        {{{"XDG_DATA_HOME", ""}, {"HOME", tmp.Sous("maison")}},
         tmp.Sous("maison") + "/.local/share/dbus-1/services/Vesko.Fonction.service"},
    };
    for (const Cas& c : cas) {
        test::Execution r = Executer({VeskoExecutable(), "--regserver"}, c.env);
        EXPECT_EQ(r.statut, 0) << r.erreurs;
        EXPECT_EQ(test::LireFichier(c.fichier), attendu);
        // Registering again replaces the file.
        EXPECT_EQ(Executer({VeskoExecutable(), "--regserver"}, c.env).statut, 0);
        EXPECT_EQ(test::LireFichier(c.fichier), attendu);

        EXPECT_EQ(Executer({VeskoExecutable(), "--unregserver"}, c.env).statut, 0);
        EXPECT_FALSE(g_file_test(c.fichier.c_str(), G_FILE_TEST_EXISTS));
        EXPECT_EQ(Executer({VeskoExecutable(), "--unregserver"}, c.env).statut, 0)
            << "nothing to remove is not a failure";
    }
}

TEST(Processus, RegserverReportsADirectoryItCannotCreate) {
    RepertoireTemporaire tmp;
    test::EcrireFichier(tmp.Sous("fichier"), "x");
    test::Execution r =
        Executer({VeskoExecutable(), "--regserver"}, {{"XDG_DATA_HOME", tmp.Sous("fichier")}});
    EXPECT_EQ(r.statut, 4);
    EXPECT_NE(r.erreurs.find("impossible"), std::string::npos) << r.erreurs;
}

TEST(Processus, AServerThatCannotServeExitsNonZero) {
    test::Execution sans_bus =
        Executer({VeskoExecutable(), "--automation"},
                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nulle/part/bus"}});
    EXPECT_EQ(sans_bus.statut, 1) << sans_bus.erreurs;

    BusPrive bus;
    bus.Demarrer();
    GDBusConnection* autre = bus.NouveauClient();
    GVariant* r =
        test::AppelBus(autre, "RequestName", g_variant_new("(su)", kNom, 4u), "(u)", nullptr);
    ASSERT_NE(r, nullptr);
    g_variant_unref(r);
    test::Execution nom_pris = Executer({VeskoExecutable(), "--automation"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}});
    EXPECT_EQ(nom_pris.statut, 2) << nom_pris.erreurs;

    g_dbus_connection_close_sync(autre, nullptr, nullptr);
    g_object_unref(autre);

    // $VESKO_DATA_DIR comes first: a broken description there is not skipped.
    RepertoireTemporaire tmp;
    for (const char* xml : {"<node><interface name=", "<node><interface name=\"Autre\"/></node>"}) {
        test::EcrireFichier(tmp.Sous("Vesko._Fonction.xml"), xml);
        test::Execution r = Executer(
            {VeskoExecutable(), "--automation"},
            {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}, {"VESKO_DATA_DIR", tmp.Chemin()}});
        EXPECT_EQ(r.statut, 3) << xml << ": " << r.erreurs;
    }
}

// Started by hand on the bus (the bus's activation hides the exit status).
TEST(Processus, EndsWithStatusZeroAfterQuitAndAfterTheLastClientLeaves) {
    RepertoireTemporaire tmp;
    g_mkdir_with_parents(tmp.Sous("app").c_str(), 0755);
    test::EcrireFichier(tmp.Sous("KEL.ini"), "[ZAZAZI]\nPORT=\n");
    BusPrive bus;
    bus.Demarrer();
    for (const char* fin : {"Quit", "depart"}) {
        std::vector<std::string> env_s = test::EnvironnementAvec(
            {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}, {"VESKO_SYSTEM_DIR", tmp.Chemin()}});
        std::vector<gchar*> env;
        for (auto& e : env_s) env.push_back(e.data());
        env.push_back(nullptr);
        std::string exe = VeskoExecutable();
        gchar* argv[] = {exe.data(), const_cast<gchar*>("--automation"), nullptr};
        GPid pid = 0;
        ASSERT_TRUE(g_spawn_async(nullptr, argv, env.data(), G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                  nullptr, &pid, nullptr));
        GDBusConnection* c = bus.NouveauClient();
        for (int i = 0; i < 500 && !test::NomPresent(c, kNom); ++i) g_usleep(10000);
        ASSERT_TRUE(Appeler(c, "InitDonneeFax",
                            g_variant_new("(ss)", tmp.Sous("app/").c_str(),
                                          tmp.Sous("app/APP.INI").c_str()))
                        .ok);
        if (std::string(fin) == "Quit") {
            ResultatAppel r = Appeler(c, "Quit");
            EXPECT_TRUE(r.ok) << r.message;
        }
        g_dbus_connection_close_sync(c, nullptr, nullptr);
        g_object_unref(c);
        int statut = -1;
        ASSERT_EQ(waitpid(pid, &statut, 0), pid);
        g_spawn_close_pid(pid);
        EXPECT_TRUE(WIFEXITED(statut)) << fin << ": signal " << WTERMSIG(statut);
        EXPECT_EQ(WEXITSTATUS(statut), 0) << fin;
    }
}

// A server started by the bus, with KEL.ini in a directory of its own.
class ServeurActive : public ::testing::Test {
  protected:
    explicit ServeurActive(const char* attente_inactif = "30000")
        : bus({{"VESKO_SYSTEM_DIR", tmp.Sous("systeme")},
               {"VESKO_TIMER_MS", "100"},
               {"VESKO_IDLE_EXIT_MS", attente_inactif}}) {}

    void SetUp() override {
        g_mkdir_with_parents(tmp.Sous("systeme").c_str(), 0755);
        g_mkdir_with_parents(tmp.Sous("app").c_str(), 0755);
        // No port: ticks run the queue cycle, which then sends nothing.
        test::EcrireFichier(tmp.Sous("systeme/KEL.ini"),
                            "[ZAZAZI]\nPORT=\nUTIL=/AB/\nENTETE=N\nTENTATIVE=2\nPREFIXE=\n");
        test::EcrireFichier(tmp.Sous("app/APP.INI"), "[Mailing]\nDemande=\nNbFax=0\n");
        test::Execution r = bus.Enregistrer();
        ASSERT_EQ(r.statut, 0) << r.erreurs;
        bus.Demarrer();
    }

    void TearDown() override {
        for (GDBusConnection* c : clients) {
            if (!g_dbus_connection_is_closed(c)) g_dbus_connection_close_sync(c, nullptr, nullptr);
            g_object_unref(c);
        }
    }

    GDBusConnection* Client() {
        clients.push_back(bus.NouveauClient());
        return clients.back();
    }

    ResultatAppel InitDonneeFax(GDBusConnection* c, const std::string& repert) {
        return Appeler(c, "InitDonneeFax",
                       g_variant_new("(ss)", repert.c_str(), tmp.Sous("app/APP.INI").c_str()));
    }

    RepertoireTemporaire tmp;
    BusPrive bus;
    std::vector<GDBusConnection*> clients;
};

TEST_F(ServeurActive, ServesTheFiveMethodsThenQuitRepliesAndTheProcessEnds) {
    GDBusConnection* c = Client();
    ASSERT_FALSE(test::NomPresent(c, kNom));

    ResultatAppel init = InitDonneeFax(c, tmp.Sous("app/"));
    ASSERT_TRUE(init.ok) << init.nom_erreur << " " << init.message;
    pid_t pid = test::PidDe(c, kNom);
    ASSERT_GT(pid, 0);
    std::set<std::string> tables = Tables(tmp.Sous("app/FAX.MDB"));
    for (const char* t :
         {"ListeFax", "Journal", "Erreur", "ResultatMailing", "Annuaire", "Archive"}) {
        EXPECT_EQ(tables.count(t), 1u) << t;
    }

    for (const char* m : {"LanceTimer", "MiseEnVeille", "ActiveFax", "MiseEnVeille", "ActiveFax"}) {
        ResultatAppel r = Appeler(c, m);
        EXPECT_TRUE(r.ok) << m << ": " << r.message;
    }

    // A directory that does not exist: the engine's error, number and French text.
    ResultatAppel absent = InitDonneeFax(c, tmp.Sous("absent/sous/"));
    EXPECT_FALSE(absent.ok);
    EXPECT_TRUE(absent.nom_erreur == "Vesko.Fonction.Error.E3044" ||
                absent.nom_erreur == "Vesko.Fonction.Error.E3024")
        << absent.nom_erreur;
    const std::string numero = absent.nom_erreur.substr(absent.nom_erreur.size() - 4);
    EXPECT_EQ(absent.message.rfind(numero + " : ", 0), 0u) << absent.message;
    EXPECT_GT(absent.message.size(), 8u);
    EXPECT_EQ(test::PidDe(c, kNom), pid) << "a failed call does not end the server";

    ResultatAppel quit = Appeler(c, "Quit");
    EXPECT_TRUE(quit.ok) << quit.nom_erreur << " " << quit.message;
    EXPECT_TRUE(test::AttendreDisparition(c, kNom));
    EXPECT_TRUE(test::AttendreFinProcessus(pid));
}

TEST_F(ServeurActive, TheProcessEndsWhenTheLastClientLeaves) {
    GDBusConnection* a = Client();
    GDBusConnection* b = Client();
    ASSERT_TRUE(InitDonneeFax(a, tmp.Sous("app/")).ok);
    ASSERT_TRUE(Appeler(b, "LanceTimer").ok);
    pid_t pid = test::PidDe(b, kNom);
    ASSERT_GT(pid, 0);

    const std::string nom_a = g_dbus_connection_get_unique_name(a);
    g_dbus_connection_close_sync(a, nullptr, nullptr);
    ASSERT_TRUE(test::AttendreDisparition(b, nom_a));
    // One client is left: the same server still serves it.
    ResultatAppel r = Appeler(b, "ActiveFax");
    EXPECT_TRUE(r.ok) << r.message;
    EXPECT_EQ(test::PidDe(b, kNom), pid);

    g_dbus_connection_close_sync(b, nullptr, nullptr);
    GDBusConnection* temoin = Client();
    EXPECT_TRUE(test::AttendreDisparition(temoin, kNom));
    EXPECT_TRUE(test::AttendreFinProcessus(pid));
}

class ServeurInactif : public ServeurActive {
  protected:
    ServeurInactif() : ServeurActive("300") {}
};

TEST_F(ServeurInactif, AProcessStartedOnlyForAnIntrospectionEndsWhenIdle) {
    GDBusConnection* c = Client();
    GVariant* r = g_dbus_connection_call_sync(
        c, kNom, "/Vesko/Fonction", "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, nullptr);
    ASSERT_NE(r, nullptr);
    const gchar* xml = nullptr;
    g_variant_get(r, "(&s)", &xml);
    EXPECT_NE(std::string(xml).find("Vesko._Fonction"), std::string::npos);
    g_variant_unref(r);
    pid_t pid = test::PidDe(c, kNom);
    ASSERT_GT(pid, 0);
    // The client stays connected: only the idle time ends the process.
    EXPECT_TRUE(test::AttendreDisparition(c, kNom));
    EXPECT_TRUE(test::AttendreFinProcessus(pid));
    EXPECT_FALSE(g_dbus_connection_is_closed(c));
}

}  // namespace
}  // namespace vesko
