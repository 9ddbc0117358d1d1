// The Debian package as an administrator gets it: built by CPack from this
// build, unpacked with dpkg -x into a temporary root, then used from there:
// the session bus starts the unpacked server through the packaged activation
// file, the unpacked client queues a fax that the server sends over the
// software line, the status view and the server's events tell what happened,
// the manual pages render, and lintian finds no error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "commun/bus_prive.h"
#include "commun/tenue_sans_systemd.h"

namespace vesko::test {
namespace {

namespace fs = std::filesystem;

bool Contient(const std::string& texte, const std::string& morceau) {
    return texte.find(morceau) != std::string::npos;
}

fs::file_time_type DateDe(const fs::path& chemin) {
    std::error_code ec;
    const auto t = fs::last_write_time(chemin, ec);
    return ec ? fs::file_time_type::max() : t;
}

// The newest of what the package is made from: the programs, the generated
// pages, CPack's configuration, the packaging sources and the interface files.
fs::file_time_type SourcesDuPaquet() {
    const fs::path build = VESKO_BINARY_DIR;
    const fs::path source = fs::path(VESKO_DATA_DIR_SOURCE).parent_path();
    fs::file_time_type t = fs::file_time_type::min();
    for (const fs::path& f : {build / "vesko", build / "vesko-client", build / "CPackConfig.cmake"})
        t = std::max(t, DateDe(f));
    for (const fs::path& rep : {source / "packaging", source / "data", build / "paquet" / "man"}) {
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(rep, ec))
            if (e.is_regular_file()) t = std::max(t, DateDe(e.path()));
    }
    return t;
}

// The package is made once by CPack in the build tree (build/paquet/essai)
// and made again only when something it holds changed; CTest runs each test
// in a process of its own, possibly two at once, hence the lock. Each test
// program unpacks it into a root of its own.
class Paquet : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        tmp_ = new vesko::test::RepertoireTemporaire;
        const fs::path dossier = fs::path(VESKO_BINARY_DIR) / "paquet" / "essai";
        fs::create_directories(dossier);
        const int verrou = open((dossier / "verrou").c_str(), O_RDWR | O_CREAT, 0644);
        if (verrou < 0 || flock(verrou, LOCK_EX) != 0) {
            erreur_ = "verrou de " + dossier.string() + " impossible";
            return;
        }
        auto trouver = [&] {
            deb_.clear();
            for (const auto& e : fs::directory_iterator(dossier))
                if (e.path().extension() == ".deb") deb_ = e.path().string();
        };
        trouver();
        if (deb_.empty() || DateDe(deb_) < SourcesDuPaquet()) {
            if (!deb_.empty()) fs::remove(deb_);
            Execution c = Executer({VESKO_CPACK, "-G", "DEB", "--config",
                                    std::string(VESKO_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                                    dossier.string()});
            if (c.statut != 0) erreur_ = "cpack : " + c.sortie + c.erreurs;
            trouver();
        }
        close(verrou);
        if (erreur_.empty() && deb_.empty()) erreur_ = "cpack n'a pas fait de .deb";
        if (!erreur_.empty()) return;
        Execution x = Executer({Programme("dpkg"), "-x", deb_, Racine()});
        if (x.statut != 0) erreur_ = "dpkg -x : " + x.erreurs;
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(erreur_, ""); }

    static std::string Racine() { return tmp_->Sous("racine"); }
    static std::string DansRacine(const std::string& chemin) { return Racine() + "/" + chemin; }

    static vesko::test::RepertoireTemporaire* tmp_;
    static std::string deb_;
    static std::string erreur_;
};
vesko::test::RepertoireTemporaire* Paquet::tmp_ = nullptr;
std::string Paquet::deb_;
std::string Paquet::erreur_;

TEST_F(Paquet, LaysOutTheServiceTreeAndDeclaresItsNeeds) {
    struct Cas {
        const char* chemin;
        std::vector<std::string> contenu;  // lines or parts the file must hold
    };
    const Cas cas[] = {
        {"usr/bin/vesko", {}},
        {"usr/bin/vesko-client", {}},
        {"usr/bin/vesko-tenue", {"#!/bin/sh\n"}},
        {"usr/libexec/vesko/vesko-conversion", {}},
        {"usr/libexec/vesko/vesko-ligne", {}},
        {"usr/libexec/vesko/vesko-sip.so", {}},
        {"usr/share/dbus-1/services/Vesko.Fonction.service",
         {"[D-BUS Service]\n", "\nName=Vesko.Fonction\n", "\nExec=/usr/bin/vesko --automation\n",
          "\nSystemdService=vesko.service\n"}},
        {"usr/lib/systemd/user/vesko.service",
         {"\nType=dbus\n", "\nBusName=Vesko.Fonction\n",
          "\nExecStart=/usr/bin/vesko --automation\n"}},
        {"usr/lib/systemd/user/vesko-tenue.service",
         {"\nExecStart=/usr/bin/vesko-client --dir ${VESKO_REPERTOIRE} tenir --ini ${VESKO_INI}\n",
          "\nRestart=always\n", "\n[Install]\nWantedBy=default.target\n"}},
        {"usr/share/vesko/Vesko._Fonction.xml", {"<interface name=\"Vesko._Fonction\">"}},
        {"usr/share/vesko/Vesko.Etat.xml", {"<interface name=\"Vesko.Etat\">"}},
        {"etc/vesko/KEL.ini", {"\n[ZAZAZI]\n", "\nPORT=\n", "\n[Ports]\n"}},
        {"usr/share/man/man1/vesko.1.gz", {}},
        {"usr/share/man/man1/vesko-client.1.gz", {}},
        {"usr/share/man/man1/vesko-tenue.1.gz", {}},
        {"usr/share/man/man5/KEL.ini.5.gz", {}},
        {"usr/share/man/man5/vesko-tables.5.gz", {}},
        {"usr/share/doc/vesko/copyright", {"Copyright"}},
        {"usr/share/doc/vesko/changelog.gz", {}},
    };
    for (const Cas& c : cas) {
        const std::string chemin = DansRacine(c.chemin);
        ASSERT_TRUE(fs::is_regular_file(chemin)) << c.chemin;
        const std::string texte = LireFichier(chemin);
        for (const auto& morceau : c.contenu)
            EXPECT_TRUE(Contient(texte, morceau)) << c.chemin << ": " << morceau;
    }
    for (const char* programme :
         {"usr/bin/vesko", "usr/bin/vesko-client", "usr/bin/vesko-tenue",
          "usr/libexec/vesko/vesko-conversion", "usr/libexec/vesko/vesko-ligne"}) {
        EXPECT_TRUE((fs::status(DansRacine(programme)).permissions() & fs::perms::others_exec) !=
                    fs::perms::none)
            << programme;
    }

    // The description keeps its punctuation.
    Execution description = Executer({Programme("dpkg-deb"), "-f", deb_, "Description"});
    EXPECT_TRUE(Contient(description.sortie, "on\n demand; where the session runs systemd"))
        << description.sortie;
    Execution champs =
        Executer({Programme("dpkg-deb"), "-f", deb_, "Package", "Depends", "Recommends"});
    ASSERT_EQ(champs.statut, 0) << champs.erreurs;
    for (const char* dependance : {"Package: vesko", "libglib2.0-0", "libsqlite3-0", "libspandsp2",
                                   "libtiff6", "libsofia-sip-ua0", "libsystemd0", "libpng16-16",
                                   "dbus-session-bus", "Recommends: dbus-daemon"})
        EXPECT_TRUE(Contient(champs.sortie, dependance)) << dependance << "\n" << champs.sortie;
    // The example settings are the administrator's once installed.
    Execution conffiles = Executer({Programme("dpkg-deb"), "-I", deb_, "conffiles"});
    EXPECT_EQ(conffiles.sortie, "/etc/vesko/KEL.ini\n") << conffiles.erreurs;
}

TEST_F(Paquet, ManualPagesRenderWithoutWarnings) {
    const std::pair<const char*, const char*> pages[] = {
        {"usr/share/man/man1/vesko.1.gz", "--regserver"},
        {"usr/share/man/man1/vesko-client.1.gz", "suivre --id N"},
        {"usr/share/man/man1/vesko-tenue.1.gz", "@reboot /usr/bin/vesko-tenue"},
        {"usr/share/man/man5/KEL.ini.5.gz", "TENTATIVE"},
        {"usr/share/man/man5/vesko-tables.5.gz", "vesko_reclamation"},
    };
    for (const auto& [page, attendu] : pages) {
        Execution m =
            Executer({Programme("man"), "--warnings", "-E", "UTF-8", "-l", DansRacine(page)},
                     {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}, {"MAN_KEEP_FORMATTING", ""}});
        EXPECT_EQ(m.statut, 0) << page << ": " << m.erreurs;
        EXPECT_EQ(m.erreurs, "") << page;
        // man may use hyphens of its own: compare without them.
        const std::string texte = std::regex_replace(m.sortie, std::regex("\xe2\x80\x90"), "-");
        EXPECT_TRUE(Contient(texte, attendu)) << page << "\n" << texte.substr(0, 400);
    }
}

TEST_F(Paquet, LintianFindsNoError) {
    Execution l = Executer({Programme("lintian"), "--tag-display-limit", "0", deb_});
    std::istringstream lignes(l.sortie + l.erreurs);
    std::string ligne, erreurs, remarques;
    while (std::getline(lignes, ligne)) {
        (ligne.rfind("E: ", 0) == 0 ? erreurs : remarques) += ligne + "\n";
    }
    EXPECT_EQ(erreurs, "");
    // Warnings are shown, not failed: they are listed in docs/installation.md.
    if (!remarques.empty()) std::cout << "lintian:\n" << remarques;
    EXPECT_TRUE(l.statut == 0 || l.statut == 2) << l.statut << "\n" << l.erreurs;
}

// The private bus, its stderr (where the activated server writes its events
// when no journal takes them) read back from a file.
class BusJournalise {
  public:
    BusJournalise(const std::string& repertoire, const std::map<std::string, std::string>& env)
        : bus_(env), fichier_(repertoire + "/bus-stderr.txt") {
        env_ = env;
    }
    vesko::test::BusPrive& Bus() { return bus_; }
    void Demarrer() {
        // dbus-daemon hands its own stderr to the servers it starts.
        const int fd = open(fichier_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        const int sauve = dup(STDERR_FILENO);
        dup2(fd, STDERR_FILENO);
        bus_.Demarrer();
        dup2(sauve, STDERR_FILENO);
        close(sauve);
        close(fd);
    }
    std::string Lire() const { return LireFichier(fichier_); }

  private:
    vesko::test::BusPrive bus_;
    std::string fichier_;
    std::map<std::string, std::string> env_;
};

TEST_F(Paquet, TheSessionBusStartsTheUnpackedServerWhichSendsAndReports) {
    vesko::test::RepertoireTemporaire travail;
    const std::string app = travail.Sous("app");
    fs::create_directories(app);
    // The administrator's edit of the packaged example.
    const std::string systeme = DansRacine("etc/vesko");
    std::string kel = LireFichier(systeme + "/KEL.ini");
    kel = std::regex_replace(kel, std::regex("\nPORT=\n"), "\nPORT=1\n");
    kel = std::regex_replace(kel, std::regex("\nUTIL=\n"), "\nUTIL=/AB/\n");
    kel = std::regex_replace(kel, std::regex("\nENTETE=N\n"), "\nENTETE=O\n");
    kel += "1=loopback:" + travail.Sous("recus") + "\n";
    EcrireFichier(systeme + "/KEL.ini", kel);
    EcrireFichier(app + "/APP.INI", "[Mailing]\nDemande=\nNbFax=0\n");

    BusJournalise bj(travail.Chemin(), {{"VESKO_SYSTEM_DIR", systeme}, {"VESKO_TIMER_MS", "200"}});
    // The packaged activation file, Exec pointing into the unpacked root.
    std::string service =
        LireFichier(DansRacine("usr/share/dbus-1/services/Vesko.Fonction.service"));
    service = std::regex_replace(service, std::regex("Exec=/usr/bin/vesko"),
                                 "Exec=" + DansRacine("usr/bin/vesko"));
    EcrireFichier(bj.Bus().RepertoireServices() + "/Vesko.Fonction.service", service);
    bj.Demarrer();
    const std::map<std::string, std::string> env = {
        {"DBUS_SESSION_BUS_ADDRESS", bj.Bus().Adresse()}, {"VESKO_SYSTEM_DIR", systeme}};
    auto client = [&](std::vector<std::string> args) {
        args.insert(args.begin(), DansRacine("usr/bin/vesko-client"));
        return Executer(args, env);
    };

    // A page to send, queued with the unpacked client.
    std::string pbm = "P4\n1728 300\n";
    for (int y = 0; y < 300; ++y) pbm.append(216, y > 100 && y < 140 ? '\xff' : '\0');
    EcrireFichier(travail.Sous("page.pbm"), pbm);
    ASSERT_EQ(client({"document", "--sortie", travail.Sous("lettre.pcx"), travail.Sous("page.pbm")})
                  .statut,
              0);
    Execution ajout = client({"--dir", app, "ajouter", "--numero", "0145550010", "--image",
                              travail.Sous("lettre.pcx"), "--utilisateur", "AB"});
    ASSERT_EQ(ajout.statut, 0) << ajout.erreurs;
    Execution apercu =
        client({"--dir", app, "apercu", "--id", "1", "--sortie", travail.Sous("vu")});
    ASSERT_EQ(apercu.statut, 0) << apercu.erreurs;
    EXPECT_TRUE(fs::exists(travail.Sous("vu/apercu-1-1.png")));

    Execution avant = client({"--dir", app, "etat"});
    EXPECT_TRUE(Contient(avant.sortie, "arrêté")) << avant.sortie;

    // The first call starts the server: the unpacked executable.
    GDBusConnection* appli = bj.Bus().NouveauClient();
    ASSERT_TRUE(vesko::test::Appeler(appli, "LanceTimer").ok);
    const pid_t pid = vesko::test::PidDe(appli, "Vesko.Fonction");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").string(),
              DansRacine("usr/bin/vesko"));
    Execution pendant = client({"etat"});
    EXPECT_TRUE(Contient(pendant.sortie, "serveur    : en marche (pid " + std::to_string(pid)))
        << pendant.sortie;
    EXPECT_TRUE(Contient(pendant.sortie, "activité   : éveillé, rien en ligne")) << pendant.sortie;

    // The application's own session: initialise, hold until the queue is empty, quit.
    Execution tenue = client({"--dir", app, "tenir", "--ini", app + "/APP.INI", "--jusqua-vide",
                              "--quitter", "--delai", "60"});
    ASSERT_EQ(tenue.statut, 0) << tenue.erreurs;
    g_dbus_connection_close_sync(appli, nullptr, nullptr);
    g_object_unref(appli);
    GDBusConnection* temoin = bj.Bus().NouveauClient();
    EXPECT_TRUE(vesko::test::AttendreDisparition(temoin, "Vesko.Fonction"));
    g_object_unref(temoin);

    Execution apres = client({"--dir", app, "etat"});
    EXPECT_TRUE(Contient(apres.sortie, "file       : 0 fax")) << apres.sortie;
    EXPECT_TRUE(std::regex_search(apres.sortie,
                                  std::regex("derniers   : [0-9-]+ [0-9:]+  envoyé  0145550010 : "
                                             "Emission du document réalisée")))
        << apres.sortie;
    // The server's events, where this machine has no journal.
    const std::string evenements = bj.Lire();
    for (const char* attendu :
         {"vesko: serveur démarré, version ",
          "vesko: fax 1 vers 0145550010 : Emission du document réalisée (1 essai, 1 page, 14400 "
          "bit/s, ",
          "vesko: serveur arrêté (statut 0)"})
        EXPECT_TRUE(Contient(evenements, attendu)) << attendu << "\n" << evenements;
}

// Removing the package stops what runs from it: the packaged removal script,
// run against the unpacked tree (DPKG_ROOT), ends a hold started with the
// unpacked vesko-tenue (its client, its bus, its server) and a server the
// session bus started from the unpacked executable.
TEST_F(Paquet, TheRemovalScriptStopsEveryHoldAndServerRunningFromThePackage) {
    vesko::test::RepertoireTemporaire travail;
    const vesko::test::ShellSansBus shell(travail.Chemin(), DansRacine("etc/vesko"));
    const std::string service = std::regex_replace(
        LireFichier(DansRacine("usr/share/dbus-1/services/Vesko.Fonction.service")),
        std::regex("Exec=/usr/bin/vesko"), "Exec=" + DansRacine("usr/bin/vesko"));
    EcrireFichier(shell.ServicesDbus() + "/Vesko.Fonction.service", service);
    auto exe = [](pid_t pid) {
        std::error_code ec;
        return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
    };

    // Whatever the outcome, nothing of this test is left running.
    struct Fin {
        std::function<void()> f;
        ~Fin() { f(); }
    } fin{[&] { shell.Lancer({DansRacine("usr/bin/vesko-tenue"), "--arreter"}); }};

    // The hold, as docs/installation.md starts it.
    Execution depart = shell.Lancer({DansRacine("usr/bin/vesko-tenue"), "--dir",
                                     travail.Sous("fax"), "--ini", travail.Sous("fax/APPLI.INI")});
    ASSERT_EQ(depart.statut, 0) << depart.sortie << depart.erreurs;
    const std::string bus = shell.DossierBus();
    const pid_t tenue = vesko::test::PidDuFichier(bus + "/tenue.pid");
    const pid_t demon = vesko::test::PidDuFichier(bus + "/bus.pid");
    Execution etat = shell.Lancer({DansRacine("usr/bin/vesko-client"), "etat"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(etat.sortie, m, std::regex("en marche \\(pid ([0-9]+)")))
        << etat.sortie << etat.erreurs;
    const pid_t tenu = static_cast<pid_t>(std::stol(m[1]));
    EXPECT_EQ(exe(tenu), DansRacine("usr/bin/vesko"));

    // A server of a session bus, held by an application.
    vesko::test::BusPrive session({{"VESKO_SYSTEM_DIR", DansRacine("etc/vesko")}});
    EcrireFichier(session.RepertoireServices() + "/Vesko.Fonction.service", service);
    session.Demarrer();
    GDBusConnection* appli = session.NouveauClient();
    ASSERT_TRUE(vesko::test::Appeler(appli, "LanceTimer").ok);
    const pid_t libre = vesko::test::PidDe(appli, "Vesko.Fonction");
    EXPECT_EQ(exe(libre), DansRacine("usr/bin/vesko"));

    const std::string controle = travail.Sous("controle");
    ASSERT_EQ(Executer({Programme("dpkg-deb"), "-e", deb_, controle}).statut, 0);
    Execution prerm =
        Executer({Programme("sh"), controle + "/prerm", "remove"}, {{"DPKG_ROOT", Racine()}});
    EXPECT_EQ(prerm.statut, 0) << prerm.erreurs;
    for (pid_t p : {tenue, demon, tenu, libre}) EXPECT_TRUE(vesko::test::AttendreFin(p)) << p;
    for (const char* f : {"bus", "bus.pid", "tenue.pid"})
        EXPECT_FALSE(fs::exists(bus + "/" + f)) << f;
    g_object_unref(appli);
}

}  // namespace
}  // namespace vesko::test
