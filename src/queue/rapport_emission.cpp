#include "queue/rapport_emission.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "database/moteur.h"
#include "database/moteur_erreurs.h"
#include "database/records.h"
#include "device/codes_fax.h"
#include "device/image/convertisseur.h"
#include "device/image/image_binaire.h"
#include "device/image/tiff_fax.h"
#include "queue/fax_envoye.h"
#include "queue/issue_job.h"
#include "queue/ligne_job.h"
#include "queue/tentative_job.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/texte.h"

namespace vesko {
namespace {

namespace fs = std::filesystem;

// The reduced image holds two of its pixels per point: sharp enough on
// paper, small in the file.
constexpr double kPixelsParPoint = 2;

std::string Fax(int32_t id) { return "fax " + std::to_string(id); }

std::string Texte(const Valeur& v) {
    if (v.EstVide() || v.EstNul()) return "";
    if (v.Genre() == GenreValeur::Date) return v.EnDate().TexteJma();
    return v.EnTexte();
}

// What the report says, in its order.
using Lignes = decltype(DemandeRapport::lignes);

// The first page of the fax file as sent, once read.
struct PremierePage {
    ImageBinaire page;
    double largeur_pt = 0, hauteur_pt = 0;  // as drawn on the report
};

std::optional<PremierePage> LirePremierePage(const std::string& chemin) {
    LecteurTiffFax lecteur;
    PremierePage p;
    if (lecteur.Ouvrir(chemin) != 0 || lecteur.NombrePages() < 1 ||
        lecteur.LirePage(0, p.page) != 0 || p.page.largeur <= 0 || p.page.hauteur <= 0)
        return std::nullopt;
    // A fax page's pixels are not square: its size on paper comes from its
    // resolutions (fine when unknown).
    const double pouces_l = p.page.largeur / double(p.page.dpi_h > 0 ? p.page.dpi_h : 204);
    const double pouces_h = p.page.hauteur / double(p.page.dpi_v > 0 ? p.page.dpi_v : 196);
    const double echelle =
        std::min(kVignette.largeur_max / pouces_l, kVignette.hauteur_max / pouces_h);
    p.largeur_pt = pouces_l * echelle;
    p.hauteur_pt = pouces_h * echelle;
    return p;
}

// The page reduced by averaging each box of its pixels into one grey pixel
// (255 white), as the report draws it.
void Reduire(const PremierePage& p, DemandeRapport& d) {
    const int l = std::max(1, static_cast<int>(p.largeur_pt * kPixelsParPoint));
    const int h = std::max(1, static_cast<int>(p.hauteur_pt * kPixelsParPoint));
    std::vector<uint32_t> noirs(static_cast<size_t>(l) * h), comptes(noirs.size());
    const ImageBinaire& page = p.page;
    for (int y = 0; y < page.hauteur; ++y) {
        const size_t ligne = static_cast<size_t>(static_cast<long long>(y) * h / page.hauteur) * l;
        for (int x = 0; x < page.largeur; ++x) {
            const size_t i =
                ligne + static_cast<size_t>(static_cast<long long>(x) * l / page.largeur);
            noirs[i] += page.Noir(x, y);
            ++comptes[i];
        }
    }
    d.largeur_px = l;
    d.hauteur_px = h;
    d.largeur_pt = p.largeur_pt;
    d.hauteur_pt = p.hauteur_pt;
    d.gris.resize(noirs.size());
    for (size_t i = 0; i < noirs.size(); ++i)
        d.gris[i] = static_cast<uint8_t>(
            comptes[i] == 0 ? 255 : 255 - (255 * noirs[i] + comptes[i] / 2) / comptes[i]);
}

}  // namespace

bool EcrireRapportEmission(dao::Database& base, const std::string& repert, int32_t id,
                           const std::string& chemin) {
    if (auto file = OuvrirTableSiPresente(base, "ListeFax")) {
        file->SetIndex("IdFax");
        file->Seek("=", Valeur(id));
        const bool en_file = !file->NoMatch();
        file->Close();
        if (en_file) return false;
    }
    const auto lien = LireLienIssue(base, id);
    if (!lien)
        throw ErreurVesko(dao::kErrNoCurrentRecord,
                          "Le " + Fax(id) + " est inconnu (ni dans la file, ni dans les journaux)");
    auto rs = base.OpenRecordset(lien->table);
    try {
        rs->SetBookmark(dao::Bookmark{lien->ligne});
    } catch (const ErreurVesko&) {
        throw ErreurVesko(dao::kErrRecordDeleted,
                          "La ligne de " + lien->table + " du " + Fax(id) +
                              " a été purgée : son rapport n'est plus gardé");
    }
    const bool mailing = EgauxSansCasse(lien->table, "ResultatMailing");
    const bool journal = EgauxSansCasse(lien->table, "Journal");
    const std::string resultat = Texte(rs->GetField("Resultat"));
    const std::string num_fax = mailing ? "" : Texte(rs->GetField("NumFax"));
    const std::string quand = mailing ? Texte(lien->quand) : Texte(rs->GetField("DateHeureEnv"));
    const std::string essais = mailing ? "" : Texte(rs->GetField("Tentative"));
    const std::string duree_journal = journal ? Texte(rs->GetField("Duree")) : "";
    rs->Close();

    const std::vector<TentativeJob> tentatives = LireTentatives(base, id);
    const std::string envoye = CheminFaxEnvoye(repert, id);
    std::optional<PremierePage> premiere;
    bool jamais_garde = false;
    if (!tentatives.empty()) {
        // Not there: gone with its days ([Rapports] Conserver), or never
        // kept, its call cut before its end (the process stopped or was
        // killed during it; what went out is kept once the call is over).
        // The latter still has its report, its page said missing.
        jamais_garde = !fs::is_regular_file(envoye) &&
                       tentatives.back().resultat == kTexteEnvoiInterrompu;
        if (!fs::is_regular_file(envoye) && !jamais_garde)
            throw ErreurVesko(kErreurFichierIntrouvable,
                              "Ce qui est parti pour le " + Fax(id) +
                                  " n'est plus gardé ([Rapports] Conserver dans KEL.ini) : son "
                                  "rapport n'est plus gardé");
        // A kept file that does not read (damaged since, or a device that
        // keeps no picture) still leaves the report its figures: the page
        // is said missing rather than the whole report refused.
        if (!jamais_garde) premiere = LirePremierePage(envoye);
    }

    const IdentitePoste poste = LireIdentitePoste();
    Lignes lignes = {{"Émetteur", poste.nom_entete}, {"Identité", poste.identite}};
    if (!tentatives.empty()) {
        const TentativeJob& t = tentatives.back();
        lignes.push_back({"Numéro composé", t.numero_compose});
        lignes.push_back(
            {"Correspondant", t.correspondant.empty() ? "identité non reçue" : t.correspondant});
        lignes.push_back({"Date et heure", quand.empty() ? t.fin.TexteJma() : quand});
        lignes.push_back({"Durée", (journal && !duree_journal.empty()
                                        ? duree_journal
                                        : std::to_string(t.fin.secondes - t.debut.secondes)) +
                                       " s"});
        lignes.push_back({"Pages", std::to_string(t.pages_envoyees) + " envoyée" +
                                       (t.pages_envoyees > 1 ? "s" : "") + " sur " +
                                       std::to_string(t.pages)});
        lignes.push_back({"Vitesse", t.debit > 0 ? std::to_string(t.debit) + " bit/s" : ""});
        lignes.push_back({"ECM", t.ecm ? "oui" : "non"});
    } else {
        // Never dialled (a number or a picture refused before the call).
        lignes.push_back({"Numéro composé", num_fax.empty() ? "" : PrefixePoste() + num_fax});
        lignes.push_back({"Correspondant", "pas d'appel"});
        lignes.push_back({"Date et heure", quand});
    }
    lignes.push_back({"Résultat", resultat});
    lignes.push_back({"Tentatives", essais.empty() ? std::to_string(tentatives.size()) : essais});
    lignes.push_back({"Poste", lien->poste});
    if (jamais_garde)
        lignes.push_back({"Première page", "pas gardée : l'appel s'est arrêté avant sa fin"});
    else if (!tentatives.empty() && !premiere)
        lignes.push_back({"Première page", "illisible dans le fax gardé " + envoye});

    DemandeRapport demande;
    demande.id_fax = id;
    demande.lignes = std::move(lignes);
    if (premiere) Reduire(*premiere, demande);
    DessinerRapport(demande, chemin);
    return true;
}

}  // namespace vesko
