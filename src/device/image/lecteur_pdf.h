// The reader of PDF documents, behind OuvrirDocument.
//
// Opens the document read from `fd`, already recognised as PDF (see
// OuvrirDocument in document.h, whose contract it keeps): 0 and `doc`, or
// 32003.
#pragma once

#include <memory>

#include "device/image/document.h"

namespace vesko {

// The PDF reader draws the pictures and the glyphs of a page itself where
// that gives the pixels poppler's drawing would (rendu_pdf.h), faster; the
// options set the two side by side.
struct OptionsPdf {
    // Every picture drawn by poppler.
    bool images_par_poppler = false;
    // Every glyph drawn by poppler.
    bool texte_par_poppler = false;
    // When not null, counts the pictures the reader drew itself.
    int* images_dessinees = nullptr;
    // When not null, counts the glyphs the reader drew itself.
    long* glyphes_dessines = nullptr;
};
int OuvrirDocumentPdf(int fd, std::unique_ptr<Document>& doc, const OptionsPdf& options = {});

}  // namespace vesko
