/*
 * Maps a fax device's error number to a fixed French sentence through a single switch, with no
 * state and no failure path. Two of the sentences are shared constants from the header, because
 * other code uses the same wording.
 */
#include "device/codes_fax.h"

namespace vesko {

// The parameter is 16 bits wide, which holds the highest named code, 32031, below the limit of
// 32767; a wider number must be brought into range by the caller before the call.
std::string TexteErreurFax(int16_t code) {
    switch (code) {
        case kFaxOk:
            // Must stay the shared constant: the queue recognises a successful send by comparing
            // with this text, so a separate literal here could drift from it.
            return kTexteSucces;
        case kFaxPasUnFax:
            return "Le numéro ne correspond pas à celui d'un fax";
        case kFaxModemMuet:
            return "Aucune réponse du modem";
        case kFaxNumeroManquant:
            return "Numéro de fax manquant";
        case kFaxFichierInvalide:
        case kFaxFichierFaxInvalide:
            return "Le fichier n'est pas valide pour l'émission du fax";
        case kFaxAnnule:
        case kFaxAnnuleDistant:
            return "Emission annulée";
        case kFaxTropDeNumeros:
            return "Trop de numéro pour le fax";
        case kFaxConnexionModem:
            return kTexteConnexionModem;
        case kFaxOccupe:
            return "Le numéro de fax est occupé";
        case kFaxEchecEmission:
            return "Impossible d'émettre le fax";
        case kFaxMauvaiseReference:
            return "Mauvaise référence de fax";
        case kFaxMemoire:
            return "Manque de mémoire";
        case kFaxFichierIntrouvable:
            return "Fichier introuvable";
        case kFaxConnexionPort:
            return "Erreur lors de la connexion au port";
        case kFaxFichierExistant:
            return "Fichier dejà existant";
        case kFaxNomFichierInvalide:
            return "Nom de fichier invalide";
        case kFaxPortInvalide:
            return "Port COM invalide";
        case kFaxAccesFichier:
            return "Impossible accéder au fichier";
        case kFaxDisquePlein:
            return "Impossible de créer le fichier : Disque plein";
        case kFaxParametreInvalide:
            return "Paramètre invalide";
        case kFaxPortInaccessible:
            return "Impossible d'accéder le port COM";
        case kFaxPortHorsService:
            return "Port COM hors service";
        case kFaxDepassement:
            return "Dépassement de capacité";
        case kFaxEnteteImpossible:
            return "Impossible de créer l'entête de page";
        // Reached by gaps in the numbering such as 32010, and by numbers outside the family, so
        // the caller gets a displayable text for any code.
        default:
            return "Erreur inconnue";
    }
}

}  // namespace vesko
