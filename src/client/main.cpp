// vesko-client: puts fax jobs into the queue, shows the queue and the logs,
// and drives the server object over the session bus.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "client/apercu.h"
#include "client/client.h"
#include "client/etat_client.h"
#include "util/erreur.h"

namespace {

const char* const kUsage =
    "Usage : vesko-client [--dir RÉPERTOIRE] COMMANDE [OPTIONS]\n"
    "\n"
    "  --dir RÉPERTOIRE   répertoire des données (FAX.MDB, images) ; défaut : le répertoire "
    "courant\n"
    "                     (avec [Base] Connexion dans KEL.ini, les tables sont dans PostgreSQL)\n"
    "\n"
    "Commandes :\n"
    "  ajouter --numero N --image FICHIER [--utilisateur CODE] [--quand \"AAAA-MM-JJ HH:MM:SS\"]\n"
    "          [--mailing] [--tiers CODE] [--nom NOM] [--titre TITRE]\n"
    "        met un fax dans la file (ListeFax) ; l'image PCX/DCX est copiée dans le répertoire\n"
    "  lister [file|journal|erreur|mailing|tout]\n"
    "        affiche la file d'attente et les journaux (défaut : tout)\n"
    "  tenir --ini FICHIER [--jusqua-vide] [--delai SECONDES] [--quitter]\n"
    "        crée l'objet serveur, appelle InitDonneeFax et reste connecté jusqu'à Ctrl-C,\n"
    "        ou jusqu'à ce que la file soit vide ; --quitter appelle Quit à la fin\n"
    "  document --sortie FICHIER.pcx|FICHIER.dcx [--dpi N] PAGE.pbm [PAGE.pbm ...]\n"
    "        fait un document à faxer (PCX d'une page, DCX de plusieurs) de pages PBM\n"
    "  etat\n"
    "        dit si un serveur tourne pour cet utilisateur et ce qu'il fait (sans en démarrer\n"
    "        un), la file (échus, à venir, en cours et sur quel poste), les derniers résultats ;\n"
    "        sans --dir, le répertoire du serveur en marche\n"
    "  apercu --id IDFAX [--sortie DOSSIER]\n"
    "        rend l'image du fax IDFAX de la file telle que le correspondant la recevra\n"
    "        (pages de 1728 points, en-tête si ENTETE=O) en PNG dans DOSSIER (défaut : .)\n"
    "  veille | reveil | quitter\n"
    "        MiseEnVeille, ActiveFax ou Quit sur le serveur\n"
    "\n"
    "Codes de sortie : 0 succès, 1 erreur, 2 délai dépassé, 64 usage incorrect.\n";

int Usage(const std::string& message) {
    if (!message.empty()) std::cerr << "vesko-client: " << message << "\n\n";
    std::cerr << kUsage;
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesko::client;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string repert = ".";
    bool repert_donne = false;
    size_t i = 0;
    if (i < args.size() && (args[i] == "--help" || args[i] == "-h")) {
        std::cout << kUsage;
        return 0;
    }
    if (i + 1 < args.size() && args[i] == "--dir") {
        repert = args[i + 1];
        repert_donne = true;
        i += 2;
    }
    if (i >= args.size()) return Usage("commande manquante");
    const std::string commande = args[i++];

    // Options of the form --name [value]; flags take no value.
    const std::vector<std::string> drapeaux = {"--mailing", "--jusqua-vide", "--quitter"};
    std::map<std::string, std::string> opt;
    std::vector<std::string> positionnels;
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.rfind("--", 0) == 0) {
            if (std::find(drapeaux.begin(), drapeaux.end(), a) != drapeaux.end()) {
                opt.insert_or_assign(a, std::string(1, '1'));
            } else if (i + 1 < args.size()) {
                opt[a] = args[++i];
            } else {
                return Usage("valeur manquante après " + a);
            }
        } else {
            positionnels.push_back(a);
        }
    }
    auto prendre = [&](const std::string& nom) {
        auto it = opt.find(nom);
        if (it == opt.end()) return std::string();
        std::string v = it->second;
        opt.erase(it);
        return v;
    };

    try {
        if (commande == "ajouter") {
            NouveauJob job;
            job.numero = prendre("--numero");
            job.image = prendre("--image");
            job.utilisateur = prendre("--utilisateur");
            job.quand = prendre("--quand");
            job.mailing = !prendre("--mailing").empty();
            job.id_tiers = prendre("--tiers");
            job.nom_tiers = prendre("--nom");
            job.titre = prendre("--titre");
            if (!opt.empty()) return Usage("option inconnue : " + opt.begin()->first);
            std::cout << AjouterJob(repert, job) << std::endl;
            return 0;
        }
        if (commande == "lister") {
            const std::string quoi = positionnels.empty() ? "tout" : positionnels[0];
            const std::map<std::string, std::vector<std::string>> tables = {
                {"file", {"ListeFax"}},
                {"journal", {"Journal"}},
                {"erreur", {"Erreur"}},
                {"mailing", {"ResultatMailing"}},
                {"tout", {"ListeFax", "Journal", "Erreur", "ResultatMailing"}}};
            auto it = tables.find(quoi);
            if (it == tables.end() || !opt.empty()) return Usage("que lister ? " + quoi);
            for (const auto& t : it->second) AfficherTable(repert, t);
            return 0;
        }
        if (commande == "tenir") {
            OptionsTenue o;
            const std::string ini = prendre("--ini");
            o.jusqua_vide = !prendre("--jusqua-vide").empty();
            o.quitter = !prendre("--quitter").empty();
            const std::string delai = prendre("--delai");
            if (!delai.empty()) o.delai_max_s = std::atoi(delai.c_str());
            if (ini.empty()) return Usage("--ini FICHIER est obligatoire pour tenir");
            if (!opt.empty()) return Usage("option inconnue : " + opt.begin()->first);
            return Tenir(repert, ini, o);
        }
        if (commande == "document") {
            const std::string sortie = prendre("--sortie");
            const std::string dpi = prendre("--dpi");
            if (sortie.empty() || positionnels.empty())
                return Usage("document : --sortie et au moins une page PBM sont obligatoires");
            if (!opt.empty()) return Usage("option inconnue : " + opt.begin()->first);
            FaireDocument(sortie, positionnels, dpi.empty() ? 200 : std::atoi(dpi.c_str()));
            return 0;
        }
        if (commande == "etat") {
            if (!opt.empty() || !positionnels.empty()) return Usage("etat ne prend pas d'option");
            return AfficherEtat(repert, repert_donne);
        }
        if (commande == "apercu") {
            const std::string id = prendre("--id");
            const std::string dossier = prendre("--sortie");
            if (!opt.empty()) return Usage("option inconnue : " + opt.begin()->first);
            if (!positionnels.empty()) return Usage("apercu ne prend pas d'argument");
            char* fin = nullptr;
            const long n = id.empty() ? 0 : std::strtol(id.c_str(), &fin, 10);
            if (id.empty() || *fin != '\0' || n <= 0 || n > 2147483647L)
                return Usage("apercu : --id IDFAX (un nombre positif) est obligatoire");
            const std::string sortie = dossier.empty() ? std::string(1, '.') : dossier;
            const ReglagesApercu reglages = LireReglagesApercu();
            for (const auto& f : FaireApercu(repert, static_cast<int>(n), sortie, reglages))
                std::cout << f << '\n';
            if (!reglages.longueur_connue) std::cerr << kNoteLongueurInconnue << std::endl;
            return 0;
        }
        const std::map<std::string, std::string> methodes = {
            {"veille", "MiseEnVeille"}, {"reveil", "ActiveFax"}, {"quitter", "Quit"}};
        if (auto it = methodes.find(commande); it != methodes.end()) return Appeler(it->second, {});
        return Usage("commande inconnue : " + commande);
    } catch (const vesko::ErreurVesko& e) {
        std::cerr << "vesko-client: " << e.what() << std::endl;
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "vesko-client: " << e.what() << std::endl;
        return 1;
    }
}
