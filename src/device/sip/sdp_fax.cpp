#include "device/sip/sdp_fax.h"

#include <sofia-sip/sdp.h>
#include <sofia-sip/su_alloc.h>

#include <cstdlib>
#include <cstring>

#include "util/texte.h"

namespace vesko::sip {

namespace {

int TypeDeLoi(LoiG711 l) { return l == LoiG711::Pcmu ? 0 : 8; }
const char* NomDeLoi(LoiG711 l) { return l == LoiG711::Pcmu ? "PCMU" : "PCMA"; }

std::string Entete(const std::string& adresse, uint32_t session, uint32_t version) {
    return "v=0\r\no=vesko " + std::to_string(session) + " " + std::to_string(version) +
           " IN IP4 " + adresse + "\r\ns=vesko\r\nc=IN IP4 " + adresse + "\r\nt=0 0\r\n";
}

// The connection address of a stream: its own c= line, or the session's.
const sdp_connection_t* Connexion(const sdp_media_t* m) {
    if (m->m_connections != nullptr) return m->m_connections;
    return m->m_session != nullptr ? m->m_session->sdp_connection : nullptr;
}

bool Extremite_(const sdp_media_t* m, Extremite& e, std::string& motif) {
    const sdp_connection_t* c = Connexion(m);
    if (c == nullptr || c->c_address == nullptr || c->c_addrtype != sdp_addr_ip4) {
        motif = "SDP sans adresse IPv4";
        return false;
    }
    if (std::strcmp(c->c_address, "0.0.0.0") == 0) {
        motif = "SDP en attente (0.0.0.0)";
        return false;
    }
    auto x = Extremite::Depuis(c->c_address, static_cast<int>(m->m_port));
    if (!x) {
        motif = "SDP : adresse ou port invalide";
        return false;
    }
    e = *x;
    return true;
}

const char* Attribut(const sdp_media_t* m, const char* nom) {
    for (const sdp_attribute_t* a = m->m_attributes; a != nullptr; a = a->a_next) {
        if (a->a_name != nullptr && EgauxSansCasse(a->a_name, nom)) {
            return a->a_value != nullptr ? a->a_value : "";
        }
    }
    return nullptr;
}

bool PrendreT38(const sdp_media_t* m, DescriptionSdp& d, std::string& motif) {
    if (!Extremite_(m, d.distant, motif)) return false;
    d.genre = GenreMedia::T38;
    d.datagramme_max = 0;
    if (const char* v = Attribut(m, "T38FaxMaxDatagram")) {
        const long n = std::strtol(v, nullptr, 10);
        if (n > 0 && n <= 65535) d.datagramme_max = static_cast<int>(n);
    }
    const char* ec = Attribut(m, "T38FaxUdpEC");
    d.redondance = ec == nullptr || EgauxSansCasse(ec, "t38UDPRedundancy");
    const char* tcf = Attribut(m, "T38FaxRateManagement");
    d.tcf_local = tcf != nullptr && EgauxSansCasse(tcf, "localTCF");
    return true;
}

bool PrendreAudio(const sdp_media_t* m, LoiG711 loi, DescriptionSdp& d, std::string& motif) {
    const LoiG711 ordre[2] = {loi, loi == LoiG711::Pcmu ? LoiG711::Pcma : LoiG711::Pcmu};
    for (LoiG711 l : ordre) {
        for (const sdp_rtpmap_t* r = m->m_rtpmaps; r != nullptr; r = r->rm_next) {
            if (r->rm_encoding != nullptr && EgauxSansCasse(r->rm_encoding, NomDeLoi(l)) &&
                r->rm_rate == 8000) {
                if (!Extremite_(m, d.distant, motif)) return false;
                d.genre = GenreMedia::Audio;
                d.loi = l;
                d.type_charge = r->rm_pt;
                return true;
            }
        }
    }
    motif = "SDP : ni PCMU ni PCMA";
    return false;
}

}  // namespace

bool LireSdp(std::string_view texte, bool t38_permis, LoiG711 loi, DescriptionSdp& d,
             std::string& motif) {
    if (texte.empty() || texte.size() > kSdpTailleMax) {
        motif = "SDP absent ou trop long";
        return false;
    }
    auto* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
    if (home == nullptr) {
        motif = "mémoire";
        return false;
    }
    sdp_parser_t* p =
        sdp_parse(home, texte.data(), static_cast<issize_t>(texte.size()), sdp_f_strict);
    const sdp_session_t* s = sdp_session(p);
    bool ok = false;
    if (s == nullptr) {
        const char* e = sdp_parsing_error(p);
        motif = std::string("SDP illisible : ") + (e != nullptr ? e : "?");
    } else {
        const sdp_media_t* image = nullptr;
        const sdp_media_t* audio = nullptr;
        for (const sdp_media_t* m = s->sdp_media; m != nullptr; m = m->m_next) {
            if (m->m_port == 0 || m->m_rejected) continue;
            if (m->m_type == sdp_media_image && m->m_proto == sdp_proto_udptl && image == nullptr) {
                image = m;
            } else if (m->m_type == sdp_media_audio && m->m_proto == sdp_proto_rtp &&
                       audio == nullptr) {
                audio = m;
            }
        }
        d.t38_offert = image != nullptr;
        if (t38_permis && image != nullptr) {
            ok = PrendreT38(image, d, motif);
        } else if (audio != nullptr) {
            ok = PrendreAudio(audio, loi, d, motif);
        } else {
            motif = image != nullptr ? "SDP : T.38 seul, et T.38 n'est pas permis"
                                     : "SDP : aucun flux utilisable";
        }
    }
    sdp_parser_free(p);
    su_home_unref(home);
    return ok;
}

std::string SdpAudio(const std::string& adresse, uint16_t port, LoiG711 loi, uint32_t session,
                     uint32_t version) {
    const int pt = TypeDeLoi(loi);
    return Entete(adresse, session, version) + "m=audio " + std::to_string(port) + " RTP/AVP " +
           std::to_string(pt) + "\r\na=rtpmap:" + std::to_string(pt) + " " + NomDeLoi(loi) +
           "/8000\r\na=ptime:20\r\na=sendrecv\r\n";
}

std::string SdpT38(const std::string& adresse, uint16_t port, int datagramme_max, bool tcf_local,
                   uint32_t session, uint32_t version) {
    return Entete(adresse, session, version) + "m=image " + std::to_string(port) +
           " udptl t38\r\n"
           "a=T38FaxVersion:0\r\n"
           "a=T38MaxBitRate:14400\r\n"
           "a=T38FaxRateManagement:" +
           (tcf_local ? "localTCF" : "transferredTCF") +
           "\r\n"
           "a=T38FaxMaxBuffer:1800\r\n"
           "a=T38FaxMaxDatagram:" +
           std::to_string(datagramme_max) +
           "\r\n"
           "a=T38FaxUdpEC:t38UDPRedundancy\r\n";
}

}  // namespace vesko::sip
