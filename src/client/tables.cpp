#include <strings.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <sstream>

#include "client/client.h"
#include "database/engine.h"
#include "database/engine_erreurs.h"
#include "database/ouverture.h"
#include "etat/etat.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/nom_fichier.h"

namespace vesko::client {

namespace {

namespace fs = std::filesystem;

std::string EnTexte(const Valeur& v) {
    switch (v.Genre()) {
        case GenreValeur::Vide:
        case GenreValeur::Nul:
            return "";
        case GenreValeur::Date:
            return v.EnDate().TexteIso();
        case GenreValeur::Booleen:
            return v.EnBooleen() ? "oui" : "non";
        default:
            return v.EnTexte();
    }
}

// Width of a UTF-8 text in characters, for aligning accented French texts.
size_t Largeur(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

int AjouterJob(const std::string& repert, const NouveauJob& job) {
    if (job.numero.empty()) throw ErreurVesko(5, "Numéro de fax manquant (--numero).");
    if (job.image.empty()) throw ErreurVesko(5, "Fichier image manquant (--image).");
    if (!fs::is_regular_file(job.image))
        throw ErreurVesko(53, "Fichier image introuvable : " + job.image);

    // The picture travels into the data directory under its own plain name,
    // the form the server accepts.
    const std::string nom = fs::path(job.image).filename().string();
    if (!EstNomFichierSimple(nom) || nom.size() > 50)
        throw ErreurVesko(5, "Nom de fichier image invalide (50 caractères au plus) : " + nom);
    const fs::path cible = fs::path(repert) / nom;
    std::error_code ec;
    if (!fs::equivalent(job.image, cible, ec))
        fs::copy_file(job.image, cible, fs::copy_options::overwrite_existing);

    DateHeure quand = HorlogeCourante().Maintenant();
    if (!job.quand.empty()) {
        auto d = DateHeure::Lire(job.quand);
        if (!d) throw ErreurVesko(13, "Date invalide (AAAA-MM-JJ HH:MM:SS attendu) : " + job.quand);
        quand = *d;
    }

    auto base = OuvrirBaseFax(repert, true);
    auto rs = base->OpenRecordset("ListeFax");
    rs->AddNew();
    rs->SetField("NumFax", Valeur(job.numero));
    rs->SetField("DateHeureCreat", Valeur(HorlogeCourante().Maintenant()));
    rs->SetField("DateHeureEnv", Valeur(quand));
    rs->SetField("Concepteur", Valeur(job.utilisateur));
    rs->SetField("FichierPCX", Valeur(nom));
    rs->SetField("EnCours", Valeur("N"));
    rs->SetField("IdTiers", Valeur(job.id_tiers));
    rs->SetField("NomTiers", Valeur(job.nom_tiers));
    rs->SetField("TitreFax", Valeur(job.titre));
    rs->SetField("Mailing", Valeur(job.mailing));
    rs->Update();
    rs->SetBookmark(rs->LastModified());
    const int id = rs->GetField("IdFax").EnLong();
    rs->Close();
    base->Close();
    return id;
}

int CompterJobs(const std::string& repert) {
    auto base = OuvrirBaseFax(repert, false);
    auto rs = base->OpenRecordset("ListeFax");
    int n = 0;
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) ++n;
    rs->Close();
    base->Close();
    return n;
}

void AfficherTable(const std::string& repert, const std::string& table) {
    auto base = OuvrirBaseFax(repert, false);
    std::vector<std::string> noms;
    for (const auto& def : base->TableDefs()) {
        if (strcasecmp(def.Name.c_str(), table.c_str()) != 0) continue;
        for (const auto& f : def.Fields) noms.push_back(f.Name);
    }
    if (noms.empty()) throw ErreurVesko(3078, "Table introuvable : " + table);

    std::vector<std::vector<std::string>> lignes{noms};
    auto rs = base->OpenRecordset(table);
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext()) {
        std::vector<std::string> l;
        for (const auto& n : noms) l.push_back(EnTexte(rs->GetField(n)));
        lignes.push_back(std::move(l));
    }
    rs->Close();
    base->Close();

    std::vector<size_t> largeurs(noms.size(), 0);
    for (const auto& l : lignes)
        for (size_t i = 0; i < l.size(); ++i) largeurs[i] = std::max(largeurs[i], Largeur(l[i]));

    std::cout << table << " (" << lignes.size() - 1 << " ligne" << (lignes.size() == 2 ? "" : "s")
              << ")\n";
    for (size_t r = 0; r < lignes.size(); ++r) {
        std::ostringstream out;
        for (size_t i = 0; i < noms.size(); ++i) {
            out << (i ? " | " : "") << lignes[r][i]
                << std::string(largeurs[i] - Largeur(lignes[r][i]), ' ');
        }
        std::cout << out.str() << '\n';
        if (r == 0) {
            for (size_t i = 0; i < noms.size(); ++i)
                std::cout << (i ? "-+-" : "") << std::string(largeurs[i], '-');
            std::cout << '\n';
        }
    }
    std::cout << std::endl;
}

}  // namespace vesko::client
