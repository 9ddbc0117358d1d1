// A fax call between two terminals of ours over real UDP sockets on
// 127.0.0.1, in T.38 (UDPTL) and in G.711 (RTP): what arrives is the page
// sent, pixel for pixel. The line is driven as fast as the CPU allows: both
// ends get their 20 ms ticks in turn, and each reads what the other sent.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "commun/outils_banc.h"
#include "commun/repertoire_temporaire.h"
#include "device/sip/media_fax.h"
#include "device/sip/prise_udp.h"

namespace vesko::sip {
namespace {

using test::Page;
using test::RepertoireTemporaire;

// Faire runs both ends in one thread. It opens a socket for each, builds a media object on it,
// then on each tick calls Cadence on both ends and hands every datagram waiting to the receiver's
// Datagramme. The loop ends when both EtatT30 say fini, or when the ticks run out. The states
// outlive the media objects, so the outcome is copied from them at the end, and the pages are read
// back from the receiver's file. AttendreIdentiques then checks the sender's view of the call and
// the pages themselves.
struct Bout {
    PriseUdp prise;
    EtatT30 etat;
    // Declared last, so it is destroyed first: it is built on the socket and the state above.
    std::unique_ptr<MediaFax> media;
};

enum class Mode { T38, Audio };

struct Appel {
    EtatT30 emetteur, recepteur;
    std::vector<Page> recues;
    long long etrangers = 0;
};

Appel Faire(Mode mode, const std::vector<Page>& pages, int perte, bool intrus = false) {
    RepertoireTemporaire dir;
    test::EcrireTiff(dir.Sous("envoi.tif"), pages, true);
    Bout a, b;
    std::string motif;
    EXPECT_TRUE(a.prise.Ouvrir("127.0.0.1", 0, 0, motif)) << motif;
    EXPECT_TRUE(b.prise.Ouvrir("127.0.0.1", 0, 0, motif)) << motif;
    // Port 0 lets the system choose, so these addresses can only be formed once both sockets are
    // open. Each end is given the other's.
    const Extremite vers_a = *Extremite::Depuis("127.0.0.1", a.prise.Port());
    const Extremite vers_b = *Extremite::Depuis("127.0.0.1", b.prise.Port());
    ParametresT30 pa, pb;
    pa.appelant = true;
    pa.fichier_emis = dir.Sous("envoi.tif");
    pa.identite = "+33 1 23 45 67 89";
    pb.appelant = false;
    pb.fichier_recu = dir.Sous("recu.tif");
    const bool trace = std::getenv("VESKO_TRACE_SIP") != nullptr;
    if (mode == Mode::T38) {
        ParametresT38 t38;
        t38.redondance = 3;
        a.media = std::make_unique<MediaT38>(a.prise, vers_b, pa, t38, a.etat, trace);
        b.media = std::make_unique<MediaT38>(b.prise, vers_a, pb, t38, b.etat, trace);
    } else {
        a.media =
            std::make_unique<MediaAudio>(a.prise, vers_b, LoiG711::Pcma, 8, pa, a.etat, trace);
        b.media =
            std::make_unique<MediaAudio>(b.prise, vers_a, LoiG711::Pcma, 8, pb, b.etat, trace);
    }
    a.media->SimulerPerte(perte, 1);
    b.media->SimulerPerte(perte, 2);
    PriseUdp autre;
    EXPECT_TRUE(autre.Ouvrir("127.0.0.1", 0, 0, motif));

    // One buffer serves both ends, because a datagram is handled before the next is read.
    uint8_t tampon[2048];
    // Ten minutes of line time at most.
    for (int tic = 0; tic < 30000 && !(a.etat.fini && b.etat.fini); ++tic) {
        a.media->Cadence();
        b.media->Cadence();
        if (intrus) {
            // Someone else sends look-alike packets to our port.
            const uint8_t faux[] = {0x80, 0x08, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0xD5, 0xD5};
            const uint8_t faux_udptl[] = {0x00, 0x01, 0x01, 0x42, 0x00, 0x00};
            // One forged packet per tick, sent before the sockets are read, so that it waits among
            // the peer's real ones. Only the sender's port is targeted, and only its count of
            // strangers is returned.
            autre.Envoyer(vers_a, mode == Mode::T38 ? std::span<const uint8_t>(faux_udptl)
                                                    : std::span<const uint8_t>(faux));
        }
        for (Bout* x : {&a, &b}) {
            const Extremite de = x == &a ? vers_b : vers_a;
            // Drains the queue, since several datagrams may have come in one tick.
            while (auto n = x->prise.Recevoir(de, tampon)) {
                x->media->Datagramme(std::span<const uint8_t>(tampon, *n));
            }
        }
    }
    a.media->Terminer();
    b.media->Terminer();
    Appel r;
    r.etrangers = a.prise.Etrangers();
    a.media.reset();
    b.media.reset();  // closes the received file
    r.emetteur = a.etat;
    r.recepteur = b.etat;
    // Must stay after the reset of b.media: until then the file is still open for writing.
    r.recues = test::LireTiff(dir.Sous("recu.tif"));
    return r;
}

void AttendreIdentiques(const std::vector<Page>& envoyees, const Appel& r) {
    EXPECT_EQ(r.emetteur.statut, 0);
    EXPECT_EQ(r.emetteur.pages_confirmees, static_cast<int>(envoyees.size()));
    // Stops this helper before the loop could index a page that never came; the calling test still
    // goes on.
    ASSERT_EQ(r.recues.size(), envoyees.size());
    for (size_t i = 0; i < envoyees.size(); ++i) {
        EXPECT_TRUE(r.recues[i].lignes == envoyees[i].lignes) << "page " << i + 1;
    }
}

TEST(MediaT38, APageArrivesPixelForPixelWithEcm) {
    const std::vector<Page> pages = {test::LirePagePbm(VESKO_TEST_CHARTS "/itu1.pbm")};
    const Appel r = Faire(Mode::T38, pages, 0);
    AttendreIdentiques(pages, r);
    EXPECT_TRUE(r.emetteur.ecm);
    EXPECT_EQ(r.emetteur.debit, 14400);
}

TEST(MediaT38, ThreePagesCrossALineLosingTenPercentEachWay) {
    // Three different heights, so a page lost, repeated or out of place fails the comparison.
    const std::vector<Page> pages = {test::PageDeTest(1100), test::PageDeTest(900),
                                     test::PageDeTest(1200)};
    const Appel r = Faire(Mode::T38, pages, 10);
    AttendreIdentiques(pages, r);
}

TEST(MediaT38, PacketsFromAnyoneButThePeerAreDropped) {
    const std::vector<Page> pages = {test::PageDeTest(300)};
    const Appel r = Faire(Mode::T38, pages, 0, true);
    AttendreIdentiques(pages, r);
    // Without this count the test could pass with no forged packet ever arriving. At one per tick,
    // 100 of them take only 2 s of line time.
    EXPECT_GT(r.etrangers, 100);
}

TEST(MediaAudio, APageArrivesPixelForPixelOverG711) {
    const std::vector<Page> pages = {test::PageDeTest(600)};
    // The intruder is on here too, with the packet shaped for audio.
    const Appel r = Faire(Mode::Audio, pages, 0, true);
    AttendreIdentiques(pages, r);
    EXPECT_GT(r.etrangers, 100);
}

}  // namespace
}  // namespace vesko::sip
