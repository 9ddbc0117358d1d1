#include "device/image/document.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "device/codes_fax.h"
#include "device/image/lecteur_bureautique.h"
#include "device/image/lecteur_jpeg.h"
#include "device/image/lecteur_pcx.h"
#include "device/image/lecteur_pdf.h"
#include "device/image/lecteur_png.h"
#include "device/image/lecteur_postscript.h"
#include "device/image/lecteur_texte.h"
#include "device/image/lecteur_tiff.h"
#include "device/image/pcx.h"

namespace vesko {

FormatDocument ReconnaitreFormat(std::span<const uint8_t> d) {
    auto commence = [&d](const char* marque, size_t n) {
        return d.size() >= n && std::memcmp(d.data(), marque, n) == 0;
    };
    if (commence("II*\0", 4) || commence("MM\0*", 4)) return FormatDocument::kTiff;
    if (commence("\x89PNG\r\n\x1a\n", 8)) return FormatDocument::kPng;
    if (commence("\xff\xd8\xff", 3)) return FormatDocument::kJpeg;
    if (commence("%PDF-", 5)) return FormatDocument::kPdf;
    // PostScript, EPS among it, and EPS with a DOS binary header.
    if (commence("%!PS", 4) || commence("\xc5\xd0\xd3\xc6", 4)) return FormatDocument::kPostScript;
    if (d.size() >= 4) {
        const uint32_t signature =
            static_cast<uint32_t>(d[0]) | (static_cast<uint32_t>(d[1]) << 8) |
            (static_cast<uint32_t>(d[2]) << 16) | (static_cast<uint32_t>(d[3]) << 24);
        if (signature == kSignatureDcx) return FormatDocument::kDcx;
    }
    // PCX: the manufacturer byte 10, a known version, RLE encoding.
    if (d.size() >= 3 && d[0] == 10 && d[1] <= 5 && d[2] == 1) return FormatDocument::kPcx;
    // Before text: RTF is text too, and LibreOffice's to lay out.
    if (const FormatDocument f = ReconnaitreBureautique(d); f != FormatDocument::kInconnu) return f;
    if (SembleTexte(d.first(std::min(d.size(), kOctetsReconnaissance))))
        return FormatDocument::kTexte;
    return FormatDocument::kInconnu;
}

const char kFormatsAcceptes[] =
    "formats acceptés : PDF, PostScript et EPS (avec le paquet ghostscript), TIFF, PNG, JPEG, "
    "PCX et DCX, texte brut en UTF-8, Latin-1 ou Windows-1252 (avec une police à chasse fixe, "
    "paquet fonts-dejavu-core), traitement de texte ODT, DOCX, DOC et RTF (avec le paquet "
    "libreoffice-writer-nogui), tableur ODS et XLSX (avec le paquet libreoffice-calc-nogui), "
    "reconnus à leur contenu";

namespace {

const char* NomFormat(FormatDocument f) {
    switch (f) {
        case FormatDocument::kPcx:
            return "PCX";
        case FormatDocument::kDcx:
            return "DCX";
        case FormatDocument::kTiff:
            return "TIFF";
        case FormatDocument::kPng:
            return "PNG";
        case FormatDocument::kJpeg:
            return "JPEG";
        case FormatDocument::kPdf:
            return "PDF";
        case FormatDocument::kPostScript:
            return "PostScript";
        case FormatDocument::kTexte:
            return "texte";
        case FormatDocument::kTraitementTexte:
            return "de traitement de texte";
        case FormatDocument::kTableur:
            return "de tableur";
        case FormatDocument::kInconnu:
            break;
    }
    return "";
}

// The first bytes of `fd`, as many as ReconnaitreFormat looks at.
ssize_t LireDebut(int fd, uint8_t (&debut)[kOctetsReconnaissance]) {
    ssize_t n;
    do {
        n = ::pread(fd, debut, sizeof debut, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

FormatDocument LireFormat(int fd) {
    uint8_t debut[kOctetsReconnaissance] = {};
    const ssize_t n = LireDebut(fd, debut);
    return n < 0 ? FormatDocument::kInconnu
                 : ReconnaitreFormat(std::span<const uint8_t>(debut, static_cast<size_t>(n)));
}

std::string PourquoiRefusDocument(int fd) {
    std::string pourquoi = "format non reconnu";
    if (fd >= 0) {
        uint8_t debut[kOctetsReconnaissance] = {};
        const ssize_t n = LireDebut(fd, debut);
        const FormatDocument f =
            n < 0 ? FormatDocument::kInconnu
                  : ReconnaitreFormat(std::span<const uint8_t>(debut, static_cast<size_t>(n)));
        if (n == 0) pourquoi = "fichier vide";
        if (f != FormatDocument::kInconnu)
            pourquoi = std::string("document ") + NomFormat(f) + " illisible ou endommagé";
        if (f == FormatDocument::kPostScript && CheminGhostscript().empty())
            pourquoi =
                "document PostScript : ghostscript, qui le lit, n'est pas installé (installez le "
                "paquet ghostscript)";
        if (EstBureautique(f) && CheminSoffice().empty())
            pourquoi =
                std::string("document ") + NomFormat(f) +
                " : LibreOffice, qui le convertit, n'est pas installé (installez le paquet " +
                PaquetBureautique(f) + ")";
    }
    return pourquoi + " ; " + kFormatsAcceptes;
}

int OuvrirDocument(int fd, std::unique_ptr<Document>& doc) {
    doc.reset();
    uint8_t debut[kOctetsReconnaissance] = {};
    const ssize_t n = LireDebut(fd, debut);
    if (n < 0) return kFaxAccesFichier;
    switch (const FormatDocument f =
                ReconnaitreFormat(std::span<const uint8_t>(debut, static_cast<size_t>(n)))) {
        case FormatDocument::kPcx:
        case FormatDocument::kDcx:
            return OuvrirDocumentPcx(fd, doc);
        case FormatDocument::kTiff:
            return OuvrirDocumentTiff(fd, doc);
        case FormatDocument::kPng:
            return OuvrirDocumentPng(fd, doc);
        case FormatDocument::kJpeg:
            return OuvrirDocumentJpeg(fd, doc);
        case FormatDocument::kPdf:
            return OuvrirDocumentPdf(fd, doc);
        case FormatDocument::kPostScript:
            return OuvrirDocumentPostScript(fd, doc);
        case FormatDocument::kTexte:
            return OuvrirDocumentTexte(fd, doc);
        case FormatDocument::kTraitementTexte:
        case FormatDocument::kTableur:
            return OuvrirDocumentBureautique(fd, f, doc);
        case FormatDocument::kInconnu:
            break;
    }
    return kFaxFichierInvalide;
}

}  // namespace vesko
