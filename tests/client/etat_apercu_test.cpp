// vesko-client etat and apercu as a user runs them: the status of the
// server of this user over a private bus (never starting it, never keeping it
// alive), the queue with its claims, and previews written as PNG pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "client/apercu.h"
#include "commun/bus_prive.h"
#include "database/ouverture.h"
#include "device/codes_fax.h"
#include "device/image/tiff_fax.h"
#include "queue/ligne_job.h"
#include "queue/rapport_emission.h"
#include "queue/reclamation.h"

namespace {

namespace fs = std::filesystem;

using vesko::test::BusPrive;
using vesko::test::EcrireFichier;
using vesko::test::Executer;
using vesko::test::Execution;
using vesko::test::LireFichier;
using vesko::test::Programme;

std::string ClientExecutable() { return std::string(VESKO_BINARY_DIR) + "/vesko-client"; }

Execution Client(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {ClientExecutable()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Executer(argv, env);
}

// A 1728 x hauteur PBM page, white but for a black band in its lower half.
void EcrirePbm(const std::string& chemin, int hauteur) {
    std::string pbm = "P4\n1728 " + std::to_string(hauteur) + "\n";
    for (int y = 0; y < hauteur; ++y) {
        const bool noir = y > hauteur / 2 && y < hauteur / 2 + 40;
        pbm.append(1728 / 8, noir ? '\xff' : '\0');
    }
    EcrireFichier(chemin, pbm);
}

// A 1728 x hauteur PBM page of text from top to bottom: lines of 20 inked
// rows with 12 white rows between them.
void EcrirePbmTexte(const std::string& chemin, int hauteur) {
    std::string pbm = "P4\n1728 " + std::to_string(hauteur) + "\n";
    for (int y = 0; y < hauteur; ++y) {
        const bool encree = y % 32 >= 4 && y % 32 < 24;
        for (int x = 0; x < 1728 / 8; ++x)
            pbm.push_back(encree && (x * 7 + y) % 5 < 2 ? '\x3c' : '\0');
    }
    EcrireFichier(chemin, pbm);
}

// A fax page as rows of packed bits, 1 = black, the leftmost pixel in the
// highest bit (the layout of PBM and of the fax file reader alike).
struct PageFax {
    int largeur = 0, hauteur = 0;
    std::string bits;
    bool operator==(const PageFax&) const = default;
};

// A PNG page decoded by netpbm's pngtopnm.
PageFax PageDuPng(const std::string& png) {
    const std::string pbm = png + ".pbm";
    Execution r = Executer({Programme("sh"), "-c", "pngtopnm \"$0\" > \"$1\"", png, pbm});
    EXPECT_EQ(r.statut, 0) << r.erreurs;
    const std::string s = LireFichier(pbm);
    std::istringstream in(s);
    std::string magie;
    PageFax p;
    in >> magie >> p.largeur >> p.hauteur;
    in.get();
    if (magie != "P4") return {};
    p.bits = s.substr(static_cast<size_t>(in.tellg()));
    return p;
}

// The pages of a received fax file, by the device's own reader.
std::vector<PageFax> PagesDuTiff(const std::string& tiff) {
    vesko::LecteurTiffFax lecteur;
    std::vector<PageFax> pages;
    if (lecteur.Ouvrir(tiff) != 0) return pages;
    for (int i = 0; i < lecteur.NombrePages(); ++i) {
        vesko::ImageBinaire image;
        if (lecteur.LirePage(i, image) != 0) return {};
        pages.push_back(
            {image.largeur, image.hauteur, std::string(image.bits.begin(), image.bits.end())});
    }
    return pages;
}

uint32_t Mot32(const std::string& s, size_t i) {
    return (uint32_t(uint8_t(s[i])) << 24) | (uint32_t(uint8_t(s[i + 1])) << 16) |
           (uint32_t(uint8_t(s[i + 2])) << 8) | uint32_t(uint8_t(s[i + 3]));
}

struct InfoPng {
    uint32_t largeur = 0, hauteur = 0, ppm_x = 0, ppm_y = 0;
    int bits = 0;
};

// Walks the chunks of a PNG file for IHDR and pHYs.
InfoPng LirePng(const std::string& chemin) {
    const std::string s = LireFichier(chemin);
    InfoPng info;
    if (s.size() < 8 || s.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return info;
    for (size_t i = 8; i + 8 <= s.size();) {
        const uint32_t n = Mot32(s, i);
        const std::string type = s.substr(i + 4, 4);
        if (type == "IHDR") {
            info.largeur = Mot32(s, i + 8);
            info.hauteur = Mot32(s, i + 12);
            info.bits = uint8_t(s[i + 16]);
        } else if (type == "pHYs") {
            info.ppm_x = Mot32(s, i + 8);
            info.ppm_y = Mot32(s, i + 12);
        }
        i += 12 + n;
    }
    return info;
}

// Black pixels in the first `lignes` rows, decoded by netpbm's pngtopnm.
int NoirsEnHaut(const std::string& png, int lignes) {
    Execution r = Executer({Programme("sh"), "-c", "pngtopnm \"$0\" | pnmtoplainpnm", png});
    std::istringstream in(r.sortie);
    std::string magie;
    int l = 0, h = 0;
    in >> magie >> l >> h;
    if (magie != "P1") return -1;
    // Plain PBM: one character per pixel, blanks anywhere between them.
    int noirs = 0;
    long restants = static_cast<long>(l) * lignes;
    char ch = 0;
    while (restants > 0 && in.get(ch)) {
        if (ch != '0' && ch != '1') continue;
        noirs += ch == '1';
        --restants;
    }
    if (restants > 0) return -1;
    return noirs;
}

class EtatApercu : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(tmp_.Sous("systeme"));
        fs::create_directories(tmp_.Sous("app"));
        EcrireKel("N");
        EcrireFichier(tmp_.Sous("app/APP.INI"), "[Mailing]\nDemande=\nNbFax=0\n");
    }
    // No port: a running server sends nothing and the queue stays as it is.
    void EcrireKel(const std::string& entete) {
        EcrireFichier(tmp_.Sous("systeme/KEL.ini"), "[ZAZAZI]\nPORT=\nUTIL=/AB/\nENTETE=" + entete +
                                                        "\nTENTATIVE=1\nNOMENTETE=Banc d'essai\n");
    }
    std::map<std::string, std::string> Env() const {
        return {{"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}};
    }
    // Queues a one-page document made at `dpi`; returns its IdFax as printed.
    std::string Ajouter(const std::string& quand = "", int dpi = 200,
                        const std::string& nom = "page") {
        EcrirePbm(tmp_.Sous(nom + ".pbm"), 400);
        return AjouterPbm(tmp_.Sous(nom + ".pbm"), "0145550010", quand, dpi, nom);
    }
    // Queues the PBM page `pbm` made into a PCX at `dpi`, to `numero`.
    std::string AjouterPbm(const std::string& pbm, const std::string& numero,
                           const std::string& quand = "", int dpi = 200,
                           const std::string& nom = "page") {
        Execution d = Client(
            {"document", "--sortie", tmp_.Sous(nom + ".pcx"), "--dpi", std::to_string(dpi), pbm});
        EXPECT_EQ(d.statut, 0) << d.erreurs;
        std::vector<std::string> args = {"--dir",
                                         App(),
                                         "ajouter",
                                         "--numero",
                                         numero,
                                         "--image",
                                         tmp_.Sous(nom + ".pcx"),
                                         "--utilisateur",
                                         "AB"};
        if (!quand.empty()) args.insert(args.end(), {"--quand", quand});
        Execution a = Client(args);
        EXPECT_EQ(a.statut, 0) << a.erreurs;
        return a.sortie.substr(0, a.sortie.find('\n'));
    }
    void Sql(const std::string& sql) {
        Execution r = Executer({Programme("sqlite3"), App() + "/FAX.MDB", sql});
        ASSERT_EQ(r.statut, 0) << sql << ": " << r.erreurs;
    }
    std::string App() const { return tmp_.Sous("app"); }
    // Sends the queue for real: a server on a private bus, held by tenir
    // until the queue is empty.
    void EnvoyerLaFile() {
        BusPrive bus({{"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}, {"VESKO_TIMER_MS", "100"}});
        ASSERT_EQ(bus.Enregistrer().statut, 0);
        bus.Demarrer();
        Execution tenue = Client({"--dir", App(), "tenir", "--ini", tmp_.Sous("app/APP.INI"),
                                  "--jusqua-vide", "--quitter", "--delai", "120"},
                                 {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}});
        ASSERT_EQ(tenue.statut, 0) << tenue.sortie << tenue.erreurs;
    }

    vesko::test::RepertoireTemporaire tmp_;
};

TEST_F(EtatApercu, StatusWithoutAServerShowsTheQueueAndStartsNothing) {
    Ajouter();                       // 1: due now
    Ajouter("2099-01-01 08:00:00");  // 2: in the future
    Ajouter();                       // 3: claimed by a workstation

    // First claimed by hand, as another program would (no claims table);
    // then claimed by this process as a server does.
    const auto reclamer_a_la_main = [&] {
        Sql("UPDATE ListeFax SET EnCours = 'O' WHERE IdFax = 3");
    };
    const auto reclamer_comme_un_serveur = [&] {
        Sql("UPDATE ListeFax SET EnCours = 'N' WHERE IdFax = 3");
        auto base = vesko::OuvreBase({vesko::Valeur(App() + "/FAX.MDB")});
        auto rs = base->OpenRecordset("ListeFax");
        rs->SetIndex("IdFax");
        rs->Seek("=", vesko::Valeur(int32_t{3}));
        ASSERT_TRUE(vesko::Reclamations(base).Reclamer(*rs, 3));
        base->Close();
    };
    struct Cas {
        const char* nom;
        std::function<void()> reclamer;
        std::string poste;
    };
    const Cas cas[] = {
        {"no claims table", reclamer_a_la_main, "poste ?"},
        {"claims table", reclamer_comme_un_serveur, "poste " + vesko::DetenteurCourant().poste},
    };
    BusPrive bus;
    ASSERT_EQ(bus.Enregistrer().statut, 0);
    bus.Demarrer();
    for (const Cas& c : cas) {
        c.reclamer();
        Execution e =
            Client({"--dir", App(), "etat"}, {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}});
        ASSERT_EQ(e.statut, 0) << c.nom << "\n" << e.sortie << e.erreurs;
        for (const std::string& attendu :
             std::vector<std::string>{"serveur    : arrêté (aucun serveur pour cet utilisateur)",
                                      "file       : 3 fax : 1 échu, 1 à venir, 1 en cours",
                                      "en cours   : fax 3 vers 0145550010 (AB), " + c.poste,
                                      "derniers   : (aucun résultat)"}) {
            EXPECT_NE(e.sortie.find(attendu), std::string::npos) << c.nom << ": " << attendu << "\n"
                                                                 << e.sortie;
        }
    }
    // Asking was not calling: the bus started no server.
    GDBusConnection* c = bus.NouveauClient();
    EXPECT_FALSE(vesko::test::NomPresent(c, "Vesko.Fonction"));
    g_object_unref(c);
}

TEST_F(EtatApercu, StatusOfARunningServerNeitherStartsNorHoldsIt) {
    Ajouter();
    Sql("INSERT INTO Erreur(NumFax, DateHeureEnv, Resultat) VALUES "
        "('0145550001', '2026-12-14 10:00:00', 'Le numéro de fax est occupé')");
    Sql("INSERT INTO Journal(NumFax, DateHeureEnv, Resultat) VALUES "
        "('0145550020', '2026-12-14 11:00:00', 'Emission du document réalisée')");
    BusPrive bus({{"VESKO_SYSTEM_DIR", tmp_.Sous("systeme")}, {"VESKO_TIMER_MS", "100"}});
    ASSERT_EQ(bus.Enregistrer().statut, 0);
    bus.Demarrer();
    const std::map<std::string, std::string> env = {{"DBUS_SESSION_BUS_ADDRESS", bus.Adresse()}};

    GDBusConnection* appli = bus.NouveauClient();
    ASSERT_TRUE(vesko::test::Appeler(
                    appli, "InitDonneeFax",
                    g_variant_new("(ss)", (App() + "/").c_str(), tmp_.Sous("app/APP.INI").c_str()))
                    .ok);
    // Without --dir, the status reads the server's own data directory.
    Execution e = Client({"etat"}, env);
    ASSERT_EQ(e.statut, 0) << e.sortie << e.erreurs;
    for (const std::string& attendu : std::vector<std::string>{
             "serveur    : en marche (pid ", "activité   : éveillé, rien en ligne",
             "répertoire : " + App() + "/", "port       : (aucun : rien n'est envoyé)",
             "file       : 1 fax : 1 échu, 0 à venir, 0 en cours",
             "derniers   : 2026-12-14 11:00:00  envoyé  0145550020 : Emission du document réalisée",
             "             2026-12-14 10:00:00  échec   0145550001 : Le numéro de fax est "
             "occupé"}) {
        EXPECT_NE(e.sortie.find(attendu), std::string::npos) << attendu << "\n" << e.sortie;
    }
    ASSERT_TRUE(vesko::test::Appeler(appli, "MiseEnVeille").ok);
    e = Client({"etat"}, env);
    EXPECT_NE(e.sortie.find("activité   : en veille"), std::string::npos) << e.sortie;

    // A second client that only reads the status holds nothing: when the
    // application leaves, the server goes although the reader stays.
    GDBusConnection* lecteur = bus.NouveauClient();
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(
        lecteur, "Vesko.Fonction", "/Vesko/Fonction", "Vesko.Etat", "Lire", nullptr,
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    ASSERT_NE(r, nullptr) << (err ? err->message : "");
    gboolean veille = FALSE;
    GVariant* d = g_variant_get_child_value(r, 0);
    EXPECT_TRUE(g_variant_lookup(d, "EnVeille", "b", &veille));
    EXPECT_TRUE(veille);
    g_variant_unref(d);
    g_variant_unref(r);
    g_dbus_connection_close_sync(appli, nullptr, nullptr);
    g_object_unref(appli);
    EXPECT_TRUE(vesko::test::AttendreDisparition(lecteur, "Vesko.Fonction"));
    g_object_unref(lecteur);
}

// etat reads the device kind of a [Ports] value as the server does, without
// regard to case: it calls unknown only what the server would not open.
TEST_F(EtatApercu, StatusCallsADeviceUnknownOnlyWhenTheServerWouldNotOpenIt) {
    struct Cas {
        std::string valeur;
        bool inconnu;
    };
    const Cas cas[] = {
        {"Loopback:" + tmp_.Sous("recus"), false},
        {"LOOPBACK", false},
        {"Modem:/dev/ttyS63", false},
        {"SIP:127.0.0.1:5999", false},
        {"Simulation", false},
        {"loopbackx", true},
        {"fax:/dev/ttyS0", true},
    };
    Ajouter();
    // No bus: etat says so and still lists what it sees of the workstation.
    auto env = Env();
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + tmp_.Sous("pas-de-bus");
    for (const Cas& c : cas) {
        EcrireFichier(tmp_.Sous("systeme/KEL.ini"),
                      "[ZAZAZI]\nPORT=2\nUTIL=/AB/\nENTETE=N\n[Ports]\n2=" + c.valeur + "\n");
        Execution e = Client({"--dir", App(), "etat"}, env);
        ASSERT_EQ(e.statut, 0) << c.valeur << "\n" << e.sortie << e.erreurs;
        EXPECT_EQ(e.sortie.find("appareil inconnu") != std::string::npos, c.inconnu)
            << c.valeur << "\n"
            << e.sortie;
    }
}

TEST_F(EtatApercu, PreviewPagesAreFaxPagesWithTheHeaderWhenAsked) {
    struct Cas {
        const char* nom;
        int dpi;
        const char* entete;
        uint32_t ppm_y;  // 196 or 98 lines per inch
        bool noirs_en_haut;
    };
    const Cas cas[] = {
        {"fine, no header", 200, "N", 7717, false},
        {"fine, header", 200, "O", 7717, true},
        {"standard, header", 100, "O", 3858, true},
    };
    for (const Cas& c : cas) {
        EcrireKel(c.entete);
        const std::string id = Ajouter("", c.dpi, std::string("p") + std::to_string(c.dpi));
        const std::string sortie = tmp_.Sous(std::string("apercu-") + c.nom);
        Execution e = Client({"--dir", App(), "apercu", "--id", id, "--sortie", sortie}, Env());
        ASSERT_EQ(e.statut, 0) << c.nom << ": " << e.erreurs;
        const std::string png = sortie + "/apercu-" + id + "-1.png";
        EXPECT_EQ(e.sortie, png + "\n") << c.nom;
        const InfoPng info = LirePng(png);
        EXPECT_EQ(info.largeur, 1728u) << c.nom;
        EXPECT_EQ(info.bits, 1) << c.nom;
        EXPECT_EQ(info.ppm_x, 8031u) << c.nom;  // 204 dpi
        EXPECT_EQ(info.ppm_y, c.ppm_y) << c.nom;
        // The picture is white on top: only a header line puts black there.
        const int noirs = NoirsEnHaut(png, 16);
        ASSERT_GE(noirs, 0) << c.nom;
        EXPECT_EQ(noirs > 0, c.noirs_en_haut) << c.nom << ": " << noirs;
        // The picture's own black band is there too.
        EXPECT_GT(NoirsEnHaut(png, static_cast<int>(info.hauteur)), 1728 * 10) << c.nom;
    }
}

// Over the software line the far end is known from the number: the preview
// shows what that virtual machine receives (A4 only, B4, any length), and
// the jobs then sent over the line arrive exactly as previewed.
TEST_F(EtatApercu, PreviewOnTheSoftwareLineIsWhatItsFarEndReceives) {
    const std::string recus = tmp_.Sous("recus");
    EcrireFichier(
        tmp_.Sous("systeme/KEL.ini"),
        "[ZAZAZI]\nPORT=1\nUTIL=/AB/\nENTETE=N\nTENTATIVE=1\n[Ports]\n1=loopback:" + recus + "\n");
    const std::string charte = std::string(VESKO_TEST_CHARTS) + "/itu1.pbm";
    const std::string texte = tmp_.Sous("texte.pbm");
    EcrirePbmTexte(texte, 3000);
    struct Cas {
        const char* nom;
        std::string pbm;
        const char* numero;
        std::vector<int> hauteurs;
    };
    const Cas cas[] = {
        // ITU chart 1 is 2,376 rows with a white bottom: A4 drops white rows.
        {"chart to A4", charte, "0145550009", {2287}},
        {"chart to B4", charte, "0145550013", {2376}},
        {"chart to any length", charte, "0145550010", {2376}},
        // Cut at the last white row above 2,287, the rest from its next
        // inked row: no blank piece, no inked row lost.
        {"text to A4", texte, "0145550009", {2275, 724}},
    };
    std::vector<std::vector<PageFax>> apercus;
    std::vector<std::string> ids;
    int n = 0;
    for (const Cas& c : cas) {
        const std::string nom = "job" + std::to_string(++n);
        const std::string id = AjouterPbm(c.pbm, c.numero, "", 200, nom);
        ids.push_back(id);
        const std::string sortie = tmp_.Sous("apercu-" + nom);
        Execution e = Client({"--dir", App(), "apercu", "--id", id, "--sortie", sortie}, Env());
        ASSERT_EQ(e.statut, 0) << c.nom << ": " << e.erreurs;
        // The length is known: no note about it.
        EXPECT_EQ(e.erreurs.find("Remarque"), std::string::npos) << c.nom << ": " << e.erreurs;
        std::vector<PageFax> pages;
        std::vector<int> hauteurs;
        for (size_t i = 1; i <= c.hauteurs.size() + 1; ++i) {
            const std::string png = sortie + "/apercu-" + id + "-" + std::to_string(i) + ".png";
            if (!fs::exists(png)) break;
            pages.push_back(PageDuPng(png));
            hauteurs.push_back(pages.back().hauteur);
        }
        EXPECT_EQ(hauteurs, c.hauteurs) << c.nom;
        apercus.push_back(pages);
    }
    // The piece of text the A4 machine gets first is the page's top, row for row.
    const std::string source = LireFichier(texte);
    const std::string bits_texte = source.substr(source.size() - 3000 * 216);
    ASSERT_FALSE(apercus[3].empty());
    EXPECT_TRUE(apercus[3][0].bits == bits_texte.substr(0, 2275 * 216)) << "first piece";
    EXPECT_TRUE(apercus[3].back().bits == bits_texte.substr(2276 * 216)) << "last piece";

    // Now sent for real over the line.
    ASSERT_NO_FATAL_FAILURE(EnvoyerLaFile());
    std::vector<std::vector<PageFax>> recues;
    for (const auto& f : fs::directory_iterator(recus)) recues.push_back(PagesDuTiff(f.path()));
    ASSERT_EQ(recues.size(), std::size(cas));
    // Each preview is one received document, pixel for pixel.
    for (size_t i = 0; i < apercus.size(); ++i) {
        auto trouve = std::find(recues.begin(), recues.end(), apercus[i]);
        EXPECT_NE(trouve, recues.end()) << cas[i].nom << ": no document arrived as previewed";
        if (trouve != recues.end()) recues.erase(trouve);
    }

    // Once sent, apercu shows what went out, kept as it left: the pages as
    // fitted to each far end, private to the user.
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string garde = App() + "/.vesko-envoyes/" + ids[i] + ".tif";
        ASSERT_TRUE(fs::is_regular_file(garde)) << cas[i].nom;
        EXPECT_EQ(fs::status(garde).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << cas[i].nom;
        const std::string sortie = tmp_.Sous("parti-" + ids[i]);
        Execution e = Client({"--dir", App(), "apercu", "--id", ids[i], "--sortie", sortie}, Env());
        ASSERT_EQ(e.statut, 0) << cas[i].nom << ": " << e.erreurs;
        std::vector<PageFax> pages;
        for (size_t p = 1;
             fs::exists(sortie + "/apercu-" + ids[i] + "-" + std::to_string(p) + ".png"); ++p)
            pages.push_back(
                PageDuPng(sortie + "/apercu-" + ids[i] + "-" + std::to_string(p) + ".png"));
        EXPECT_TRUE(pages == apercus[i]) << cas[i].nom << ": what went out is not what was kept";
    }

    // purger takes them with the log rows; apercu then has nothing to show.
    Execution purge = Client({"--dir", App(), "purger", "--avant", "2100-01-01 00:00"}, Env());
    ASSERT_EQ(purge.statut, 0) << purge.erreurs;
    EXPECT_NE(purge.sortie.find("4 fax envoyés conservés supprimés"), std::string::npos)
        << purge.sortie;
    for (const std::string& id : ids)
        EXPECT_FALSE(fs::exists(App() + "/.vesko-envoyes/" + id + ".tif")) << id;
    EXPECT_EQ(Client({"--dir", App(), "apercu", "--id", ids[0]}, Env()).statut, 1);
}

// A modem or SIP far end says which length it takes only during the call:
// the preview shows the pages as a machine that takes any length gets them,
// and says so.
TEST_F(EtatApercu, PreviewForAPortWhoseFarEndIsUnknownShowsAnyLengthAndSaysSo) {
    struct Cas {
        const char* peripherique;
        int hauteur;
        bool remarque;
    };
    const Cas cas[] = {
        {"modem:/dev/ttyS63", 2376, true},
        {"sip:127.0.0.1:5999", 2376, true},
        {"loopback", 2287, false},
        // The kind read as the server reads it, whatever its case.
        {"Loopback", 2287, false},
    };
    const std::string charte = std::string(VESKO_TEST_CHARTS) + "/itu1.pbm";
    const std::string id = AjouterPbm(charte, "0145550009");
    for (const Cas& c : cas) {
        EcrireFichier(tmp_.Sous("systeme/KEL.ini"),
                      std::string("[ZAZAZI]\nPORT=2\nUTIL=/AB/\nENTETE=N\n[Ports]\n2=") +
                          c.peripherique + "\n");
        const std::string sortie = tmp_.Sous(std::string("apercu-") + c.peripherique);
        Execution e = Client({"--dir", App(), "apercu", "--id", id, "--sortie", sortie}, Env());
        ASSERT_EQ(e.statut, 0) << c.peripherique << ": " << e.erreurs;
        EXPECT_EQ(e.sortie, sortie + "/apercu-" + id + "-1.png\n") << c.peripherique;
        EXPECT_EQ(LirePng(sortie + "/apercu-" + id + "-1.png").hauteur, uint32_t(c.hauteur))
            << c.peripherique;
        EXPECT_EQ(e.erreurs.find(vesko::client::kNoteLongueurInconnue) != std::string::npos,
                  c.remarque)
            << c.peripherique << ": " << e.erreurs;
    }
}

TEST_F(EtatApercu, PreviewRequestsThatCannotBeServedSayWhy) {
    const std::string id = Ajouter();
    const std::string sans_image = Ajouter("", 200, "perdue");
    fs::remove(App() + "/perdue.pcx");
    Sql("UPDATE ListeFax SET FichierPCX = '../page.pcx' WHERE IdFax = 1");
    const std::string hors = id;  // now points outside the data directory
    struct Cas {
        std::vector<std::string> args;
        int statut;
        const char* message;
    };
    const Cas cas[] = {
        {{"--dir", App(), "apercu", "--id", "99"}, 1, "Le fax 99 n'est pas dans la file"},
        {{"--dir", App(), "apercu", "--id", sans_image}, 1, "Fichier introuvable"},
        {{"--dir", App(), "apercu", "--id", hors}, 1, "Nom de fichier invalide"},
        {{"--dir", tmp_.Sous("vide"), "apercu", "--id", "1"},
         1,
         "Répertoire des données introuvable"},
        {{"--dir", App(), "apercu", "--id", "x1"}, 64, "--id attend le numéro du fax"},
        {{"--dir", App(), "apercu"}, 64, "--id est obligatoire pour apercu"},
        {{"--dir", App(), "apercu", "--id", "1", "--page", "2"},
         64,
         "option inconnue pour apercu : --page"},
        {{"etat", "en-trop"}, 64, "etat ne prend pas d'argument"},
    };
    for (const Cas& c : cas) {
        Execution e = Client(c.args, Env());
        EXPECT_EQ(e.statut, c.statut) << c.message << "\n" << e.erreurs;
        EXPECT_NE(e.erreurs.find(c.message), std::string::npos) << e.erreurs;
    }
    // Nothing was written where no output folder was asked for.
    EXPECT_FALSE(fs::exists("apercu-99-1.png"));
}

}  // namespace

namespace {

// A greyscale picture as pdftoppm -gray writes it (binary PGM).
struct Gris {
    int largeur = 0, hauteur = 0;
    std::string octets;
    int At(int x, int y) const { return uint8_t(octets[size_t(y) * largeur + x]); }
};

Gris LirePgm(const std::string& chemin) {
    const std::string s = LireFichier(chemin);
    std::istringstream in(s);
    std::string magie;
    int max = 0;
    Gris g;
    in >> magie >> g.largeur >> g.hauteur >> max;
    in.get();
    if (magie != "P5" || max != 255) return {};
    g.octets = s.substr(static_cast<size_t>(in.tellg()));
    return g;
}

// How alike the area of `rendu` at (x0, y0), `l` by `h` pixels, and `page`
// are once both are reduced by averaging to a grid of `gl` by `gh` cells
// (coarse enough that two resamplings of one picture agree): the
// correlation of their greys, 1 for the same picture, near 0 for unrelated
// ones.
double Ressemblance(const Gris& rendu, int x0, int y0, int l, int h, const PageFax& page, int gl,
                    int gh) {
    const size_t n = size_t(gl) * gh;
    std::vector<double> a(n), na(n), b(n), nb(n);
    const size_t octets = (size_t(page.largeur) + 7) / 8;
    for (int y = 0; y < page.hauteur; ++y)
        for (int x = 0; x < page.largeur; ++x) {
            const size_t i = size_t(y * gh / page.hauteur) * gl + size_t(x * gl / page.largeur);
            a[i] += 255 * (1 - ((uint8_t(page.bits[y * octets + x / 8]) >> (7 - x % 8)) & 1));
            na[i] += 1;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < l; ++x) {
            const size_t i = size_t(y * gh / h) * gl + size_t(x * gl / l);
            b[i] += rendu.At(x0 + x, y0 + y);
            nb[i] += 1;
        }
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
    for (size_t i = 0; i < n; ++i) {
        const double va = a[i] / std::max(1.0, na[i]), vb = b[i] / std::max(1.0, nb[i]);
        sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
    }
    const double cov = sab / n - (sa / n) * (sb / n);
    const double va = saa / n - (sa / n) * (sa / n), vb = sbb / n - (sb / n) * (sb / n);
    return va <= 0 || vb <= 0 ? 0 : cov / std::sqrt(va * vb);
}

}  // namespace

// The transmission report: exit 2 before the outcome, 1 for an unknown job
// or once what went out is no longer kept; otherwise one page whose text
// says what the call did and whose image is the first page as it left.
TEST_F(EtatApercu, TheTransmissionReportSaysWhatWentOutAndShowsTheFirstPageSent) {
    const std::string recus = tmp_.Sous("recus");
    EcrireFichier(tmp_.Sous("systeme/KEL.ini"),
                  "[ZAZAZI]\nPORT=1\nUTIL=/AB/\nENTETE=N\nTENTATIVE=1\nPREFIXE=0\n"
                  "NOMENTETE=Cabinet Durand\nIDENTITE=+33 4 11 22 33 44\n[Ports]\n1=loopback:" +
                      recus + "\n");
    const std::string charte = std::string(VESKO_TEST_CHARTS) + "/itu1.pbm";
    const std::string envoye = AjouterPbm(charte, "145550010", "", 200, "envoye");
    const std::string occupe = AjouterPbm(charte, "145550001", "", 200, "occupe");
    const std::string pdf = tmp_.Sous("rapport.pdf");
    Execution avant = Client({"--dir", App(), "rapport", "--id", envoye, "--sortie", pdf}, Env());
    EXPECT_EQ(avant.statut, 2) << avant.erreurs;
    EXPECT_FALSE(fs::exists(pdf));
    EXPECT_EQ(Client({"--dir", App(), "rapport", "--id", "999"}, Env()).statut, 1);

    ASSERT_NO_FATAL_FAILURE(EnvoyerLaFile());

    Execution e = Client({"--dir", App(), "rapport", "--id", envoye, "--sortie", pdf}, Env());
    ASSERT_EQ(e.statut, 0) << e.erreurs;
    EXPECT_EQ(e.sortie, pdf + "\n");
    Execution info = Executer({Programme("pdfinfo"), pdf});
    EXPECT_NE(info.sortie.find("Pages:           1\n"), std::string::npos) << info.sortie;
    const std::string texte = Executer({Programme("pdftotext"), "-layout", pdf, "-"}).sortie;
    for (const char* attendu :
         {"Rapport d'émission", "Fax ", "Cabinet Durand", "+33 4 11 22 33 44", "0145550010",
          "+33 9999999999", "1 envoyée sur 1", "14400 bit/s", "Emission du document réalisée",
          "Tentatives", "Première page envoyée"})
        EXPECT_NE(texte.find(attendu), std::string::npos) << attendu << " in\n" << texte;
    EXPECT_NE(texte.find("ECM"), std::string::npos);

    // The image at its place is the first page sent, reduced: close to it,
    // far from a blank page or another one.
    ASSERT_EQ(
        Executer({Programme("pdftoppm"), "-r", "144", "-gray", pdf, tmp_.Sous("rendu")}).statut, 0);
    const Gris rendu = LirePgm(tmp_.Sous("rendu-1.pgm"));
    ASSERT_EQ(rendu.octets.size(), size_t(rendu.largeur) * size_t(rendu.hauteur));
    const auto parti = PagesDuTiff(App() + "/.vesko-envoyes/" + envoye + ".tif");
    ASSERT_EQ(parti.size(), 1u);
    const PageFax& page = parti[0];
    // Its size on paper, as fine-resolution fax pixels give it.
    const double pouces_l = page.largeur / 204.0, pouces_h = page.hauteur / 196.0;
    const double echelle =
        std::min(vesko::kVignette.largeur_max / pouces_l, vesko::kVignette.hauteur_max / pouces_h);
    // At 144 dpi, two pixels per point; the border line left out.
    const int x0 = int(2 * vesko::kVignette.x) + 3;
    const int y0 = int(2 * vesko::kVignette.y) + 3;
    const int l = int(2 * pouces_l * echelle) - 6, h = int(2 * pouces_h * echelle) - 6;
    ASSERT_TRUE(x0 + l <= rendu.largeur && y0 + h <= rendu.hauteur)
        << rendu.largeur << "x" << rendu.hauteur;
    PageFax renversee = page;
    std::reverse(renversee.bits.begin(), renversee.bits.end());
    EXPECT_GT(Ressemblance(rendu, x0, y0, l, h, page, l / 8, h / 8), 0.8)
        << "the thumbnail is not the page sent";
    EXPECT_LT(Ressemblance(rendu, x0, y0, l, h, renversee, l / 8, h / 8), 0.3);

    // A failed call has its report too, with what the attempt said.
    Execution r2 = Client({"--dir", App(), "rapport", "--id", occupe, "--sortie", pdf}, Env());
    ASSERT_EQ(r2.statut, 0) << r2.erreurs;
    const std::string texte2 = Executer({Programme("pdftotext"), pdf, "-"}).sortie;
    EXPECT_NE(texte2.find("Le numéro de fax est occupé"), std::string::npos) << texte2;
    EXPECT_NE(texte2.find("identité non reçue"), std::string::npos) << texte2;

    // The kept fax damaged since: the report keeps its figures and says the
    // page cannot be shown.
    EcrireFichier(App() + "/.vesko-envoyes/" + envoye + ".tif", "abîmé");
    Execution abime = Client({"--dir", App(), "rapport", "--id", envoye, "--sortie", pdf}, Env());
    ASSERT_EQ(abime.statut, 0) << abime.erreurs;
    const std::string texte3 = Executer({Programme("pdftotext"), pdf, "-"}).sortie;
    EXPECT_NE(texte3.find("1 envoyée sur 1"), std::string::npos) << texte3;
    EXPECT_NE(texte3.find("illisible"), std::string::npos) << texte3;

    // A call cut before its end never kept what went out: its report says
    // so, with the attempt's figures.
    fs::remove(App() + "/.vesko-envoyes/" + envoye + ".tif");
    Sql("UPDATE vesko_tentative SET Resultat = '" + std::string(vesko::kTexteEnvoiInterrompu) +
        "' WHERE IdFax = " + envoye);
    Execution coupe = Client({"--dir", App(), "rapport", "--id", envoye, "--sortie", pdf}, Env());
    ASSERT_EQ(coupe.statut, 0) << coupe.erreurs;
    EXPECT_NE(Executer({Programme("pdftotext"), pdf, "-"}).sortie.find("pas gardée"),
              std::string::npos);
    Sql("UPDATE vesko_tentative SET Resultat = '" + std::string(vesko::kTexteSucces) +
        "' WHERE IdFax = " + envoye);

    // What went out no longer kept: no report.
    Execution apres = Client({"--dir", App(), "rapport", "--id", envoye, "--sortie", pdf}, Env());
    EXPECT_EQ(apres.statut, 1);
    EXPECT_NE(apres.erreurs.find("n'est plus gardé"), std::string::npos) << apres.erreurs;
}
