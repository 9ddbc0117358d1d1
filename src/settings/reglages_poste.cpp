#include "settings/reglages_poste.h"

#include "etat/etat.h"
#include "settings/ini.h"
#include "util/texte.h"

namespace vesko {

void ChargerReglagesPoste() {
    PortFax = LireIniKel("ZAZAZI", "PORT");
    EnteteFax = LireIniKel("ZAZAZI", "ENTETE");
    NbTentatives = ArrondiEntier16(ValeurNum(Valeur(LireIniKel("ZAZAZI", "TENTATIVE"))));
    PrefixeNumero = LireIniKel("ZAZAZI", "PREFIXE");
}

std::string RelireReglagesCycle() {
    const std::string liste_util = LireIniKel("ZAZAZI", "UTIL");
    EnteteFax = LireIniKel("ZAZAZI", "ENTETE");
    NbTentatives = Borne16(ValeurNum(Valeur(LireIniKel("ZAZAZI", "TENTATIVE"))));
    PrefixeNumero = LireIniKel("ZAZAZI", "PREFIXE");
    return liste_util;
}

}  // namespace vesko
