// vesko-client apercu: a queued job's picture as the far end will receive
// it. The picture goes through the same conversion as a send (1728-pixel fax
// pages, fine resolution from 150 dpi down, standard below), then through a
// call of the software fax line to a virtual fax machine (the header line
// drawn as in a send when ENTETE=O), and the received pages are written as
// PNG files.
#pragma once

#include <string>
#include <vector>

namespace vesko::client {

struct ReglagesApercu {
    bool entete = false;     // ENTETE=O
    std::string identite;    // IDENTITE, or the device's default
    std::string nom_entete;  // NOMENTETE, or the device's default
};

// The header settings of KEL.ini ($VESKO_SYSTEM_DIR or /etc/vesko).
ReglagesApercu LireReglagesApercu();

// Renders job `id_fax` of repert/FAX.MDB into `sortie` (created when missing)
// as apercu-<IdFax>-<n>.png, one per page; returns their paths. Raises
// ErreurVesko with a French text: the job is not in the queue, its picture
// name is not a plain file name, the picture is missing or unreadable (the
// device's own error texts), the PNG files cannot be written.
std::vector<std::string> FaireApercu(const std::string& repert, int id_fax,
                                     const std::string& sortie, const ReglagesApercu& reglages);

}  // namespace vesko::client
