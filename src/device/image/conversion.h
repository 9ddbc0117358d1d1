// The conversion of the Fax control (kActionConvertir): turning the picture file (any document of
// document.h: PCX, DCX, TIFF, PNG, JPEG, PDF) into the fax file (TIFF Class
// F), and fitting the fax file's pages to the length the far end accepts.
//
// The document is opened in the calling process (OuvrirImage: a regular
// file, never through a symbolic link) and decoded in a child process, the
// converter program (convertisseur.h), with limits: address space, processor
// time, no core file, no file opened for writing, and it is killed when it
// stays silent too long. A document that
// crashes, hangs or exhausts its reader is refused with 32003 ("Le fichier
// n'est pas valide pour l'émission du fax"); the calling process never runs a
// byte of the document's parsers.
//
// Everything works on the caller's data only: conversions may run on several
// threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/enfant_document.h"
#include "device/image/image_binaire.h"
#include "device/image/mise_en_page.h"

namespace vesko {

// The page lengths a far end declares in its DIS.
enum class LongueurPage { kA4, kB4, kIllimitee };

// The length a T.30 frame declares when it is a DIS (address, control, FCF,
// then the FIF; bits 19 and 20 of the FIF, bit 1 the lowest of its first
// octet: neither A4, 19 A4 and B4, 20 unlimited); nullopt for any other
// frame. Every device fits the fax file to it before T.30 acts on the DIS.
inline std::optional<LongueurPage> LongueurDuDis(std::span<const uint8_t> trame) {
    constexpr uint8_t kFcfDis = 0x80;  // the X bit (0x01) aside
    if (trame.size() < 3 || (trame[2] & 0xFE) != kFcfDis) return std::nullopt;
    const uint8_t octet3 = trame.size() >= 6 ? trame[5] : 0;
    if (octet3 & 0x08) return LongueurPage::kIllimitee;
    if (octet3 & 0x04) return LongueurPage::kB4;
    return LongueurPage::kA4;
}

// Fax lines of an A4 page (297 mm at 7.7 and 3.85 lines per mm) and of a B4
// page (364 mm).
inline constexpr int kLignesA4Fine = 2287;
inline constexpr int kLignesA4Standard = 1143;
inline constexpr int kLignesB4Fine = 2803;
inline constexpr int kLignesB4Standard = 1401;
// Most fax lines made from one picture file: a full DCX of B4 pages in fine
// resolution (a DCX of pages a little longer than A4, such as the ITU charts
// or Legal, must go). Tiny pictures blown up to the fax width could otherwise
// make gigabytes of fax from a few kilobytes.
inline constexpr long long kLignesMaxFichier = 1023LL * kLignesB4Fine;

// Longest page for that length and resolution; 0 for unlimited.
int LignesMaxPage(LongueurPage longueur, bool fine);

// Converts chemin_image into the fax file chemin_tiff, each document page one
// fax page of whatever length, then fitted to `longueur` as
// AjusterLongueurFax does. Returns 0 or the FaxError: 32015 the picture file
// does not exist, 32020 its name is a symbolic link, 32003 it is not a
// document that can be sent, 32022 it is not a regular file or cannot be
// read, or the fax file cannot be written, 32023 the disk is full. On failure
// the fax file holds no page (emptied when it had been started).
CodeErreurFax ConvertirImageEnFax(const std::string& chemin_image, const std::string& chemin_tiff,
                                  LongueurPage longueur = LongueurPage::kIllimitee);

// How one fax page of page.hauteur lines fits in pages of lignes_max lines
// (0: any length): the row ranges [debut, debut + nombre) to send, in order.
// A page that fits goes whole. A longer one first loses its white rows at
// the bottom (down to lignes_max); if its content is still too long it is
// cut, at a white row in the lower third of each piece when there is one,
// and each following piece starts at its first non-white row. No piece is
// ever white, and no black row is lost.
std::vector<std::pair<int, int>> DecouperPourLongueur(const ImageBinaire& page, int lignes_max);

// Rewrites the fax file so that every page fits `longueur`, as
// DecouperPourLongueur cuts them (nothing is done when every page fits
// already). Only the pages longer than `longueur` are decoded; a whole T.6
// page keeps its strips (checked again), any other is coded in T.4 again.
// 0, 32003 (not a fax file, or a T.6 page that is not sound), 32022 or 32023.
CodeErreurFax AjusterLongueurFax(const std::string& chemin_tiff, LongueurPage longueur);

}  // namespace vesko
