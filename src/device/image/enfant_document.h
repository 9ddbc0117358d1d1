// The converter's document child as its callers run it: decoding a picture
// in the converter program (convertisseur.h) and waiting for its verdict,
// whether the pages are written into a fax file (conversion.h) or only
// examined; and why a document was refused, as the converter says it.
//
// Kept apart from the conversion itself, which fits the fax file's pages to
// a length and so reads and writes TIFF: a program that only examines
// documents (the client's `ajouter`) links neither libtiff nor the fax
// coding.
#pragma once

#include <string>

#include "device/codes_fax.h"

namespace vesko {

// Runs the converter's document mode on the picture open on `fd_image`,
// writing the fax file on `fd_tiff` (-1: examined only), and waits for its
// verdict: 0 and the page count in `pages`, or the FaxError; a child that
// dies, is killed or stays silent too long gives 32003.
int ConvertirDansEnfant(int fd_image, int fd_tiff, int& pages);

// Opens and decodes every page of the picture exactly as a conversion does
// (same child process, same limits), writing nothing. 0 and the number of
// pages in `pages`, or the FaxError ConvertirImageEnFax would give.
CodeErreurFax ExaminerImage(const std::string& chemin_image, int& pages);

// Why the document at `chemin` cannot be sent, in French, for a refusal
// (32003) that already happened: PourquoiRefusDocument (document.h) as the
// converter says it, that of a file that cannot be opened when it cannot be;
// a text saying the converter did not answer when it did not.
std::string ExpliquerRefusDocument(const std::string& chemin);

}  // namespace vesko
