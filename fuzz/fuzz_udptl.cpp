// Feeds arbitrary bytes to the media of a call over IP as a stream of
// datagrams (each prefixed by one length octet): to the UDPTL receiver, and
// to the G.711 receiver as RTP. Any crash or sanitizer report is a bug, as is
// a UDPTL receiver handing over IFPs out of order or twice, or a datagram
// that decodes but does not encode back to an equivalent one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "device/sip/media_fax.h"
#include "device/sip/udptl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesko::sip;
    static PriseUdp prise;  // never opened: what the media send goes nowhere
    RecepteurUdptl recepteur;
    EtatT30 etat;
    ParametresT30 p;
    p.appelant = true;
    p.fichier_emis = "/nonexistent";
    MediaAudio audio(prise, Extremite{}, LoiG711::Pcmu, 0, p, etat, false);
    bool premier = true;
    uint16_t dernier = 0;
    size_t i = 0;
    while (i < size) {
        const size_t n = std::min<size_t>(data[i], size - i - 1);
        const std::span<const uint8_t> d(data + i + 1, n);
        i += 1 + n;

        PaquetUdptl paquet;
        if (DecoderUdptl(d, paquet) && !paquet.fec) {
            std::vector<uint8_t> encode;
            PaquetUdptl relu;
            if (!EncoderUdptl(paquet, encode) || !DecoderUdptl(encode, relu) ||
                relu.sequence != paquet.sequence || relu.primaire != paquet.primaire ||
                relu.secondaires != paquet.secondaires) {
                std::abort();
            }
        }
        recepteur.Recevoir(d, [&](uint16_t seq, std::span<const uint8_t>) {
            const int ecart = static_cast<int16_t>(static_cast<uint16_t>(seq - dernier));
            // In order and once, except across a restart of the stream.
            if (!premier && ecart <= 0 && ecart > -512) std::abort();
            premier = false;
            dernier = seq;
        });
        audio.Datagramme(d);
        audio.Cadence();
    }
    return 0;
}
