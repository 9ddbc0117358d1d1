// vesko-client and the server object over a private bus: the commands for a
// running server never start one, tenir hands the server an absolute data
// directory, refuses a server that serves another one unless forced, and,
// held without a limit, starts the server again when it is killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "commun/bus_prive.h"

namespace vesko::test {
namespace {

namespace fs = std::filesystem;

class Tenir : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* d : {"systeme", "a", "b"}) fs::create_directories(tmp_.Sous(d));
        EcrireFichier(tmp_.Sous("systeme/KEL.ini"), "[ZAZAZI]\nPORT=\nUTIL=/AB/\n");
        EcrireFichier(tmp_.Sous("APP.INI"), "[Mailing]\nDemande=\nNbFax=0\n");
        ASSERT_EQ(bus_.Enregistrer().statut, 0);
        bus_.Demarrer();
        lecteur_ = bus_.NouveauClient();
    }
    void TearDown() override {
        for (GPid pid : enfants_) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (lecteur_ != nullptr) g_object_unref(lecteur_);
    }

    std::map<std::string, std::string> Env() const {
        return {{"DBUS_SESSION_BUS_ADDRESS", bus_.Adresse()},
                {"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}};
    }
    Execution Client(std::vector<std::string> args) {
        args.insert(args.begin(), std::string(VESKO_BINARY_DIR) + "/vesko-client");
        return Executer(args, Env());
    }
    // vesko-client started in `dossier`, left running.
    GPid Lancer(const std::vector<std::string>& args, const std::string& dossier) {
        std::vector<std::string> argv = {std::string(VESKO_BINARY_DIR) + "/vesko-client"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<gchar*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        std::vector<std::string> env_s = vesko::test::EnvironnementAvec(Env());
        std::vector<gchar*> env;
        for (auto& s : env_s) env.push_back(s.data());
        env.push_back(nullptr);
        GPid pid = 0;
        GError* err = nullptr;
        if (!g_spawn_async(dossier.c_str(), a.data(), env.data(), G_SPAWN_DO_NOT_REAP_CHILD,
                           nullptr, nullptr, &pid, &err)) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
            return 0;
        }
        enfants_.push_back(pid);
        return pid;
    }
    // The server's RepertApp and pid once it serves a directory ("" and 0
    // after `delai`).
    std::pair<std::string, pid_t> Serveur(pid_t autre_que = 0,
                                          std::chrono::seconds delai = std::chrono::seconds(30)) {
        const auto fin = std::chrono::steady_clock::now() + delai;
        while (std::chrono::steady_clock::now() < fin) {
            const pid_t pid = vesko::test::PidDe(lecteur_, "Vesko.Fonction");
            GVariant* r = pid == 0 || pid == autre_que
                              ? nullptr
                              : g_dbus_connection_call_sync(
                                    lecteur_, "Vesko.Fonction", "/Vesko/Fonction", "Vesko.Etat",
                                    "Lire", nullptr, G_VARIANT_TYPE("(a{sv})"),
                                    G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
            if (r != nullptr) {
                GVariant* d = g_variant_get_child_value(r, 0);
                const gchar* repert = nullptr;
                std::string rep;
                if (g_variant_lookup(d, "RepertApp", "&s", &repert) && repert != nullptr)
                    rep = repert;
                g_variant_unref(d);
                g_variant_unref(r);
                if (!rep.empty()) return {rep, pid};
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return {"", 0};
    }

    vesko::test::RepertoireTemporaire tmp_;
    BusPrive bus_{{{"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}, {"VESKO_TIMER_MS", "100"}}};
    GDBusConnection* lecteur_ = nullptr;
    std::vector<GPid> enfants_;
};

TEST_F(Tenir, SleepWakeAndQuitNeverStartAServer) {
    for (const char* commande : {"veille", "reveil", "quitter"}) {
        const Execution e = Client({commande});
        EXPECT_EQ(e.statut, 1) << commande;
        EXPECT_NE(e.erreurs.find("aucun serveur en marche"), std::string::npos) << e.erreurs;
    }
    EXPECT_FALSE(vesko::test::NomPresent(lecteur_, "Vesko.Fonction"));
}

TEST_F(Tenir, TheServerGetsAnAbsoluteDirectoryAndASecondOneIsRefusedUnlessForced) {
    // Run from the data directory without --dir, as a user in a shell would.
    Lancer({"tenir", "--ini", "../APP.INI"}, tmp_.Sous("a"));
    const auto [repert, pid] = Serveur();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(repert, fs::canonical(tmp_.Sous("a")).string() + "/");

    Execution e = Client({"--dir", tmp_.Sous("b"), "tenir", "--ini", tmp_.Sous("APP.INI")});
    EXPECT_EQ(e.statut, 1);
    EXPECT_NE(e.erreurs.find("sert déjà le répertoire " + repert), std::string::npos) << e.erreurs;
    EXPECT_EQ(Serveur().first, repert);

    // The same directory, spelt otherwise, is no other directory.
    e = Client({"--dir", tmp_.Sous("b") + "/../a/.", "tenir", "--ini", tmp_.Sous("APP.INI"),
                "--delai", "1"});
    EXPECT_EQ(e.statut, 2) << e.erreurs;

    e = Client({"--dir", tmp_.Sous("b"), "tenir", "--ini", tmp_.Sous("APP.INI"), "--forcer",
                "--delai", "1"});
    EXPECT_EQ(e.statut, 2) << e.erreurs;
    EXPECT_EQ(Serveur().first, tmp_.Sous("b") + "/");
}

TEST_F(Tenir, HeldWithoutALimitTheServerIsStartedAgainWhenItIsKilled) {
    const GPid tenue =
        Lancer({"--dir", tmp_.Sous("a"), "tenir", "--ini", tmp_.Sous("APP.INI")}, tmp_.Chemin());
    const auto [repert, pid] = Serveur();
    ASSERT_NE(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const auto [repert2, pid2] = Serveur(pid);
    EXPECT_NE(pid2, 0);
    EXPECT_EQ(repert2, repert);

    // Stopped as a service manager stops it: it ends cleanly.
    ASSERT_EQ(kill(tenue, SIGTERM), 0);
    int statut = 0;
    ASSERT_EQ(waitpid(tenue, &statut, 0), tenue);
    enfants_.erase(std::remove(enfants_.begin(), enfants_.end(), tenue), enfants_.end());
    EXPECT_TRUE(WIFEXITED(statut) && WEXITSTATUS(statut) == 0) << statut;
}

}  // namespace
}  // namespace vesko::test
