// The documents a fax job may name, recognised by their content (never by
// their name): PCX and DCX, TIFF (any compression libtiff decodes, black and
// white, grey or colour, every page), PNG, JPEG and PDF. A Document gives its
// number of pages, then each page laid on the fax line (1728 pixels across,
// see mise_en_page.h), one page at a time: nothing holds more than one page.
//
// The readers of TIFF, PNG, JPEG and PDF are large libraries working on
// untrusted input; conversion.h runs them in a child process with limits.
// Every failure of a document is kFaxFichierInvalide.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "device/image/image_binaire.h"

namespace vesko {

enum class FormatDocument { kInconnu, kPcx, kDcx, kTiff, kPng, kJpeg, kPdf };

// Most pages of one document (the slots of a DCX table).
inline constexpr int kPagesMaxDocument = 1023;
// Largest side of a raster page decoded row by row (grey, colour), in pixels.
inline constexpr int kCoteMaxTrame = 30000;
// Largest black-and-white page held whole before scaling, in pixels.
inline constexpr int kLargeurMaxBinaire = 10000;
inline constexpr int kHauteurMaxBinaire = 20000;

// The format of a file from its first bytes (at least 8 are needed).
FormatDocument ReconnaitreFormat(std::span<const uint8_t> debut);

// Short name of a format, for messages ("PDF", "TIFF"...).
const char* NomFormat(FormatDocument f);

// One page ready for the fax file.
struct PageFax {
    ImageBinaire image;  // kLargeurFax wide
    bool fine = true;
};

class Document {
  public:
    virtual ~Document() = default;
    virtual int NombrePages() const = 0;
    // Decodes page `i` (from 0) and lays it on the fax line. 0 or 32003.
    virtual int LirePage(int i, PageFax& page) = 0;
    // True when copies of this Document in processes forked after it was
    // opened may each decode pages of their own: the reader then reads its
    // file only at offsets it gives, never through the position the copies
    // share.
    virtual bool PagesSeparables() const { return false; }
    // True for page `i` when it is likely to take much longer to decode than
    // a page of text (a picture on it): pages decoded in parallel begin with
    // it. Only a guess, never a failure.
    virtual bool PageLourde(int) const { return false; }
};

// Opens the document read from `fd` (an open regular file, left open and
// owned by the caller, which must outlive the Document). 0 and `doc`, or
// 32003 (an unknown format, or a document that cannot be read).
int OuvrirDocument(int fd, std::unique_ptr<Document>& doc);

// The readers behind OuvrirDocument, for the format already recognised.
int OuvrirDocumentPcx(int fd, std::unique_ptr<Document>& doc);
int OuvrirDocumentTiff(int fd, std::unique_ptr<Document>& doc);
int OuvrirDocumentPng(int fd, std::unique_ptr<Document>& doc);
int OuvrirDocumentJpeg(int fd, std::unique_ptr<Document>& doc);
int OuvrirDocumentPdf(int fd, std::unique_ptr<Document>& doc);

}  // namespace vesko
