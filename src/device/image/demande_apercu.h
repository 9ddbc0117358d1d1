// The client's preview (`vesko-client apercu`, client/apercu.h) is made by
// the converter program (convertisseur.h), so that the client maps none of
// the libraries it takes (libtiff and the fax coding, spandsp for the
// software line's call, libpng): this is the request the client hands it
// and the answer it reads back; the converter's side is
// conversion/apercu_pages.h.
//
// The converter's mode `apercu`, its arguments in this order:
//   SORTIE ID TEMPORAIRE ENVOYE IMAGE NUMERO ENTETE IDENTITE NOM_ENTETE
// ENVOYE the fax file kept as sent ("" for a queued job, whose IMAGE is then
// rendered), ENTETE "O" for a header line; TEMPORAIRE a folder of the
// caller's for the files of the call. It writes on its standard output, each
// field ended by a NUL byte, "0" then the paths of the PNG files, or the
// error's number then its French text.
#pragma once

#include <string>
#include <vector>

namespace vesko {

struct DemandeApercu {
    std::string sortie;      // where the PNG files go (created when missing)
    int id_fax = 0;          // names them apercu-<IdFax>-<n>.png
    std::string temporaire;  // a folder for the call's files
    std::string envoye;      // the fax file kept as sent, or ""
    std::string image;       // the job's picture, when `envoye` is ""
    std::string numero;      // as the software line dials it
    bool entete = false;     // ENTETE=O
    std::string identite;    // IDENTITE
    std::string nom_entete;  // NOMENTETE
};

// The mode's arguments (after "apercu") and back; LireDemandeApercu: false
// when they are not the nine said above.
std::vector<std::string> ArgumentsApercu(const DemandeApercu& demande);
bool LireDemandeApercu(const std::vector<std::string>& arguments, DemandeApercu& demande);

// What the mode writes on its standard output, and what its caller reads:
// the paths, or raises the error the output carries (kErreurAccesChemin
// when it is neither, or cut short).
std::string EncoderIssueApercu(const std::vector<std::string>& fichiers);
std::string EncoderEchecApercu(int numero, const std::string& texte);
std::vector<std::string> LireIssueApercu(const std::string& sortie);

// Runs the converter's mode on `demande` and returns the PNG files' paths;
// raises what the converter says (ErreurVesko with its number and text), or
// kErreurAccesChemin when it is missing or dies without an answer.
std::vector<std::string> DemanderApercu(const DemandeApercu& demande);

}  // namespace vesko
