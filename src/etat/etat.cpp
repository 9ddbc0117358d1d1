#include "etat/etat.h"

namespace vesko {

std::string RepertApp;
std::string FichierApp;
std::string PortFax;
std::string EnteteFax;
int16_t NbTentatives = 0;
std::string PrefixeNumero;
std::shared_ptr<dao::Database> BaseFax;
bool BaseInitialisee = false;
int32_t IdFaxEnCours = 0;
bool EnVeille = false;
std::shared_ptr<dao::Recordset> RsListeFax;
std::shared_ptr<dao::Recordset> RsJournal;
std::shared_ptr<dao::Recordset> RsErreur;
std::shared_ptr<dao::Recordset> RsResultatMailing;
bool TraitementActif = false;

}  // namespace vesko
