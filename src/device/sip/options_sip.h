// The settings of a fax-over-IP port, from its [Ports] value:
//   sip:HOST[:PORT][;option=value...]
// HOST is a name or an IPv4 address (the proxy, PBX or trunk); PORT 5060 by
// default. Options:
//   transport=udp|tcp      udp by default
//   utilisateur=NAME       the From user and the digest user
//   secret=FILE            the digest password, in a file (see LireSecret)
//   local=ADDRESS[:PORT]   what we bind and advertise; default: the address
//                          that routes to HOST, any free port
//   ports=MIN-MAX          media ports (any free port by default)
//   t38=oui|non            whether the call moves to T.38 (oui by default)
//   audio=pcmu|pcma        the G.711 law offered (pcmu by default)
//   redondance=N           UDPTL redundancy, 0..16 (3 by default)
//   sonnerie=S             CANCEL after S seconds without an answer (60)
//   session=S              the session interval we ask (Session-Expires),
//                          0 (none asked) or 2..86400; 1800 by default
#pragma once

#include <string>

#include "device/codes_fax.h"
#include "device/sip/media_fax.h"

namespace vesko::sip {

struct OptionsSip {
    std::string hote;
    int port = 5060;
    bool tcp = false;
    std::string utilisateur;
    std::string fichier_secret;
    std::string local_adresse;  // empty: found from the route to hote
    int local_port = 0;         // 0: any
    int ports_min = 0, ports_max = 0;
    bool t38 = true;
    LoiG711 audio = LoiG711::Pcmu;
    int redondance = 3;
    int sonnerie_s = 60;
    int canaux = 1;  // calls at once on this trunk, each a line of its own (settings)
    int canal = 1;   // which of them this process drives (CanalFax when read)
    // What we ask in our INVITE; a far end or a proxy may ask less (down
    // to our Min-SE, min(session_s, 90)) or more. Below 90 s only for tests:
    // RFC 4028 gives 90 s as the floor of any UA's policy.
    int session_s = 1800;
};

// What follows "sip:". False with `motif` (French, without any secret) for a
// value that is not usable: the port then does not open.
bool LireOptionsSip(const std::string& argument, OptionsSip& o, std::string& motif);

// Reads the digest password from `chemin`: a regular file (not a link),
// owned by the user the server runs as and readable by nobody else (no
// group or other permission bit), of one line of at most 256 characters;
// the trailing line end is dropped. False with `motif` otherwise; the motif
// never holds the file's content.
bool LireSecret(const std::string& chemin, std::string& secret, std::string& motif);

// The local IPv4 address the system would use to reach `hote` (a name is
// looked up); empty when there is no route.
std::string AdresseLocaleVers(const std::string& hote, int port);

// The user part of the Request-URI for a dialled number (its alphabet in
// numero_fax.h, with its trunk zero rule, SansZeroNational): digits, '+'
// and '*' kept, '#' escaped, separators and dialling pauses dropped. kFaxOk, or 32024 for any other
// character, 32002 when no digit is left.
CodeErreurFax UtilisateurPourNumero(const std::string& numero, std::string& utilisateur);

}  // namespace vesko::sip
