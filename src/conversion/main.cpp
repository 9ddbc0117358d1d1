// vesko-conversion: the converter program (device/image/convertisseur.h),
// executed by the server and the client as the child that reads a document
// or draws a transmission report. Its caller gives it the mode and the
// descriptors it works on; it is not meant to be run by hand.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "conversion/apercu_pages.h"
#include "conversion/dessin_rapport.h"
#include "conversion/document_enfant.h"
#include "conversion/premiere_page.h"
#include "device/image/convertisseur.h"
#include "device/image/document.h"
#include "device/image/programme_externe.h"
#include "util/erreur.h"

namespace {

constexpr int kUsage = 64;

// A descriptor number from the command line, -1 included; -2 for anything
// else.
int Descripteur(const char* texte) {
    char* fin = nullptr;
    const long n = std::strtol(texte, &fin, 10);
    if (fin == texte || *fin != '\0' || n < -1 || n > 1024) return -2;
    return static_cast<int>(n);
}

// Descriptors past `dernier` are none of ours: whatever the caller left open
// without close-on-exec stays out of the readers' reach.
void FermerAuDela(int dernier) { ::close_range(static_cast<unsigned>(dernier) + 1, ~0U, 0); }

int Usage() {
    std::fprintf(stderr,
                 "usage : vesko-conversion document FD_IMAGE FD_FAX FD_TUBE | expliquer FD_IMAGE "
                 "| rapport | apercu SORTIE ID TEMPORAIRE ENVOYE IMAGE NUMERO ENTETE IDENTITE "
                 "NOM_ENTETE\n(programme interne de Vesko, lancé par vesko et vesko-client)\n");
    return kUsage;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "document" && argc == 5) {
        const int image = Descripteur(argv[2]), fax = Descripteur(argv[3]),
                  tube = Descripteur(argv[4]);
        if (image < 0 || fax < -1 || tube < 0) return Usage();
        FermerAuDela(std::max({image, fax, tube, STDERR_FILENO}));
        vesko::ConvertirDocument(image, fax, tube);
    }
    if (mode == "expliquer" && argc == 3) {
        const int image = Descripteur(argv[2]);
        if (image < -1) return Usage();
        FermerAuDela(std::max(image, STDERR_FILENO));
        const std::string texte = vesko::PourquoiRefusDocument(image);
        return vesko::EcrireTout(STDOUT_FILENO, texte.data(), texte.size()) ? 0 : 1;
    }
    if (mode == "rapport" && argc == 2) {
        FermerAuDela(STDERR_FILENO);
        vesko::DemandeRapport demande;
        if (!vesko::LireDemandeRapport(STDIN_FILENO, demande)) {
            std::fprintf(stderr, "demande de rapport illisible\n");
            return 2;
        }
        // A kept fax that does not read (damaged since, or a device that
        // keeps no picture) leaves the report its figures, the page said
        // unreadable in place of its image.
        if (!demande.fax_envoye.empty() &&
            !vesko::ReduirePremierePage(demande.fax_envoye, demande)) {
            demande.lignes.push_back(
                {"Première page", "illisible dans le fax gardé " + demande.fax_envoye});
            demande.largeur_px = demande.hauteur_px = 0;
            demande.largeur_pt = demande.hauteur_pt = 0;
            demande.gris.clear();
        }
        const std::string echec = vesko::DessinerRapportPdf(demande, STDOUT_FILENO);
        if (echec.empty()) return 0;
        std::fprintf(stderr, "%s\n", echec.c_str());
        return 1;
    }
    if (mode == "apercu") {
        FermerAuDela(STDERR_FILENO);
        vesko::DemandeApercu demande;
        if (!vesko::LireDemandeApercu({argv + 2, argv + argc}, demande)) return Usage();
        std::string reponse;
        try {
            reponse = vesko::EncoderIssueApercu(vesko::RendreApercu(demande));
        } catch (const vesko::ErreurVesko& e) {
            reponse = vesko::EncoderEchecApercu(e.Numero(), e.Description());
        } catch (const std::exception& e) {
            reponse = vesko::EncoderEchecApercu(vesko::kErreurAccesChemin, e.what());
        }
        return vesko::EcrireTout(STDOUT_FILENO, reponse.data(), reponse.size()) ? 0 : 1;
    }
    return Usage();
}
