#include "commun/banc_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "commun/etat_neuf.h"
#include "database/records.h"
#include "device/fabrique.h"
#include "etat/etat.h"
#include "server/fonction.h"
#include "server/host_form.h"
#include "settings/profile.h"
#include "util/boucle.h"

namespace vesko::test {
namespace {

// The scripted device: every action ends through the loop, the dial as the
// script says, with its nested work run while the send is under way.
class PeripheriqueScripte : public Peripherique {
  public:
    explicit PeripheriqueScripte(std::shared_ptr<ScriptPeripherique> s) : s_(std::move(s)) {}
    bool Ouvrir() override { return s_->ouverture; }
    void Fermer() override {}
    void Demarrer(int code, const ParametresFax& p, RappelFin fin) override {
        s_->appels.push_back({code, p});
        FinAction f;
        std::function<void()> pendant;
        if (code == 6 && s_->verifier_image && access(p.pic_file_name.c_str(), R_OK) != 0)
            f.fax_error = 32015;
        if (code == 3) {
            EnvoiScripte e;
            if (!s_->envois.empty()) {
                e = s_->envois.front();
                s_->envois.pop_front();
            }
            f.fax_error = e.fax_error;
            f.pages = e.pages;
            f.code_vitesse = e.code_vitesse;
            f.appel.correspondant = e.correspondant;
            f.appel.pages_fichier = e.pages;
            f.appel.pages_confirmees = e.fax_error == 0 ? e.pages : 0;
            f.appel.debit = e.fax_error == 0 ? 14400 : 0;
            f.appel.statut_t30 = e.fax_error == 0 ? 0 : e.statut_t30 == -2 ? 8 : e.statut_t30;
            f.appel.resultat_t30 = e.fax_error == 0 ? "OK" : "appel refusé";
            pendant = e.pendant;
            if (auto* h = dynamic_cast<HorlogeTest*>(&HorlogeCourante()))
                h->monotone_ += s_->duree_envoi;
        }
        auto pendant_action = s_->pendant_action;
        PosterSurBoucle([pendant, pendant_action, code, fin, f] {
            if (pendant_action) pendant_action(code);
            if (pendant) pendant();
            fin(f);
        });
    }
    void Annuler() override {}

  private:
    std::shared_ptr<ScriptPeripherique> s_;
};

}  // namespace

std::vector<std::string> ScriptPeripherique::numeros() const {
    std::vector<std::string> n;
    for (const auto& a : appels)
        if (a.action == 3) n.push_back(a.p.phone_number);
    return n;
}

BancFile::BancFile(const std::string& connexion) {
    repert = tmp_.Chemin() + "/";
    kel = repert + "systeme";
    mkdir(kel.c_str(), 0755);
    setenv("VESKO_SYSTEM_DIR", kel.c_str(), 1);
    fichier_app = repert + "client.ini";
    Kel("PORT", "1");
    Kel("UTIL", "/AB/");
    Kel("TENTATIVE", "3");
    Kel("ENTETE", "N");
    Kel("PREFIXE", "");
    if (!connexion.empty()) EcrireProfil(kel + "/KEL.ini", "Base", "Connexion", connexion);

    InstallerHorloge(&clock);
    auto s = script;
    InstallerFabriquePeripherique([s](int) -> std::unique_ptr<Peripherique> {
        return std::make_unique<PeripheriqueScripte>(s);
    });
    DefinirDelaiLiberationVerrous(std::chrono::milliseconds(0));
    InstallerFinProcessus([] {});
    frmFax().SetIntervalleTimer1(0);

    InitDonneeFax(repert, fichier_app);
    if (connexion.empty()) OuvrirClient();
}

BancFile::~BancFile() {
    if (client_) sqlite3_close(client_);
    Class_Terminate();
    TraiterEvenements();
    ReinitialiserEtat();
    InstallerFabriquePeripherique(nullptr);
    InstallerFinProcessus(nullptr);
    InstallerHorloge(nullptr);
}

void BancFile::Kel(const std::string& cle, const std::string& valeur) {
    EcrireProfil(kel + "/KEL.ini", "ZAZAZI", cle, valeur);
}

void BancFile::App(const std::string& cle, const std::string& valeur) {
    EcrireProfil(fichier_app, "Mailing", cle, valeur);
}

std::string BancFile::LireApp(const std::string& cle) {
    return LireProfil(fichier_app, "Mailing", cle, "", 500);
}

void BancFile::FermerClient() {
    if (client_) sqlite3_close(client_);
    client_ = nullptr;
}

void BancFile::OuvrirClient() {
    FermerClient();
    ASSERT_EQ(
        sqlite3_open_v2((repert + "FAX.MDB").c_str(), &client_, SQLITE_OPEN_READWRITE, nullptr),
        SQLITE_OK);
    sqlite3_busy_timeout(client_, 5000);
}

void BancFile::Executer(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(client_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << sql << ": " << (err ? err : "");
}

std::vector<std::vector<std::string>> BancFile::Requete(const std::string& sql) {
    return LignesSql(client_, sql);
}

std::vector<std::vector<std::string>> LignesSql(sqlite3* db, const std::string& sql) {
    std::vector<std::vector<std::string>> lignes;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        std::vector<std::string> l;
        for (int i = 0; i < sqlite3_column_count(st); ++i) {
            auto* t = sqlite3_column_text(st, i);
            l.push_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        lignes.push_back(l);
    }
    sqlite3_finalize(st);
    return lignes;
}

int BancFile::AjouterJob(const std::map<std::string, std::string>& champs) {
    std::map<std::string, std::string> c = {{"NumFax", "0145"},
                                            {"DateHeureCreat", "2026-12-14 09:00:00"},
                                            {"DateHeureEnv", "2026-12-14 10:00:00"},
                                            {"Concepteur", "AB"},
                                            {"FichierPCX", "doc.pcx"},
                                            {"EnCours", "N"},
                                            {"IdTiers", "T1"},
                                            {"NomTiers", "Dupont"},
                                            {"TitreFax", "Devis"},
                                            {"Mailing", "0"}};
    for (const auto& [k, v] : champs) c[k] = v;
    std::string noms, valeurs;
    for (const auto& [k, v] : c) {
        noms += (noms.empty() ? "" : ",") + k;
        if (v == "<null>") {
            valeurs += std::string(valeurs.empty() ? "" : ",") + "NULL";
        } else {
            std::string echappe;
            for (char ch : v) echappe += ch == '\'' ? std::string("''") : std::string(1, ch);
            valeurs += std::string(valeurs.empty() ? "" : ",") + "'" + echappe + "'";
        }
    }
    Executer("INSERT INTO ListeFax(" + noms + ") VALUES(" + valeurs + ")");
    return static_cast<int>(sqlite3_last_insert_rowid(client_));
}

void BancFile::CreerFichier(const std::string& nom) { std::ofstream(repert + nom) << "image"; }

bool BancFile::FichierExiste(const std::string& nom) const {
    return access((repert + nom).c_str(), F_OK) == 0;
}

}  // namespace vesko::test
