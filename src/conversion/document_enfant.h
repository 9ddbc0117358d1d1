// The document mode of the converter program: the child of a conversion
// (device/image/conversion.h), which decodes a document and writes the fax
// file under limits of its own, several pages at once where the reader
// allows it.
#pragma once

namespace vesko {

// Decodes every page of the document on `fd_image` and, unless `fd_tiff` is
// -1 (an examination), writes them into the fax file `fd_tiff`, telling the
// caller through `tube` (MessageConversion, convertisseur.h). An office file
// is first converted to PDF by LibreOffice, before the limits. Never
// returns.
[[noreturn]] void ConvertirDocument(int fd_image, int fd_tiff, int tube);

}  // namespace vesko
