// The session descriptions of a fax call: the offers and answers we write
// (G.711 audio, or T.38 over UDPTL), and what we take from the far end's,
// read with the SIP stack's SDP parser.
//
// What we accept from the far end is bounded and checked: at most
// kSdpTailleMax octets; a connection address that is an IPv4 literal (never
// a name to look up), not 0.0.0.0; a port 1..65535; for audio a payload type
// of PCMU or PCMA; for T.38 "m=image PORT udptl t38". Anything else is
// refused with a reason, and the call treats it as an offer it cannot take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/sip/media_fax.h"
#include "device/sip/prise_udp.h"

namespace vesko::sip {

constexpr size_t kSdpTailleMax = 8192;

enum class GenreMedia { Audio, T38 };

struct DescriptionSdp {
    GenreMedia genre = GenreMedia::Audio;
    Extremite distant;
    // Audio: the law and payload type chosen among those offered.
    LoiG711 loi = LoiG711::Pcmu;
    int type_charge = 0;
    // T.38: the peer's largest datagram (T38FaxMaxDatagram; 0 when absent).
    int datagramme_max = 0;
    bool redondance = true;   // T38FaxUdpEC is redundancy or absent (not FEC)
    bool tcf_local = false;   // T38FaxRateManagement:localTCF (else transferredTCF)
    bool t38_offert = false;  // a T.38 stream was offered, taken or not (set even on failure)
};

// Reads the far end's SDP. With `t38_permis`, a usable "m=image ... udptl
// t38" stream wins over audio; otherwise only audio is taken, `loi` first.
// False with `motif` when nothing usable is there.
bool LireSdp(std::string_view texte, bool t38_permis, LoiG711 loi, DescriptionSdp& d,
             std::string& motif);

// Our descriptions. `version` must grow with each new one in a call.
// T.38: `datagramme_max` is the largest datagram we take; the error
// recovery is always redundancy (an offer of FEC is answered with it, which
// every UDPTL receiver must read); `tcf_local` echoes an offer's localTCF,
// the rate management being the offerer's to choose.
std::string SdpAudio(const std::string& adresse, uint16_t port, LoiG711 loi, uint32_t session,
                     uint32_t version);
std::string SdpT38(const std::string& adresse, uint16_t port, int datagramme_max, bool tcf_local,
                   uint32_t session, uint32_t version);

}  // namespace vesko::sip
