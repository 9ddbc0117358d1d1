// Feeds arbitrary bytes to the document readers as a picture file (the format
// recognised by content, as a send does) and lays at most two pages of it on
// the fax line, each asked for coded first (a G4 page checked line by line,
// as a conversion's child does), then decoded. Any crash, sanitizer report
// or leak in our code is a bug; pages are few and small so that each input
// runs in milliseconds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "device/image/document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vesko;
    const int fd = ::memfd_create("document", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
        ::close(fd);
        return 0;
    }
    {
        std::unique_ptr<Document> doc;
        if (OuvrirDocument(fd, doc) == 0) {
            const int pages = doc->NombrePages();
            for (int i = 0; i < pages && i < 2; ++i) {
                PageFax page;
                doc->LirePageT6(i, page);
                doc->LirePage(i, page);
            }
        }
    }
    ::close(fd);
    return 0;
}
