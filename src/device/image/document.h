// The documents a fax job may name, recognised by their content (never by
// their name): PCX and DCX, TIFF (any compression libtiff decodes, black and
// white, grey or colour, every page), PNG, JPEG, PDF, PostScript and EPS
// (run by ghostscript when it is installed), word-processor and spreadsheet
// files (ODT, DOCX, DOC, RTF, ODS, XLSX: converted by LibreOffice when it is
// installed), and plain text (UTF-8, Latin-1), what is none of the others
// and looks like text. A Document gives its
// number of pages, then each page laid on the fax line (1728 pixels across,
// see mise_en_page.h), one page at a time: nothing holds more than one page.
//
// A page the fax takes as the document codes it (a G4 TIFF page already on
// the fax line) may also be had coded, to be copied into the fax file
// without being decoded and coded again (LirePageT6).
//
// The readers of TIFF, PNG, JPEG and PDF are large libraries working on
// untrusted input; conversion.h runs them in the converter program
// (vesko-conversion), under limits, and only that program links them.
// Every failure of a document is kFaxFichierInvalide.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "device/image/image_binaire.h"
#include "device/image/tiff_fax.h"

namespace vesko {

// kTraitementTexte and kTableur: the word-processor and spreadsheet files
// LibreOffice converts (lecteur_bureautique.h).
enum class FormatDocument {
    kInconnu,
    kPcx,
    kDcx,
    kTiff,
    kPng,
    kJpeg,
    kPdf,
    kPostScript,
    kTexte,
    kTraitementTexte,
    kTableur
};

// Most pages of one document (the slots of a DCX table).
inline constexpr int kPagesMaxDocument = 1023;
// Largest side of a raster page decoded row by row (grey, colour), in pixels.
inline constexpr int kCoteMaxTrame = 30000;
// Largest black-and-white page held whole before scaling, in pixels.
inline constexpr int kLargeurMaxBinaire = 10000;
inline constexpr int kHauteurMaxBinaire = 20000;

// The first bytes of a file ReconnaitreFormat looks at: enough to tell text
// from anything else.
inline constexpr size_t kOctetsReconnaissance = 4096;

// The format of a file from its first bytes (at least 8 are needed; text is
// recognised from up to kOctetsReconnaissance).
FormatDocument ReconnaitreFormat(std::span<const uint8_t> debut);

// The format of the open file `fd` from its first bytes (read at offset 0:
// its position is left alone); kInconnu when it cannot be read.
FormatDocument LireFormat(int fd);

// The formats a picture file may be in, and the Debian package a format
// needs beyond the server's own, in French: what every refusal of a document
// says after why.
extern const char kFormatsAcceptes[];

// Why the document open on `fd` (-1: none could be opened) cannot be sent,
// in French, for a refusal (32003) that already happened: the format its
// first bytes say (or that none is recognised), that it could not be read as
// such, then kFormatsAcceptes. Only the first bytes are read, by
// ReconnaitreFormat. ExpliquerRefusDocument (conversion.h) asks the converter
// program for it, so that the caller maps none of the readers.
std::string PourquoiRefusDocument(int fd);

// One page ready for the fax file: decoded in `image`, or, from LirePageT6,
// coded in `t6` (and `image` empty).
struct PageFax {
    ImageBinaire image;  // kLargeurFax wide
    bool fine = true;
    PageT6 t6;
};

class Document {
  public:
    virtual ~Document() = default;
    virtual int NombrePages() const = 0;
    // Decodes page `i` (from 0) and lays it on the fax line. 0 or 32003.
    virtual int LirePage(int i, PageFax& page) = 0;
    // Page `i` coded as the fax file takes it, when the document holds it so
    // and LirePage would lay it on the fax line pixel for pixel: 0 and
    // page.t6, every strip checked by VerifierT6 (code_t6.h); 0 and an empty
    // page.t6 when the page must go through LirePage; 32003 when its coded
    // data is not sound T.6 (cut short, damaged, longer than its lines).
    virtual int LirePageT6(int /*i*/, PageFax& page) {
        page = PageFax{};
        return 0;
    }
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

}  // namespace vesko
