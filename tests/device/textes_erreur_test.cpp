#include <gtest/gtest.h>

#include "device/transmission.h"

namespace vesko {
namespace {

struct CasTexte {
    int16_t code;
    const char* texte;
};

TEST(TexteErreurFax, EveryCodeOfTheTableAndItsNeighbours) {
    const CasTexte cas[] = {
        {0, "Emission du document réalisée"},
        {32000, "Le numéro ne correspond pas à celui d'un fax"},
        {32001, "Aucune réponse du modem"},
        {32002, "Numéro de fax manquant"},
        {32003, "Le fichier n'est pas valide pour l'émission du fax"},
        {32004, "Emission annulée"},
        {32005, "Emission annulée"},
        {32006, "Trop de numéro pour le fax"},
        {32007, "Erreur lors de la connexion au modem"},
        {32008, "Le fichier n'est pas valide pour l'émission du fax"},
        {32009, "Le numéro de fax est occupé"},
        {32010, "Erreur inconnue"},
        {32011, "Erreur inconnue"},
        {32012, "Impossible d'émettre le fax"},
        {32013, "Mauvaise référence de fax"},
        {32014, "Manque de mémoire"},
        {32015, "Fichier introuvable"},
        {32016, "Erreur inconnue"},
        {32017, "Erreur lors de la connexion au port"},
        {32018, "Fichier dejà existant"},
        {32019, "Erreur inconnue"},
        {32020, "Nom de fichier invalide"},
        {32021, "Port COM invalide"},
        {32022, "Impossible accéder au fichier"},
        {32023, "Impossible de créer le fichier : Disque plein"},
        {32024, "Paramètre invalide"},
        {32025, "Impossible d'accéder le port COM"},
        {32026, "Port COM hors service"},
        {32027, "Erreur inconnue"},
        {32029, "Erreur inconnue"},
        {32030, "Dépassement de capacité"},
        {32031, "Impossible de créer l'entête de page"},
        {32032, "Erreur inconnue"},
        {32767, "Erreur inconnue"},
        {31999, "Erreur inconnue"},
        {1, "Erreur inconnue"},
        {-1, "Erreur inconnue"},
        {-32768, "Erreur inconnue"},
    };
    for (const auto& c : cas) {
        EXPECT_EQ(TexteErreurFax(c.code), c.texte) << "code " << c.code;
    }
}

TEST(TexteErreurFax, SharedTextsMatchTheSequenceOwnTexts) {
    EXPECT_EQ(TexteErreurFax(0), kTexteSucces);
    EXPECT_EQ(TexteErreurFax(32007), kTexteConnexionModem);
    EXPECT_STREQ(kTexteSucces, "Emission du document réalisée");
    EXPECT_STREQ(kTexteConnexionModem, "Erreur lors de la connexion au modem");
    EXPECT_STREQ(kTexteFichierTemporaire, "Impossible de créer un fichier temporaire");
}

}  // namespace
}  // namespace vesko
