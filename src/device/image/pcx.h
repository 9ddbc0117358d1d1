// Our own decoder for the picture files handed to the fax device: PCX (one
// page) and DCX (a table of PCX pages). Every page comes out black and white:
// colour and grey pixels whose luminance is below half are black (no
// dithering, fax text stays crisp). A one-bit page whose palette leaves the
// meaning of a set bit open (empty, or black then white), of 64 x 64 pixels
// or more, and that would come out more than three quarters black is taken
// as written the other way round (some writers set the bit for black under
// that palette).
//
// The input is untrusted. Sizes from the header are checked against fixed
// limits and against what the bytes can possibly hold before anything is
// allocated, and a stream that ends early is an error, never a read past the
// end. Every failure is reported as kFaxFichierInvalide; nothing here keeps
// state between calls, so it may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "device/codes_fax.h"
#include "device/image/image_binaire.h"

namespace vesko {

// Largest picture accepted, in pixels.
inline constexpr int kLargeurMaxPcx = 10000;
inline constexpr int kHauteurMaxPcx = 20000;
// Most pages in a DCX (the table has 1024 slots, the last one is the 0 end mark).
inline constexpr int kPagesMaxDcx = 1023;
inline constexpr uint32_t kSignatureDcx = 987654321;  // 0x3ADE68B1

// What the 128-byte header says, once checked.
struct EntetePcx {
    int version = 0;
    int bits_par_pixel = 0;  // per plane
    int plans = 0;
    int largeur = 0;
    int hauteur = 0;
    int octets_par_ligne = 0;  // per plane
    // 0 when absent or meaningless: outside 50..2400 dpi, or the pair holds
    // a screen size or the picture's own size in pixels.
    int dpi_h = 0;
    int dpi_v = 0;
};

// Checks the header of the PCX in `page` (layout supported, sizes within the
// limits, bytes per line large enough, enough bytes to possibly hold the
// picture). 0 or kFaxFichierInvalide.
int LireEntetePcx(std::span<const uint8_t> page, EntetePcx& entete);

// Decodes one PCX page. 0 or kFaxFichierInvalide; `image` is left empty on
// failure. With `liberer_lu`, `page` lies in a read-only mapping of the file
// and the bytes already decoded are handed back to the system on the way, so
// that a large page never sits whole in memory.
int DecoderPcx(std::span<const uint8_t> page, ImageBinaire& image, bool liberer_lu = false);

// Splits a picture file into its pages: a DCX gives its pages in table order,
// anything else is taken as a single PCX. Each DCX page ends where the next
// page (by position) starts. Offsets must lie after the table, inside the
// file, leave room for a header and be distinct. 0 or kFaxFichierInvalide.
int DecouperPages(std::span<const uint8_t> fichier, std::vector<std::span<const uint8_t>>& pages);

}  // namespace vesko
