// vesko-client apercu: a queued job's picture as the far end will receive
// it, or a finished job's pages as they went out. The picture goes through the same conversion as a
// send (1728-pixel fax pages, fine resolution unless the picture is standard or coarser), then
// through a call of the software fax line to a virtual fax machine (the header
// line drawn as in a send when ENTETE=O) whose DIS declares the page length
// the job's far end takes, so that the pages are fitted by the same code as in
// a send; the received pages are written as PNG files. The rendering runs in
// the converter program (device/image/demande_apercu.h), never in the client.
#pragma once

#include <string>
#include <vector>

namespace vesko::client {

struct ReglagesApercu {
    bool entete = false;     // ENTETE=O
    std::string identite;    // IDENTITE, or the device's default
    std::string nom_entete;  // NOMENTETE, or the device's default
    // The page length the far end takes is known before the call: the
    // port's device is the software line, whose number (PREFIXE, then the
    // job's NumFax) says which virtual machine answers and so which length
    // its DIS declares; a number where no fax machine answers counts as
    // unlimited. Otherwise (a modem, SIP: the far end says it in its DIS,
    // during the call) the pages are shown as sent to a machine that takes
    // any length, and the client says so.
    bool longueur_connue = true;
    std::string prefixe;  // PREFIXE
};

// What the client prints when the length is not known beforehand.
inline constexpr const char* kNoteLongueurInconnue =
    "Remarque : la longueur de page acceptée par le correspondant n'est connue qu'au moment de "
    "l'appel ; les pages sont montrées telles qu'envoyées à un télécopieur qui accepte toute "
    "longueur (une page trop longue pour lui perdra son blanc du bas, puis sera coupée).";

// The header settings, PREFIXE and the port's device kind, from KEL.ini
// ($VESKO_SYSTEM_DIR or /etc/vesko).
ReglagesApercu LireReglagesApercu();

// Renders job `id_fax` of repert/FAX.MDB into `sortie` (created when missing)
// as apercu-<IdFax>-<n>.png, one per page; returns their paths. A job that
// left the queue with an outcome shows what went out instead: the pages of
// its fax file kept as sent (queue/fax_envoye.h), `*parti` then true. Raises
// ErreurVesko with a French text: the job is not in the queue (and has no
// outcome), or went out and is no longer kept, its picture name is not a
// plain file name, the picture is missing or unreadable (the device's own
// error texts), the PNG files cannot be written.
std::vector<std::string> FaireApercu(const std::string& repert, int id_fax,
                                     const std::string& sortie, const ReglagesApercu& reglages,
                                     bool* parti = nullptr);

}  // namespace vesko::client
