// The [Ports] value of a SIP port, the secret file's checks, and the SDP we
// accept from a far end.
#include "device/sip/options_sip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "commun/repertoire_temporaire.h"
#include "device/codes_fax.h"
#include "device/sip/sdp_fax.h"

namespace vesko::sip {
namespace {

TEST(OptionsSip, ReadsEveryOption) {
    OptionsSip o;
    std::string motif;
    ASSERT_TRUE(LireOptionsSip(
        "pbx.example.lan:5070;transport=tcp;utilisateur=fax;secret=/etc/vesko/s;"
        "local=10.0.0.2:5062;ports=40000-40100;t38=non;audio=pcma;redondance=5;sonnerie=30;"
        "session=120",
        o, motif))
        << motif;
    EXPECT_EQ(o.hote, "pbx.example.lan");
    EXPECT_EQ(o.port, 5070);
    EXPECT_TRUE(o.tcp);
    EXPECT_EQ(o.utilisateur, "fax");
    EXPECT_EQ(o.fichier_secret, "/etc/vesko/s");
    EXPECT_EQ(o.local_adresse, "10.0.0.2");
    EXPECT_EQ(o.local_port, 5062);
    EXPECT_EQ(o.ports_min, 40000);
    EXPECT_EQ(o.ports_max, 40100);
    EXPECT_FALSE(o.t38);
    EXPECT_EQ(o.audio, LoiG711::Pcma);
    EXPECT_EQ(o.redondance, 5);
    EXPECT_EQ(o.sonnerie_s, 30);
    EXPECT_EQ(o.session_s, 120);

    ASSERT_TRUE(LireOptionsSip("192.168.1.10", o, motif));
    EXPECT_EQ(o.port, 5060);
    EXPECT_TRUE(o.t38);
    EXPECT_EQ(o.redondance, 3);
    EXPECT_EQ(o.sonnerie_s, 60);
    EXPECT_EQ(o.session_s, 1800);
    ASSERT_TRUE(LireOptionsSip("pbx;session=0", o, motif));
    EXPECT_EQ(o.session_s, 0);
}

TEST(OptionsSip, RefusesWhatCannotBeUsed) {
    for (const char* v :
         {"", "pbx:0", "pbx:70000", "pb x", "pbx;mot=1", "pbx;transport=tls", "pbx;t38=yes",
          "pbx;audio=g729", "pbx;redondance=17", "pbx;ports=5000-4000", "pbx;ports=80-90",
          "pbx;local=pbx.lan", "pbx;sonnerie=0", "pbx;session=1", "pbx;session=86401",
          "pbx;secret=relatif", "pbx;secret=/etc/s", "pbx;utilisateur=a@b", "[::1]:5060"}) {
        OptionsSip o;
        std::string motif;
        EXPECT_FALSE(LireOptionsSip(v, o, motif)) << v;
        EXPECT_FALSE(motif.empty()) << v;
    }
}

TEST(OptionsSip, TheNumberBecomesTheUserPartOfTheUri) {
    struct Cas {
        const char* numero;
        int code;
        const char* utilisateur;
    };
    for (const Cas& c : std::vector<Cas>{{"0,01 45-55.00(10)", 0, "00145550010"},
                                         {"+33145550010", 0, "+33145550010"},
                                         {"+33 (0)1 45 55 00 10", 0, "+33145550010"},
                                         {"*31#0145", 0, "*31%230145"},
                                         {"0145@evil", kFaxParametreInvalide, ""},
                                         {"01;45", kFaxParametreInvalide, ""},
                                         {" - ", kFaxNumeroManquant, ""}}) {
        std::string u;
        EXPECT_EQ(UtilisateurPourNumero(c.numero, u), c.code) << c.numero;
        EXPECT_EQ(u, c.utilisateur) << c.numero;
    }
}

TEST(SecretSip, OnlyAPrivateFileOfTheServersUserIsRead) {
    test::RepertoireTemporaire dir;
    const std::string f = dir.Sous("secret");
    std::ofstream(f) << "le mot de passe\n";
    std::string s, motif;

    ::chmod(f.c_str(), 0600);
    ASSERT_TRUE(LireSecret(f, s, motif)) << motif;
    EXPECT_EQ(s, "le mot de passe");

    ::chmod(f.c_str(), 0640);
    EXPECT_FALSE(LireSecret(f, s, motif));
    EXPECT_TRUE(s.empty());
    EXPECT_EQ(motif.find("le mot"), std::string::npos);
    ::chmod(f.c_str(), 0604);
    EXPECT_FALSE(LireSecret(f, s, motif));

    ::chmod(f.c_str(), 0600);
    const std::string lien = dir.Sous("lien");
    ASSERT_EQ(::symlink(f.c_str(), lien.c_str()), 0);
    EXPECT_FALSE(LireSecret(lien, s, motif));

    const std::string vide = dir.Sous("vide");
    std::ofstream(vide) << "\n";
    ::chmod(vide.c_str(), 0600);
    EXPECT_FALSE(LireSecret(vide, s, motif));

    EXPECT_FALSE(LireSecret(dir.Sous("absent"), s, motif));
    EXPECT_FALSE(LireSecret(dir.Chemin(), s, motif));

    if (::geteuid() == 0) {
        // Another user's file, however private.
        ASSERT_EQ(::chown(f.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(LireSecret(f, s, motif));
    }
}

TEST(SdpFax, TakesT38OrAudioFromTheFarEnd) {
    const std::string audio_et_image =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
        "m=audio 4000 RTP/AVP 8 101\r\na=rtpmap:8 PCMA/8000\r\na=rtpmap:101 "
        "telephone-event/8000\r\n"
        "m=image 4002 udptl t38\r\nc=IN IP4 127.0.0.2\r\na=T38FaxMaxDatagram:512\r\n";
    DescriptionSdp d;
    std::string motif;
    ASSERT_TRUE(LireSdp(audio_et_image, true, LoiG711::Pcmu, d, motif)) << motif;
    EXPECT_EQ(d.genre, GenreMedia::T38);
    EXPECT_EQ(d.distant.Texte(), "127.0.0.2:4002");
    EXPECT_EQ(d.datagramme_max, 512);
    ASSERT_TRUE(LireSdp(audio_et_image, false, LoiG711::Pcmu, d, motif)) << motif;
    EXPECT_EQ(d.genre, GenreMedia::Audio);
    EXPECT_EQ(d.loi, LoiG711::Pcma);
    EXPECT_EQ(d.type_charge, 8);
    EXPECT_EQ(d.distant.Texte(), "127.0.0.1:4000");

    // Our own descriptions read back as what they say.
    ASSERT_TRUE(LireSdp(SdpT38("10.1.2.3", 5000, 400, false, 1, 2), true, LoiG711::Pcmu, d, motif));
    EXPECT_EQ(d.distant.Texte(), "10.1.2.3:5000");
    EXPECT_EQ(d.datagramme_max, 400);
    ASSERT_TRUE(
        LireSdp(SdpAudio("10.1.2.3", 5002, LoiG711::Pcmu, 1, 3), true, LoiG711::Pcma, d, motif));
    EXPECT_EQ(d.loi, LoiG711::Pcmu);
    EXPECT_EQ(d.type_charge, 0);
}

TEST(SdpFax, RefusesWhatItCannotUse) {
    const std::string entete = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    for (const std::string& sdp : {
             std::string(),
             std::string("pas du SDP"),
             entete + "c=IN IP4 0.0.0.0\r\nm=audio 4000 RTP/AVP 0\r\n",
             entete + "c=IN IP4 pbx.example.lan\r\nm=audio 4000 RTP/AVP 0\r\n",
             entete + "c=IN IP6 ::1\r\nm=audio 4000 RTP/AVP 0\r\n",
             entete + "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 18\r\n",
             entete + "c=IN IP4 127.0.0.1\r\nm=audio 0 RTP/AVP 0\r\n",
             entete + "c=IN IP4 127.0.0.1\r\nm=image 4000 udptl t38\r\n",
             entete + "c=IN IP4 127.0.0.1\r\nm=audio 4000 RTP/AVP 0\r\n" +
                 std::string(kSdpTailleMax, 'a'),
         }) {
        DescriptionSdp d;
        std::string motif;
        EXPECT_FALSE(LireSdp(sdp, false, LoiG711::Pcmu, d, motif)) << sdp.substr(0, 120);
        EXPECT_FALSE(motif.empty());
    }
}

}  // namespace
}  // namespace vesko::sip
