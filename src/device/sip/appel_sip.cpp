#include "device/sip/appel_sip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/nta_tag.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_tag.h>
#include <sofia-sip/tport_tag.h>
#include <sofia-sip/url.h>
#include <spandsp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <span>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/sip/minuterie_session.h"
#include "device/sip/sdp_fax.h"
#include "device/t30/capacites.h"
#include "util/signalement.h"

namespace vesko::sip {

namespace {

using Horloge = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kTic{20};
constexpr milliseconds kAttenteBye{3000};             // for the answer to our BYE
constexpr milliseconds kAttenteCancel{8000};          // for the 487 after our CANCEL
constexpr milliseconds kAttenteArret{2000};           // for the stack to close
constexpr auto kAppelMax = std::chrono::minutes(40);  // no far end keeps us longer
constexpr int kDatagrammeT38 = 400;
constexpr int kMinSe = 90;  // RFC 4028's floor for the interval we accept

// What a message of the far end says of the session timer.
EnteteSession EnteteDe(const sip_t* sip) {
    EnteteSession e;
    if (sip == nullptr) return e;
    if (sip->sip_session_expires != nullptr) {
        e.secondes = static_cast<unsigned>(sip->sip_session_expires->x_delta);
        if (sip->sip_session_expires->x_refresher != nullptr) {
            e.rafraichisseur = sip->sip_session_expires->x_refresher;
        }
    }
    e.gere = sip_has_feature(sip->sip_supported, "timer") != 0;
    if (sip->sip_min_se != nullptr) e.min_se = static_cast<unsigned>(sip->sip_min_se->min_delta);
    return e;
}

void Tracer(bool trace, const std::string& ligne) {
    if (trace) std::fprintf(stderr, "vesko-sip: %s\n", ligne.c_str());
}

class Appel {
  public:
    Appel(const DemandeAppelSip& d, const std::function<bool()>& annule)
        : d_(d),
          annule_(annule),
          session_(static_cast<unsigned>(d.options.session_s),
                   static_cast<unsigned>(
                       std::min(d.options.session_s > 0 ? d.options.session_s : kMinSe, kMinSe))) {
        std::random_device alea;
        sdp_session_ = alea() & 0x7FFFFFFF;
    }

    ResultatAppelSip Executer();

  private:
    enum class Etape { Invitation, Etabli, Raccrochage, Fini };
    // Our request within the dialog awaiting its answer: one at a time.
    enum class Demande { Aucune, T38, Rafraichissement };

    static void Rappel(nua_event_t e, int statut, const char* phrase, nua_t*, nua_magic_t* moi,
                       nua_handle_t* nh, nua_hmagic_t*, const sip_t* sip, tagi_t tags[]) {
        static_cast<Appel*>(static_cast<void*>(moi))->Evenement(e, statut, phrase, nh, sip, tags);
    }
    void Evenement(nua_event_t e, int statut, const char* phrase, nua_handle_t* nh,
                   const sip_t* sip, tagi_t tags[]);
    void ReponseInvite(int statut, const sip_t* sip);
    void ReInviteRecu(nua_handle_t* nh, const sip_t* sip);
    void UpdateRecu(nua_handle_t* nh, const sip_t* sip);
    void ReponseRafraichissement(int statut, const sip_t* sip, bool update);
    void Rafraichir();
    void NoterAllow(const sip_t* sip);
    void NoterSession(const sip_t* sip, bool requete);
    void Repondre200AvecNotreSdp(nua_handle_t* nh, const sip_t* sip);
    void NoterPair(const sip_t* sip, bool creation);
    bool DuPair(const char* methode);
    bool Authentifier(const sip_t* sip);
    bool AppliquerSdp(const sip_t* sip, bool t38_permis);
    void Media();
    void Raccrocher();
    void TrameRecue(std::span<const uint8_t> trame);
    CodeErreurFax Code() const;
    // A refresh offers the session unchanged, its version included.
    std::string NotreSdp(GenreMedia genre, bool nouvelle_version = true) {
        if (nouvelle_version || genre != genre_envoye_) ++version_;
        genre_envoye_ = genre;
        return genre == GenreMedia::T38
                   ? SdpT38(adresse_, prise_.Port(), kDatagrammeT38,
                            distant_.genre == GenreMedia::T38 && distant_.tcf_local, sdp_session_,
                            version_)
                   : SdpAudio(adresse_, prise_.Port(), d_.options.audio, sdp_session_, version_);
    }

    const DemandeAppelSip& d_;
    const std::function<bool()>& annule_;
    ResultatAppelSip r_;
    std::string adresse_;
    uint32_t sdp_session_ = 0;
    uint32_t version_ = 0;
    GenreMedia genre_envoye_ = GenreMedia::Audio;  // of the last SDP we sent

    su_root_t* root_ = nullptr;
    nua_t* nua_ = nullptr;
    nua_handle_t* nh_ = nullptr;
    bool arrete_ = false;

    Etape etape_ = Etape::Invitation;
    bool entendu_ = false;  // a response came from the network
    int authentifications_ = 0;
    bool annulee_ = false;
    bool cancel_envoye_ = false;
    Demande demande_ = Demande::Aucune;
    bool reinvite_fait_ = false;
    bool raccroche_distant_ = false;
    bool offre_dans_200_ = false;  // our 200 OK to a re-INVITE carried the offer
    MinuterieSession session_;
    bool update_permis_ = false;  // the far end's Allow names UPDATE
    Horloge::time_point debut_, echeance_;

    // Where the dialog's requests go, and so the one address its requests
    // may come from: the first hop of the route set (the proxy that
    // recorded the route), or without one the far end's Contact.
    sockaddr_in pair_{};
    bool pair_connu_ = false;
    bool route_fixe_ = false;  // a route set: only the remote target moves

    // Our T.30 set-up: the request's, with the far end's frames watched.
    ParametresT30 t30_;
    std::optional<LongueurPage> longueur_ajustee_;
    CodeErreurFax erreur_fichier_ = kFaxOk;  // fitting the fax file to the DIS failed

    PriseUdp prise_;
    DescriptionSdp distant_;
    std::unique_ptr<MediaFax> media_;
    MediaAudio* audio_ = nullptr;  // media_ while it is the audio one
};

void Appel::Evenement(nua_event_t e, int statut, const char* phrase, nua_handle_t* nh,
                      const sip_t* sip, tagi_t tags[]) {
    Tracer(d_.trace, std::string(nua_event_name(e)) + " " + std::to_string(statut) + " " +
                         (phrase != nullptr ? phrase : ""));
    switch (e) {
        case nua_r_invite:
            ReponseInvite(statut, sip);
            break;
        case nua_i_invite:
            if (nh == nh_ && !DuPair("INVITE")) {
                nua_respond(nh, SIP_403_FORBIDDEN, NUTAG_WITH_THIS(nua_), TAG_END());
            } else if (nh == nh_) {
                ReInviteRecu(nh, sip);
            } else {
                // Nobody calls a sending fax port.
                nua_respond(nh, SIP_486_BUSY_HERE, NUTAG_WITH_THIS(nua_), TAG_END());
                nua_handle_destroy(nh);
            }
            break;
        case nua_i_ack:
            // The answer to the offer our 200 OK carried; an ACK without
            // one keeps what we had.
            if (offre_dans_200_ && sip != nullptr && sip->sip_payload != nullptr &&
                sip->sip_payload->pl_len > 0) {
                offre_dans_200_ = false;
                if (!AppliquerSdp(sip, d_.options.t38)) Raccrocher();
            }
            break;
        case nua_i_bye:
            // The stack leaves BYE to us (NUTAG_APPL_METHOD), so that one
            // from another address neither ends the call nor gets an answer
            // that would end the stack's own session: it waits, and is
            // answered when the call ends.
            if (statut < 200 && !DuPair("BYE")) break;
            if (statut < 200) nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(nua_), TAG_END());
            raccroche_distant_ = true;
            etape_ = Etape::Fini;
            break;
        case nua_r_bye:
            etape_ = Etape::Fini;
            break;
        case nua_r_update:
            if (etape_ == Etape::Etabli) ReponseRafraichissement(statut, sip, true);
            break;
        case nua_i_update:
            if (statut < 200) UpdateRecu(nh, sip);
            break;
        case nua_i_info:
            // Nothing to do with it but answer, the peer only.
            if (statut < 200) {
                if (DuPair("INFO")) {
                    nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(nua_), TAG_END());
                } else {
                    nua_respond(nh, SIP_403_FORBIDDEN, NUTAG_WITH_THIS(nua_), TAG_END());
                }
            }
            break;
        case nua_i_state: {
            int etat = -1;
            tl_gets(tags, NUTAG_CALLSTATE_REF(etat), TAG_END());
            if (etat == nua_callstate_terminated && etape_ != Etape::Invitation) {
                etape_ = Etape::Fini;
            }
            break;
        }
        case nua_r_shutdown:
            if (statut >= 200) arrete_ = true;
            break;
        default:
            break;
    }
}

bool Appel::Authentifier(const sip_t* sip) {
    if (sip == nullptr || d_.options.utilisateur.empty() || d_.secret.empty() ||
        authentifications_ >= 1) {
        return false;
    }
    const msg_auth_t* a = sip->sip_www_authenticate != nullptr ? sip->sip_www_authenticate
                                                               : sip->sip_proxy_authenticate;
    if (a == nullptr || a->au_scheme == nullptr) return false;
    const char* realm = msg_params_find(a->au_params, "realm=");
    if (realm == nullptr) return false;
    ++authentifications_;
    const std::string cle =
        std::string(a->au_scheme) + ":" + realm + ":" + d_.options.utilisateur + ":" + d_.secret;
    Tracer(d_.trace, std::string("authentification pour le domaine ") + realm);
    nua_authenticate(nh_, NUTAG_AUTH(cle.c_str()), TAG_END());
    return true;
}

bool Appel::AppliquerSdp(const sip_t* sip, bool t38_permis) {
    DescriptionSdp n;
    std::string motif;
    const bool ok = sip != nullptr && sip->sip_payload != nullptr &&
                    LireSdp(std::string_view(sip->sip_payload->pl_data, sip->sip_payload->pl_len),
                            t38_permis, d_.options.audio, n, motif);
    r_.t38_offert |= n.t38_offert;
    if (!ok) {
        Tracer(d_.trace, "SDP refusé : " + (motif.empty() ? std::string("absent") : motif));
        return false;
    }
    const bool meme_genre = media_ && n.genre == distant_.genre;
    distant_ = n;
    if (meme_genre) {
        // Same kind of stream: only the far end's address may move; the
        // T.30 session goes on.
        return true;
    }
    const bool trace = d_.trace;
    if (media_) media_.reset();
    audio_ = nullptr;
    r_.t30 = EtatT30{};
    if (n.genre == GenreMedia::T38) {
        // Redundancy even to a peer that offered FEC: our answer says so,
        // and every UDPTL receiver reads it.
        ParametresT38 p;
        p.redondance = d_.options.redondance;
        p.datagramme_max = n.datagramme_max > 0 ? n.datagramme_max : kDatagrammeT38;
        p.tcf_local = n.tcf_local;
        auto m = std::make_unique<MediaT38>(prise_, n.distant, t30_, p, r_.t30, trace);
        if (!m->Ok()) return false;
        media_ = std::move(m);
        r_.t38 = true;
        reinvite_fait_ = true;  // in T.38 already: nothing more to offer
        Tracer(trace, "média T.38 vers " + n.distant.Texte() + " (datagrammes de " +
                          std::to_string(p.datagramme_max) + " octets au plus" +
                          (n.tcf_local ? ", TCF local)" : ")"));
    } else {
        auto m = std::make_unique<MediaAudio>(prise_, n.distant, n.loi, n.type_charge, t30_, r_.t30,
                                              trace);
        if (!m->Ok()) return false;
        audio_ = m.get();
        media_ = std::move(m);
        Tracer(trace, "média G.711 vers " + n.distant.Texte());
    }
    return true;
}

void Appel::ReponseInvite(int statut, const sip_t* sip) {
    if (sip != nullptr) entendu_ = true;
    if (statut < 200) return;
    if (etape_ == Etape::Invitation) {
        if ((statut == 401 || statut == 407) && !cancel_envoye_ && Authentifier(sip)) return;
        r_.statut_sip = statut;
        if (statut >= 300) {
            etape_ = Etape::Fini;
            return;
        }
        r_.etabli = true;
        NoterPair(sip, true);
        NoterAllow(sip);
        NoterSession(sip, false);
        if (session_.Intervalle() != 0) {
            Tracer(d_.trace, "minuterie de session : " + std::to_string(session_.Intervalle()) +
                                 " s, rafraîchie par " +
                                 (session_.Nous() ? "nous" : "le correspondant"));
        }
        r_.ms_invite_200 =
            std::chrono::duration_cast<milliseconds>(Horloge::now() - debut_).count();
        etape_ = Etape::Etabli;
        // A gateway that knows it is a fax call may answer our audio offer
        // with T.38 straight away: taken as if it had re-INVITEd.
        if (annulee_ || !AppliquerSdp(sip, d_.options.t38)) Raccrocher();
        return;
    }
    if (etape_ != Etape::Etabli) return;
    // The answer to our re-INVITE: to T.38, or a refresh (ours, or the
    // stack's own should it come first).
    if ((statut == 401 || statut == 407) && Authentifier(sip)) return;
    if (demande_ != Demande::T38) {
        ReponseRafraichissement(statut, sip, false);
        return;
    }
    if (statut < 200) return;
    demande_ = Demande::Aucune;
    if (statut >= 300) {
        Tracer(d_.trace, "T.38 refusé (" + std::to_string(statut) + ") : on reste en G.711");
        return;
    }
    NoterSession(sip, false);
    NoterPair(sip, false);
    if (!AppliquerSdp(sip, true)) Raccrocher();
}

// The answer to a refresh. A 2xx renews the session (a re-INVITE's answer
// may move the far end's media address; without SDP it keeps ours); 491 is
// tried again shortly; an UPDATE the far end does not take becomes a
// re-INVITE. Any other failure (408, 481, 5xx, a transaction that timed
// out) leaves the session to expire: we end it now, with BYE.
void Appel::ReponseRafraichissement(int statut, const sip_t* sip, bool update) {
    if (statut < 200) return;
    demande_ = Demande::Aucune;
    const auto maintenant = Horloge::now();
    if (statut < 300) {
        NoterSession(sip, false);
        Tracer(d_.trace, "session rafraîchie (" + std::to_string(session_.Intervalle()) + " s)");
        if (update) return;
        NoterPair(sip, false);
        if (sip != nullptr && sip->sip_payload != nullptr && sip->sip_payload->pl_len > 0 &&
            !AppliquerSdp(sip, true)) {
            Raccrocher();
        }
        return;
    }
    if (statut == 491) {
        session_.Reessayer(maintenant);
        return;
    }
    if (update && (statut == 405 || statut == 501)) {
        update_permis_ = false;
        Rafraichir();
        return;
    }
    const std::string ligne = std::string("sip: rafraîchissement de la session (") +
                              (update ? "UPDATE" : "re-INVITE") + ") refusé par " +
                              std::to_string(statut) + " : BYE";
    Tracer(d_.trace, ligne);
    SignalerPanne(Priorite::Avertissement, "sip: rafraîchissement de la session", ligne,
                  {{"PORT", "sip:" + d_.options.hote}});
    Raccrocher();
}

// UPDATE when the far end allows it (no SDP: the media stays as it is),
// otherwise a re-INVITE offering our current SDP unchanged.
void Appel::Rafraichir() {
    demande_ = Demande::Rafraichissement;
    authentifications_ = 0;  // a proxy may challenge it too
    if (update_permis_) {
        Tracer(d_.trace, "rafraîchissement de la session : UPDATE");
        nua_update(nh_, TAG_END());
        return;
    }
    Tracer(d_.trace, "rafraîchissement de la session : re-INVITE");
    const std::string sdp = NotreSdp(distant_.genre, false);
    nua_invite(nh_, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(sdp.c_str()),
               TAG_END());
}

// A 2xx of the far end (`requete` false) or a request of its that we
// answer 2xx renews the session; our next requests ask the interval then in
// force, as RFC 4028 wants of refreshes (the stack would ask its first).
void Appel::NoterSession(const sip_t* sip, bool requete) {
    const unsigned avant = session_.Intervalle();
    if (requete) {
        session_.Requete(EnteteDe(sip), Horloge::now());
    } else {
        session_.Reponse(EnteteDe(sip), Horloge::now());
    }
    if (session_.Intervalle() != 0 && session_.Intervalle() != avant) {
        nua_set_hparams(nh_, NUTAG_SESSION_TIMER(session_.Intervalle()), TAG_END());
    }
}

void Appel::NoterAllow(const sip_t* sip) {
    if (sip != nullptr && sip->sip_allow != nullptr) {
        update_permis_ = sip_is_allowed(sip->sip_allow, sip_method_update, "UPDATE") != 0;
    }
}

// An UPDATE of the peer: a refresh (no SDP, 200) or an offer, answered as a
// re-INVITE's.
void Appel::UpdateRecu(nua_handle_t* nh, const sip_t* sip) {
    if (!DuPair("UPDATE")) {
        nua_respond(nh, SIP_403_FORBIDDEN, NUTAG_WITH_THIS(nua_), TAG_END());
        return;
    }
    NoterAllow(sip);
    if (sip != nullptr && sip->sip_payload != nullptr && sip->sip_payload->pl_len > 0) {
        if (etape_ != Etape::Etabli || !AppliquerSdp(sip, d_.options.t38)) {
            nua_respond(nh, SIP_488_NOT_ACCEPTABLE, NUTAG_WITH_THIS(nua_), TAG_END());
            return;
        }
        Repondre200AvecNotreSdp(nh, sip);
        return;
    }
    NoterSession(sip, true);
    nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(nua_), TAG_END());
}

void Appel::ReInviteRecu(nua_handle_t* nh, const sip_t* sip) {
    if (etape_ != Etape::Etabli) {
        nua_respond(nh, SIP_491_REQUEST_PENDING, NUTAG_WITH_THIS(nua_), TAG_END());
        return;
    }
    // The far end chose the medium: we no longer offer T.38 ourselves (a
    // gateway that turned its T.38 into audio for us would be asked again).
    reinvite_fait_ = true;
    if (sip == nullptr || sip->sip_payload == nullptr || sip->sip_payload->pl_len == 0) {
        // No offer: a session refresh, or a peer asking for ours. Ours is
        // what we have; its answer comes with the ACK.
        offre_dans_200_ = true;
        NoterPair(sip, false);
        NoterAllow(sip);
        Repondre200AvecNotreSdp(nh, sip);
        return;
    }
    if (!AppliquerSdp(sip, d_.options.t38)) {
        nua_respond(nh, SIP_488_NOT_ACCEPTABLE, NUTAG_WITH_THIS(nua_), TAG_END());
        return;
    }
    NoterPair(sip, false);
    NoterAllow(sip);
    Repondre200AvecNotreSdp(nh, sip);
}

// The far end's re-INVITE or UPDATE taken: the session renewed, our SDP of
// now in the 200 (an answer to its offer, or our offer when it had none).
void Appel::Repondre200AvecNotreSdp(nua_handle_t* nh, const sip_t* sip) {
    NoterSession(sip, true);
    const std::string sdp = NotreSdp(distant_.genre);
    nua_respond(nh, SIP_200_OK, NUTAG_WITH_THIS(nua_), SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
}

// `sip` is the 2xx that made the dialog (`creation`), or a target refresh
// (a 2xx to our re-INVITE, the far end's re-INVITE): the route set is fixed
// by the first, the remote target follows the others. A name is looked up
// as an IPv4 address; one that cannot be leaves the address unknown.
void Appel::NoterPair(const sip_t* sip, bool creation) {
    if (sip == nullptr || (!creation && route_fixe_)) return;
    const url_t* url = nullptr;
    if (creation && sip->sip_record_route != nullptr) {
        // Ours is the calling side: the route set is the Record-Route
        // entries in reverse, its first hop the last entry.
        const sip_record_route_t* rr = sip->sip_record_route;
        while (rr->r_next != nullptr) rr = rr->r_next;
        url = rr->r_url;
        route_fixe_ = true;
    } else if (sip->sip_contact != nullptr) {
        url = sip->sip_contact->m_url;
    }
    if (url == nullptr || url->url_host == nullptr) return;
    char maddr[256] = "";
    const std::string hote =
        url->url_params != nullptr && url_param(url->url_params, "maddr", maddr, sizeof maddr) > 0
            ? std::string(maddr)
            : std::string(url->url_host);
    const std::string port = url->url_port != nullptr && *url->url_port != '\0'
                                 ? std::string(url->url_port)
                                 : std::string("5060");
    addrinfo indices{};
    indices.ai_family = AF_INET;
    indices.ai_socktype = d_.options.tcp ? SOCK_STREAM : SOCK_DGRAM;
    addrinfo* res = nullptr;
    pair_connu_ = false;
    if (::getaddrinfo(hote.c_str(), port.c_str(), &indices, &res) == 0 && res != nullptr) {
        std::memcpy(&pair_, res->ai_addr, sizeof pair_);
        pair_connu_ = true;
    }
    if (res != nullptr) ::freeaddrinfo(res);
    Tracer(d_.trace, "le dialogue ne reçoit que de " + hote + ":" + port +
                         (pair_connu_ ? "" : " (adresse introuvable : pas de contrôle)"));
    if (pair_connu_ && !route_fixe_) {
        // The stack takes a request's Contact as the new remote target
        // before we see the request, even one we then refuse: our own
        // requests are sent to the peer's address whatever the target says.
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &pair_.sin_addr, ip, sizeof ip);
        const std::string vers = std::string("sip:") + ip + ":" +
                                 std::to_string(ntohs(pair_.sin_port)) +
                                 (d_.options.tcp ? ";transport=tcp" : "");
        nua_set_hparams(nh_, NUTAG_PROXY(vers.c_str()), TAG_END());
    }
}

// Whether the request being handled comes from the dialog's peer. Over UDP
// its address and port must be those our requests go to; over TCP the
// address (a connection comes from any port). One that does not is said,
// once for a run of them.
bool Appel::DuPair(const char* methode) {
    if (!pair_connu_) return true;
    msg_t* requete = nua_current_request(nua_);
    const addrinfo* ai = requete != nullptr ? msg_addrinfo(requete) : nullptr;
    const auto* source = ai != nullptr && ai->ai_addr != nullptr && ai->ai_family == AF_INET
                             ? reinterpret_cast<const sockaddr_in*>(ai->ai_addr)
                             : nullptr;
    if (source != nullptr && source->sin_addr.s_addr == pair_.sin_addr.s_addr &&
        (d_.options.tcp || source->sin_port == pair_.sin_port)) {
        return true;
    }
    auto texte = [](const sockaddr_in* a) {
        if (a == nullptr) return std::string("?");
        char ip[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &a->sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(ntohs(a->sin_port));
    };
    const std::string ligne = std::string("sip: ") + methode + " de " + texte(source) +
                              " refusé : ce dialogue ne reçoit que de " + texte(&pair_);
    Tracer(d_.trace, ligne);
    SignalerPanne(Priorite::Avertissement, "sip: requête d'une autre adresse que le dialogue",
                  ligne, {{"PORT", "sip:" + d_.options.hote}});
    return false;
}

void Appel::Raccrocher() {
    if (etape_ == Etape::Raccrochage || etape_ == Etape::Fini) return;
    Tracer(d_.trace, "BYE");
    nua_bye(nh_, TAG_END());
    etape_ = Etape::Raccrochage;
    echeance_ = Horloge::now() + kAttenteBye;
}

// A DIS says which page length the far end takes: the fax file is fitted to
// it before T.30 reads the DIS and opens the file, once per length (the T.30
// session that starts again in T.38 hears the same DIS, or the gateway's).
// A file that cannot be rewritten ends the call at the next tick.
void Appel::TrameRecue(std::span<const uint8_t> trame) {
    const std::optional<LongueurPage> longueur = LongueurDuDis(trame);
    if (!longueur || longueur == longueur_ajustee_ || erreur_fichier_ != 0) return;
    longueur_ajustee_ = longueur;
    erreur_fichier_ = AjusterLongueurFax(t30_.fichier_emis, *longueur);
    if (erreur_fichier_ != 0) {
        Tracer(d_.trace, "le fichier de fax ne peut être ajusté à la longueur du DIS : " +
                             std::to_string(erreur_fichier_));
    }
}

// Everything that is due: the media's 20 ms ticks, our re-INVITE, the end
// of T.30, the ringing time-out, cancellation.
void Appel::Media() {
    const auto maintenant = Horloge::now();
    if (media_ && etape_ == Etape::Etabli) {
        uint8_t tampon[2048];
        while (auto n = prise_.Recevoir(distant_.distant, tampon)) {
            media_->Datagramme(std::span<const uint8_t>(tampon, *n));
        }
        media_->Cadence();
        if (audio_ != nullptr && d_.options.t38 && !reinvite_fait_ && demande_ == Demande::Aucune &&
            audio_->TonaliteFaxEntendue()) {
            reinvite_fait_ = true;
            demande_ = Demande::T38;
            authentifications_ = 0;  // a proxy may challenge the re-INVITE too
            Tracer(d_.trace, "tonalités de fax entendues : re-INVITE en T.38");
            const std::string sdp = NotreSdp(GenreMedia::T38);
            nua_invite(nh_, SIPTAG_CONTENT_TYPE_STR("application/sdp"),
                       SIPTAG_PAYLOAD_STR(sdp.c_str()), TAG_END());
        }
        if (r_.t30.fini || erreur_fichier_ != 0 || maintenant - debut_ > kAppelMax) Raccrocher();
    }
    if (etape_ == Etape::Etabli) {
        switch (session_.Due(maintenant, demande_ != Demande::Aucune)) {
            case MinuterieSession::Echeance::Rafraichir:
                Rafraichir();
                break;
            case MinuterieSession::Echeance::Expiree: {
                const std::string ligne =
                    std::string("sip: la session expire, ") +
                    (session_.Nous() ? "notre rafraîchissement sans réponse"
                                     : "le correspondant ne l'a pas rafraîchie") +
                    " : BYE";
                Tracer(d_.trace, ligne);
                SignalerPanne(Priorite::Avertissement, "sip: minuterie de session", ligne,
                              {{"PORT", "sip:" + d_.options.hote}});
                Raccrocher();
                break;
            }
            case MinuterieSession::Echeance::Rien:
                break;
        }
    }
    if (annule_() && !annulee_) {
        annulee_ = true;
        if (etape_ == Etape::Etabli) Raccrocher();
    }
    if (etape_ == Etape::Invitation && !cancel_envoye_ &&
        (annulee_ || maintenant - debut_ > std::chrono::seconds(d_.options.sonnerie_s))) {
        Tracer(d_.trace, "CANCEL");
        nua_cancel(nh_, TAG_END());
        cancel_envoye_ = true;
        echeance_ = maintenant + kAttenteCancel;
    }
    if ((etape_ == Etape::Raccrochage || (etape_ == Etape::Invitation && cancel_envoye_)) &&
        maintenant > echeance_) {
        etape_ = Etape::Fini;
    }
}

CodeErreurFax Appel::Code() const {
    if (annulee_) return kFaxAnnule;
    if (erreur_fichier_ != 0) return erreur_fichier_;
    if (!r_.etabli) {
        if (cancel_envoye_) return kFaxEchecEmission;
        return CodePourStatutSip(r_.statut_sip, entendu_);
    }
    const EtatT30& t = r_.t30;
    if (t.fini && t.statut == T30_ERR_OK && t.pages_fichier > 0 &&
        t.pages_confirmees == t.pages_fichier) {
        return kFaxOk;
    }
    if (t.fini && t30::ErreurT30DeFichier(t.statut)) return kFaxFichierInvalide;
    return kFaxEchecEmission;
}

ResultatAppelSip Appel::Executer() {
    const OptionsSip& o = d_.options;
    std::string utilisateur;
    r_.fax_error = UtilisateurPourNumero(d_.numero, utilisateur);
    if (r_.fax_error != 0) return r_;
    t30_ = d_.t30;
    if (t30_.appelant) {
        t30_.sur_trame = [this](std::span<const uint8_t> trame) { TrameRecue(trame); };
    }

    adresse_ = o.local_adresse.empty() ? AdresseLocaleVers(o.hote, o.port) : o.local_adresse;
    std::string motif;
    if (adresse_.empty() || !prise_.Ouvrir(adresse_, o.ports_min, o.ports_max, motif)) {
        Tracer(d_.trace, "pas d'adresse locale ou de port média : " + motif);
        r_.fax_error = kFaxModemMuet;
        return r_;
    }

    su_init();
    root_ = su_root_create(nullptr);
    const std::string transport = o.tcp ? ";transport=tcp" : "";
    // The channels of one trunk are lines of their own, each in its own
    // process: a fixed local port is the first channel's, the next ones
    // take the ports that follow it.
    const int local_port = o.local_port != 0 ? o.local_port + o.canal - 1 : 0;
    const std::string lie =
        "sip:" + adresse_ + ":" + (local_port != 0 ? std::to_string(local_port) : "*") + transport;
    if (root_ != nullptr) {
        nua_ = nua_create(
            root_, Rappel, static_cast<nua_magic_t*>(static_cast<void*>(this)),
            NUTAG_URL(lie.c_str()), NUTAG_MEDIA_ENABLE(0), NUTAG_AUTOANSWER(0), NUTAG_AUTOACK(1),
            NUTAG_ENABLEINVITE(1), NUTAG_SESSION_TIMER(static_cast<unsigned>(o.session_s)),
            NUTAG_MIN_SE(session_.MinSe()), NTATAG_MAXSIZE(65536), NTATAG_SIP_T1X64(16000),
            NUTAG_ALLOW("INVITE, ACK, BYE, CANCEL, OPTIONS"),
            NUTAG_APPL_METHOD("INVITE, BYE, UPDATE, INFO"), TPTAG_LOG(d_.trace ? 1 : 0), TAG_END());
    }
    if (nua_ == nullptr) {
        Tracer(d_.trace, "la pile SIP ne démarre pas sur " + lie);
        if (root_ != nullptr) su_root_destroy(root_);
        su_deinit();
        r_.fax_error = kFaxModemMuet;
        return r_;
    }

    const std::string hote = o.hote + ":" + std::to_string(o.port);
    const std::string vers = "<sip:" + utilisateur + "@" + hote + transport + ">";
    const std::string de =
        "<sip:" + (o.utilisateur.empty() ? std::string("vesko") : o.utilisateur) + "@" +
        (o.utilisateur.empty() ? adresse_ : o.hote) + ">";
    nh_ = nua_handle(nua_, nullptr, SIPTAG_TO_STR(vers.c_str()), SIPTAG_FROM_STR(de.c_str()),
                     TAG_END());
    const std::string sdp = NotreSdp(GenreMedia::Audio);
    debut_ = Horloge::now();
    nua_invite(nh_, SIPTAG_CONTENT_TYPE_STR("application/sdp"), SIPTAG_PAYLOAD_STR(sdp.c_str()),
               TAG_END());

    auto prochain = debut_ + kTic;
    while (etape_ != Etape::Fini) {
        // Rounded up: the loop waits in whole milliseconds, and a wait
        // rounded down to 0 would spin through the last fraction of every
        // tick (most of the call's CPU time).
        const auto attente = std::chrono::ceil<milliseconds>(prochain - Horloge::now()).count();
        su_root_step(root_, attente > 0 ? attente : 0);
        if (Horloge::now() >= prochain) {
            Media();
            prochain += kTic;
            // Far behind (a stalled machine): start the ticks again from now.
            if (Horloge::now() - prochain > milliseconds(200)) prochain = Horloge::now() + kTic;
        }
    }
    if (media_) media_->Terminer();
    r_.fax_error = Code();

    nua_handle_destroy(nh_);
    nua_shutdown(nua_);
    const auto limite = Horloge::now() + kAttenteArret;
    while (!arrete_ && Horloge::now() < limite) su_root_step(root_, 20);
    nua_destroy(nua_);
    su_root_destroy(root_);
    su_deinit();
    media_.reset();
    return r_;
}

}  // namespace

CodeErreurFax CodePourStatutSip(int statut, bool entendu) {
    if (!entendu) return kFaxModemMuet;
    switch (statut) {
        case 486:
        case 600:
            return kFaxOccupe;
        case 404:
        case 484:
        case 604:
            return kFaxParametreInvalide;
        case 401:
        case 403:
        case 407:
        case 502:
        case 503:
            return kFaxModemMuet;
        default:
            return kFaxEchecEmission;
    }
}

ResultatAppelSip AppelerSip(const DemandeAppelSip& d, const std::function<bool()>& annule) {
    Appel a(d, annule);
    return a.Executer();
}

}  // namespace vesko::sip
