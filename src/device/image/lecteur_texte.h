// The reader of plain text documents, behind OuvrirDocument.
//
// Text in UTF-8, or, when it is not valid UTF-8, in Latin-1 as Windows
// writes it (Windows-1252: the letters and signs it puts at 0x80 to 0x9F,
// € and œ among them). It is set on A4 pages in a monospaced font (DejaVu
// Sans Mono, Debian's fonts-dejavu-core, or the system's "monospace") at
// 10 points, 80 columns between margins of about 22 mm, 63 lines a page:
// tabs to the next multiple of 8 columns, a form feed begins a page, a line
// longer than 80 columns goes on over the next lines (cut at its last space
// in its second half when it has one, otherwise at the 80th column).
// Set by Pango, its glyphs drawn by cairo at the fax's resolution (204 x 196
// dpi) without antialiasing and laid into the page's bits by the reader
// (see lecteur_texte.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "device/image/document.h"

namespace vesko {

// Largest text document, in bytes (about 1,600 pages of full lines).
inline constexpr int64_t kTailleMaxTexte = 8LL << 20;
// Columns and lines of a page of text.
inline constexpr int kColonnesTexte = 80;
inline constexpr int kLignesParPageTexte = 63;

// Whether the first bytes of a file look like text: no NUL, and nearly every
// byte printable, as UTF-8 when they are valid UTF-8 (a character cut at the
// end aside), as Windows-1252 otherwise. Asked only once no other format
// was recognised.
bool SembleTexte(std::span<const uint8_t> debut);

// The reader lays each page's glyphs into its bits itself, at the pixels
// cairo would draw them (lecteur_texte.cpp); the options set the two side
// by side.
struct OptionsTexte {
    // Every page drawn by cairo.
    bool par_cairo = false;
    // When not null, counts the pages whose glyphs the reader laid itself.
    int* pages_posees = nullptr;
};

// Opens the document read from `fd`, already recognised as text (see
// OuvrirDocument in document.h, whose contract it keeps): 0 and `doc`, or
// 32003 (a NUL in it, larger than kTailleMaxTexte, more than
// kPagesMaxDocument pages, no monospaced font).
int OuvrirDocumentTexte(int fd, std::unique_ptr<Document>& doc, const OptionsTexte& options = {});

}  // namespace vesko
