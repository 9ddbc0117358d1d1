// Compiled with the util layer's view of the headers, this must fail at its
// second include: the helpers know nothing of the settings above them.
#include "settings/reglages_poste.h"
#include "util/environnement.h"

int UtiliseLesReglages() { return sizeof(vesko::IdentitePoste); }
