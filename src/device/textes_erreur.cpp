#include <string>

#include "device/transmission.h"

namespace vesko {

std::string TexteErreurFax(int16_t Code) {
    switch (Code) {
        case 0:
            return kTexteSucces;
        case 32000:
            return "Le numéro ne correspond pas à celui d'un fax";
        case 32001:
            return "Aucune réponse du modem";
        case 32002:
            return "Numéro de fax manquant";
        case 32003:
        case 32008:
            return "Le fichier n'est pas valide pour l'émission du fax";
        case 32004:
        case 32005:
            return "Emission annulée";
        case 32006:
            return "Trop de numéro pour le fax";
        case 32007:
            return kTexteConnexionModem;
        case 32009:
            return "Le numéro de fax est occupé";
        case 32012:
            return "Impossible d'émettre le fax";
        case 32013:
            return "Mauvaise référence de fax";
        case 32014:
            return "Manque de mémoire";
        case 32015:
            return "Fichier introuvable";
        case 32017:
            return "Erreur lors de la connexion au port";
        case 32018:
            return "Fichier dejà existant";
        case 32020:
            return "Nom de fichier invalide";
        case 32021:
            return "Port COM invalide";
        case 32022:
            return "Impossible accéder au fichier";
        case 32023:
            return "Impossible de créer le fichier : Disque plein";
        case 32024:
            return "Paramètre invalide";
        case 32025:
            return "Impossible d'accéder le port COM";
        case 32026:
            return "Port COM hors service";
        case 32030:
            return "Dépassement de capacité";
        case 32031:
            return "Impossible de créer l'entête de page";
        default:
            return "Erreur inconnue";
    }
}

}  // namespace vesko
