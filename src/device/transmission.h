// Opening the modem port and sending one picture file to one number through the
// Fax control; every outcome is a French result text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "device/fax_control.h"

namespace vesko {

inline constexpr const char* kTexteSucces = "Emission du document réalisée";
inline constexpr const char* kTexteConnexionModem = "Erreur lors de la connexion au modem";
inline constexpr const char* kTexteFichierTemporaire = "Impossible de créer un fichier temporaire";

bool OuvrePortFax(const std::shared_ptr<FaxPlus>& Fax, int16_t Port);
//
// `AvantNumerotation`, when given, runs just before the dial (action 3); when
// it returns false nothing is dialled and the text is "Emission annulée".
// The queue records there that the job may reach the line.
std::string EnvoiFax(const std::shared_ptr<FaxPlus>& Fax, const std::string& Numero,
                     const std::string& Fichier,
                     const std::function<bool()>& AvantNumerotation = {});

// The French text of a device error code.
std::string TexteErreurFax(int16_t Code);

}  // namespace vesko
