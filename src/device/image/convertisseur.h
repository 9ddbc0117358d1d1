// The converter program, vesko-conversion: the one process that maps the
// libraries of the documents (poppler, fontconfig, cairo and pango, libjpeg,
// libpng) and of the transmission report's drawing. The server and the
// client never link them: a conversion's child executes this program, and so
// does the drawing of a report, so an idle server or a `vesko-client
// --version` loads none of them.
//
// Where it is: as device/annexes.h finds the files installed beside the
// programs.
//
// Its modes (the first argument), each the child of one caller:
//   document FD_IMAGE FD_FAX FD_TUBE  decodes the document on FD_IMAGE and
//       writes the fax file on FD_FAX (-1: only examined), telling its
//       caller through FD_TUBE as conversion.cpp reads it;
//   expliquer FD_IMAGE  writes on its standard output why that document
//       (-1: none could be opened) cannot be sent (PourquoiRefusDocument);
//   rapport  reads a DemandeRapport on its standard input and writes the
//       report's PDF on its standard output; a failure's text on stderr.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vesko {

inline constexpr const char* kNomConvertisseur = "vesko-conversion";

// What the document mode tells its caller through FD_TUBE: the page count
// once the document is open, each page once written, then the verdict (0 or
// the FaxError), one MessageConversion each.
enum TypeMessageConversion : int32_t { kMessagePages = 1, kMessagePageFaite = 2, kMessageFin = 3 };
struct MessageConversion {
    int32_t type;
    int32_t valeur;
};

// The converter's path, looked up once as said above; "" when it is nowhere.
const std::string& CheminConvertisseur();

// Forks and executes the converter with `arguments` (after its name), each
// pair (fd, numero) of `descripteurs` open in it as descriptor `numero`; the
// child dies with its parent. The child's pid, or -1 (no converter: said once
// through signalement; no process). What the caller has open close-on-exec
// stays out of the converter.
pid_t LancerConvertisseur(const std::vector<std::string>& arguments,
                          const std::vector<std::pair<int, int>>& descripteurs);

// Where the first page's image lies on the report (points from the top left
// corner of an A4 page), and the widest and tallest it is drawn: a test
// renders the report and compares that area with the page sent.
struct CadreVignette {
    double x, y, largeur_max, hauteur_max;
};
inline constexpr CadreVignette kVignette{56, 400, 280, 400};

// What a transmission report shows: the job's number, the lines (label,
// value) in their order, and the first page sent reduced to grey pixels
// (one byte each, 255 white), drawn largeur_pt x hauteur_pt points at
// kVignette; no pixels, no image. With `fax_envoye` (the fax file kept as
// sent), the converter reads its first page and makes the pixels itself, so
// that its caller never reads TIFF.
struct DemandeRapport {
    int32_t id_fax = 0;
    std::vector<std::pair<std::string, std::string>> lignes;
    std::string fax_envoye;
    int largeur_px = 0, hauteur_px = 0;
    double largeur_pt = 0, hauteur_pt = 0;
    std::vector<uint8_t> gris;
};

// The request as the converter reads it on its standard input, and back.
// LireDemandeRapport: false for anything short, too large or inconsistent.
std::string EncoderDemandeRapport(const DemandeRapport& demande);
bool LireDemandeRapport(int fd, DemandeRapport& demande);

// Draws the report of `demande` into `chemin` (created, or emptied with its
// mode kept) by the converter, with the first page of `fax_envoye` reduced
// (a file that does not read: the report says so in place of its image).
// Raises ErreurVesko: kErreurAccesChemin with the path and why when it cannot be written,
// or the converter failed or is missing.
void DessinerRapport(const DemandeRapport& demande, const std::string& chemin);

}  // namespace vesko
