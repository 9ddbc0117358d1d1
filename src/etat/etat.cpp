#include "etat/etat.h"

namespace vesko {

std::string RepertApp;
std::string FichierApp;
std::string PortFax;
int LigneFax = 0;
int CanalFax = 1;
std::string EnteteFax;
int16_t NbTentatives = 0;
std::string PrefixeNumero;
std::shared_ptr<dao::Database> BaseFax;
bool BaseInitialisee = false;
int32_t IdFaxEnCours = 0;
bool EnVeille = false;
std::shared_ptr<dao::Recordset> RsListeFax;
bool TraitementActif = false;

}  // namespace vesko
