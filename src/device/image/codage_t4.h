// The coding of a fax page as the fax files hold it: CCITT T.4 one-dimensional
// (modified Huffman), every row after an end-of-line code that ends on a byte
// boundary, the last byte padded with zeros, bits in the order the fax line
// sends them (the first bit in the least significant place). The same bytes
// as libtiff's encoder with the options of tiff_fax.h, several times faster:
// a dithered photograph codes in a fraction of the time it takes to render.
#pragma once

#include <cstdint>
#include <vector>

#include "device/image/image_binaire.h"

namespace vesko {

// Codes every row of `page` (kLargeurFax wide, 1 = black) into `sortie`,
// the rows shared in bands among up to `paralleles` threads (a tall page
// only); the bytes are the same whatever their number.
void CoderT4(const ImageBinaire& page, std::vector<uint8_t>& sortie, int paralleles = 1);

}  // namespace vesko
