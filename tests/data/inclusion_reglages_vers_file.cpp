// Compiled with the settings layer's view of the headers, this must fail at
// its second include: the settings know nothing of the queue above them.
#include "queue/ligne_job.h"
#include "settings/reglages_poste.h"

int UtiliseLaFile() { return sizeof(vesko::LigneJob); }
