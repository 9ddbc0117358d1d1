// The pages a document reader gives, read one after the other, and how they
// compare with the pages the same reader gives when it leaves the drawing to
// the library it otherwise stands in for: shared by the tests that hold the
// reader's own drawing to that library's, bit for bit.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device/image/document.h"
#include "device/image/image_binaire.h"
#include "device/image/lecteur_pdf.h"
#include "device/image/lecteur_texte.h"

namespace vesko::test {

// Every page of the document at `chemin`, opened by `ouvrir(fd, doc)` (a
// reader's opening function with its options bound; 0 when it opens) and
// decoded in turn. The file stays ours: it is closed once the document is
// gone.
inline std::vector<PageFax> PagesLues(
    const std::string& chemin, const std::function<int(int, std::unique_ptr<Document>&)>& ouvrir) {
    const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << chemin;
    std::unique_ptr<Document> doc;
    std::vector<PageFax> pages;
    EXPECT_EQ(ouvrir(fd, doc), 0) << chemin;
    for (int i = 0; doc != nullptr && i < doc->NombrePages(); ++i) {
        pages.emplace_back();
        EXPECT_EQ(doc->LirePage(i, pages.back()), 0) << "page " << i;
    }
    doc.reset();
    if (fd >= 0) ::close(fd);
    return pages;
}

// The same for a PDF and for plain text, read with `options`.
inline std::vector<PageFax> PagesLues(const std::string& chemin, const OptionsPdf& options) {
    return PagesLues(chemin, [&options](int fd, std::unique_ptr<Document>& doc) {
        return OuvrirDocumentPdf(fd, doc, options);
    });
}
inline std::vector<PageFax> PagesLues(const std::string& chemin, const OptionsTexte& options) {
    return PagesLues(chemin, [&options](int fd, std::unique_ptr<Document>& doc) {
        return OuvrirDocumentTexte(fd, doc, options);
    });
}

// The bytes of the picture that hold some ink.
inline size_t OctetsNoirs(const ImageBinaire& image) {
    size_t noirs = 0;
    for (uint8_t o : image.bits) noirs += o != 0;
    return noirs;
}

// Our pages against the reference's: as many, each as tall, and not a byte
// of any that differs.
inline void ExpectPagesIdentiques(const std::vector<PageFax>& nous,
                                  const std::vector<PageFax>& reference) {
    ASSERT_EQ(nous.size(), reference.size());
    for (size_t i = 0; i < nous.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const ImageBinaire &a = nous[i].image, &b = reference[i].image;
        ASSERT_EQ(a.hauteur, b.hauteur);
        ASSERT_EQ(a.bits.size(), b.bits.size());
        size_t differents = 0;
        for (size_t k = 0; k < a.bits.size(); ++k) differents += a.bits[k] != b.bits[k];
        EXPECT_EQ(differents, 0u) << "bytes of the fax page that differ";
    }
}

}  // namespace vesko::test
