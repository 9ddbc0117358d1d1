// Our modem device against efax, over the rig: what we send arrives pixel
// for pixel; and the rig itself carries efax's fax to a terminal of ours.
#include <gtest/gtest.h>

#include <filesystem>

#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/modem/modem_class1.h"
#include "device/modem/options_modem.h"
#include "device/modem/port_serie.h"
#include "device/modem/session_class1.h"
#include "modem/outils_banc.h"

namespace vesko {
namespace {

using test::BancModem;
using test::Page;
using test::Processus;
using test::RepertoireTemporaire;

struct Envoi {
    modem::ResultatSession r;
    std::vector<Page> recues;
    std::string journal_efax;
};

// Sends `pages` from modem A to efax answering on modem B.
Envoi EnvoyerAEfax(const std::vector<Page>& pages, bool deux_d, int modems) {
    RepertoireTemporaire dir;
    BancModem banc(dir.Chemin());
    const std::string tiff = dir.Sous("envoi.tif");
    test::EcrireTiff(tiff, pages, deux_d);
    Processus efax({"efax", "-d", banc.B(), "-o1", "-iS0=1", "-w", "-v", "ewinchrmaf", "-r",
                    dir.Sous("recu")},
                   dir.Sous("efax.log"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // efax sets the modem up

    Envoi e;
    modem::PortSerie port;
    std::string motif;
    EXPECT_EQ(port.Ouvrir(banc.A(), 115200, dir.Chemin(), motif), 0) << motif;
    modem::ModemClass1 m(port, std::getenv("VESKO_TRACE_MODEM") != nullptr);
    modem::OptionsSession o;
    o.fichier_fax = tiff;
    o.numero = "5551234";
    o.modems = modems;
    o.identite = "+33 1 23 45 67 89";
    e.r = modem::EnvoyerParModem(m, o, [] { return false; });
    efax.Attendre(20);
    e.journal_efax = test::LireFichier(dir.Sous("efax.log"));
    for (int n = 1; n <= static_cast<int>(pages.size()); ++n) {
        char suffixe[16];
        std::snprintf(suffixe, sizeof suffixe, ".%03d", n);
        for (const Page& p : test::LireTiff(dir.Sous("recu") + suffixe)) e.recues.push_back(p);
    }
    return e;
}

TEST(ModemOverRig, EfaxReceivesOurPagesPixelForPixel) {
    const std::vector<Page> pages = {test::PageDeTest(300), test::PageDeTest(180)};
    const Envoi e = EnvoyerAEfax(pages, true, modem::ModemsPourFaxSpeed(5));
    ASSERT_EQ(e.r.fax_error, 0) << e.journal_efax;
    EXPECT_EQ(e.r.pages_confirmees, 2);
    ASSERT_EQ(e.recues.size(), pages.size()) << e.journal_efax;
    for (size_t i = 0; i < pages.size(); ++i) {
        const Page envoyee = test::SansBlancEnHaut(pages[i]);
        const Page recue = test::SansBlancEnHaut(e.recues[i]);
        EXPECT_EQ(test::LignesDifferentes(envoyee, recue), 0) << "page " << i + 1;
    }
}

}  // namespace
}  // namespace vesko
