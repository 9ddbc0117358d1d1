// Compiled with the database layer's view of the headers, this must fail: the
// database knows nothing of the server above it.
#include "database/ouverture.h"
#include "server/host_form.h"

int UtiliseLaCouche() { return sizeof(vesko::FrmFax); }
