// What the modem tests share: the test rig (two emulated modems on
// pseudo-terminals), efax as the far end, and fax pages as rows of pixels.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesko::test {

// A child process started with its output in a file; killed and reaped at the end.
class Processus {
  public:
    Processus(const std::vector<std::string>& args, const std::string& journal) {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            const int fd = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Processus() { Arreter(); }
    Processus(const Processus&) = delete;
    Processus& operator=(const Processus&) = delete;

    // Waits for the end; the exit status, or -1 when it was still running
    // after `delai_s` (it is then killed).
    int Attendre(int delai_s) {
        if (pid_ <= 0) return statut_;
        const auto fin = std::chrono::steady_clock::now() + std::chrono::seconds(delai_s);
        while (std::chrono::steady_clock::now() < fin) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                statut_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return statut_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        Arreter();
        return -1;
    }

    void Arreter() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int st = 0;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int statut_ = -1;
};

inline std::string LireTexte(const std::string& chemin) {
    std::ifstream f(chemin);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The rig: A is the calling modem, B the answering one (or "terminal").
class BancModem {
  public:
    // `options`: more of the rig's options (those of its terminal need `recepteur`).
    BancModem(const std::string& dossier, const std::string& recepteur = "",
              const std::vector<std::string>& options = {})
        : sortie_(dossier + "/ports") {
        std::vector<std::string> args = {std::string(VESKO_BINARY_DIR) + "/tools/vesko-banc-modem",
                                         "--sortie", sortie_};
        if (!recepteur.empty()) {
            args.push_back("--recepteur");
            args.push_back(recepteur);
        }
        args.insert(args.end(), options.begin(), options.end());
        journal_ = dossier + "/banc.log";
        // A rig started before in the same folder left its ports there.
        std::remove(sortie_.c_str());
        p_ = std::make_unique<Processus>(args, journal_);
        for (int i = 0; i < 100 && a_.empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            std::istringstream flux(LireTexte(sortie_));
            std::string ligne;
            while (std::getline(flux, ligne)) {
                if (ligne.rfind("A=", 0) == 0) a_ = ligne.substr(2);
                if (ligne.rfind("B=", 0) == 0) b_ = ligne.substr(2);
            }
        }
        if (a_.empty()) throw std::runtime_error("le banc ne démarre pas");
    }
    const std::string& A() const { return a_; }
    const std::string& B() const { return b_; }
    std::string Journal() const { return LireTexte(journal_); }

  private:
    std::string sortie_;
    std::string journal_;
    std::string a_, b_;
    std::unique_ptr<Processus> p_;
};

// A black-and-white page: rows of 1728 pixels, true = black.
struct Page {
    int largeur = 1728;
    std::vector<std::vector<bool>> lignes;
};

// A test page: frames, diagonals, bars of every width, so that any slip of a
// bit or of a row shows.
inline Page PageDeTest(int hauteur) {
    Page p;
    for (int y = 0; y < hauteur; ++y) {
        std::vector<bool> l(p.largeur, false);
        for (int x = 0; x < p.largeur; ++x) {
            const bool cadre = x < 8 || x >= p.largeur - 8 || y < 8 || y >= hauteur - 8;
            const bool diagonale = (x - y * 3) % 577 == 0 || (x + y * 2) % 401 < 2;
            const bool barres = y > hauteur / 3 && y < hauteur / 2 && (x / (1 + x / 100)) % 2 == 0;
            l[x] = cadre || diagonale || barres;
        }
        p.lignes.push_back(std::move(l));
    }
    return p;
}

inline Page LirePagePbm(const std::string& chemin) {
    std::ifstream f(chemin, std::ios::binary);
    std::string magie;
    int l = 0, h = 0;
    f >> magie >> l >> h;
    f.get();
    if (magie != "P4") throw std::runtime_error("pas un PBM brut: " + chemin);
    Page p;
    p.largeur = l;
    const int octets = (l + 7) / 8;
    std::vector<unsigned char> ligne(octets);
    for (int y = 0; y < h; ++y) {
        f.read(reinterpret_cast<char*>(ligne.data()), octets);
        std::vector<bool> r(l);
        for (int x = 0; x < l; ++x) r[x] = (ligne[x / 8] >> (7 - x % 8)) & 1;
        p.lignes.push_back(std::move(r));
    }
    return p;
}

// Writes pages as a TIFF Class F file (fine resolution, T.4 1-D or 2-D).
inline void EcrireTiff(const std::string& chemin, const std::vector<Page>& pages, bool deux_d) {
    TIFF* t = TIFFOpen(chemin.c_str(), "w");
    if (t == nullptr) throw std::runtime_error("TIFF " + chemin);
    int n = 0;
    for (const Page& p : pages) {
        TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, p.largeur);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(p.lignes.size()));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 1);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
        TIFFSetField(t, TIFFTAG_GROUP3OPTIONS, deux_d ? GROUP3OPT_2DENCODING : 0);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
        TIFFSetField(t, TIFFTAG_FILLORDER, FILLORDER_LSB2MSB);
        TIFFSetField(t, TIFFTAG_XRESOLUTION, 204.0f);
        TIFFSetField(t, TIFFTAG_YRESOLUTION, 196.0f);
        TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<uint32_t>(p.lignes.size()));
        TIFFSetField(t, TIFFTAG_PAGENUMBER, n, static_cast<int>(pages.size()));
        std::vector<unsigned char> ligne((p.largeur + 7) / 8);
        for (size_t y = 0; y < p.lignes.size(); ++y) {
            std::fill(ligne.begin(), ligne.end(), 0);
            for (int x = 0; x < p.largeur; ++x) {
                if (p.lignes[y][x]) ligne[x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
            TIFFWriteScanline(t, ligne.data(), static_cast<uint32_t>(y), 0);
        }
        TIFFWriteDirectory(t);
        ++n;
    }
    TIFFClose(t);
}

// Every page of a TIFF file, black = true whatever its photometric.
inline std::vector<Page> LireTiff(const std::string& chemin) {
    std::vector<Page> pages;
    TIFF* t = TIFFOpen(chemin.c_str(), "r");
    if (t == nullptr) return pages;
    do {
        uint32_t l = 0, h = 0;
        uint16_t photo = PHOTOMETRIC_MINISWHITE;
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &l);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
        TIFFGetFieldDefaulted(t, TIFFTAG_PHOTOMETRIC, &photo);
        Page p;
        p.largeur = static_cast<int>(l);
        std::vector<unsigned char> ligne(TIFFScanlineSize(t));
        for (uint32_t y = 0; y < h; ++y) {
            if (TIFFReadScanline(t, ligne.data(), y, 0) < 0) break;
            std::vector<bool> r(l);
            for (uint32_t x = 0; x < l; ++x) {
                const bool bit = (ligne[x / 8] >> (7 - x % 8)) & 1;
                r[x] = photo == PHOTOMETRIC_MINISWHITE ? bit : !bit;
            }
            p.lignes.push_back(std::move(r));
        }
        pages.push_back(std::move(p));
    } while (TIFFReadDirectory(t));
    TIFFClose(t);
    return pages;
}

// The page without the white rows a receiver adds above it.
inline Page SansBlancEnHaut(Page p) {
    size_t premier = 0;
    while (premier < p.lignes.size()) {
        bool blanc = true;
        for (bool b : p.lignes[premier]) blanc = blanc && !b;
        if (!blanc) break;
        ++premier;
    }
    p.lignes.erase(p.lignes.begin(), p.lignes.begin() + static_cast<long>(premier));
    return p;
}

// Rows that differ between two pages (counting missing rows), for messages.
inline int LignesDifferentes(const Page& a, const Page& b) {
    const size_t n = std::max(a.lignes.size(), b.lignes.size());
    int diff = 0;
    for (size_t y = 0; y < n; ++y) {
        if (y >= a.lignes.size() || y >= b.lignes.size() || a.lignes[y] != b.lignes[y]) ++diff;
    }
    return diff;
}

}  // namespace vesko::test
