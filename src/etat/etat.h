// The process-wide state of the server. Every item exists once per process; at
// start texts are empty, numbers 0, flags false and handles empty.
//
// This is the ground floor: every layer may read and write these, and the
// state itself knows nothing of the layers above (the database objects are
// only named here, never used).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vesko {
namespace dao {
class Database;
class Recordset;
}  // namespace dao

extern std::string
    RepertApp;  // the client's data directory, as given (normally with its final '/')
extern std::string FichierApp;     // the client's settings file
extern std::string PortFax;        // the port of this process's line (PORT); empty: nothing is sent
extern int LigneFax;               // which line of PORT this process drives: 0 for the server
                                   // itself, k for the line process it started for line k
extern int CanalFax;               // the channel of PortFax this line is (1 but for canaux=N)
extern std::string EnteteFax;      // ENTETE; "O" turns page headers on
extern int16_t NbTentatives;       // TENTATIVE
extern std::string PrefixeNumero;  // PREFIXE
extern std::shared_ptr<dao::Database> BaseFax;
extern bool BaseInitialisee;
extern int32_t IdFaxEnCours;
extern bool EnVeille;
extern std::shared_ptr<dao::Recordset> RsListeFax;
extern bool TraitementActif;

}  // namespace vesko
