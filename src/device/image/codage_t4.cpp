#include "device/image/codage_t4.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <vector>

#include "device/image/paralleles.h"
#include "device/image/tiff_fax.h"

namespace vesko {
namespace {

struct Code {
    uint8_t longueur;  // in bits
    uint16_t valeur;   // the bits, right-aligned
};

// T.4's terminating codes (runs of 0 to 63 pixels), then its make-up codes
// (runs of 64, 128... 1728 pixels), white and black.
constexpr Code kFinsBlanches[64] = {
    {8, 0x35}, {6, 0x07}, {4, 0x07}, {4, 0x08}, {4, 0x0B}, {4, 0x0C}, {4, 0x0E}, {4, 0x0F},
    {5, 0x13}, {5, 0x14}, {5, 0x07}, {5, 0x08}, {6, 0x08}, {6, 0x03}, {6, 0x34}, {6, 0x35},
    {6, 0x2A}, {6, 0x2B}, {7, 0x27}, {7, 0x0C}, {7, 0x08}, {7, 0x17}, {7, 0x03}, {7, 0x04},
    {7, 0x28}, {7, 0x2B}, {7, 0x13}, {7, 0x24}, {7, 0x18}, {8, 0x02}, {8, 0x03}, {8, 0x1A},
    {8, 0x1B}, {8, 0x12}, {8, 0x13}, {8, 0x14}, {8, 0x15}, {8, 0x16}, {8, 0x17}, {8, 0x28},
    {8, 0x29}, {8, 0x2A}, {8, 0x2B}, {8, 0x2C}, {8, 0x2D}, {8, 0x04}, {8, 0x05}, {8, 0x0A},
    {8, 0x0B}, {8, 0x52}, {8, 0x53}, {8, 0x54}, {8, 0x55}, {8, 0x24}, {8, 0x25}, {8, 0x58},
    {8, 0x59}, {8, 0x5A}, {8, 0x5B}, {8, 0x4A}, {8, 0x4B}, {8, 0x32}, {8, 0x33}, {8, 0x34}};
constexpr Code kFinsNoires[64] = {
    {10, 0x37}, {3, 0x02},  {2, 0x03},  {2, 0x02},  {3, 0x03},  {4, 0x03},  {4, 0x02},  {5, 0x03},
    {6, 0x05},  {6, 0x04},  {7, 0x04},  {7, 0x05},  {7, 0x07},  {8, 0x04},  {8, 0x07},  {9, 0x18},
    {10, 0x17}, {10, 0x18}, {10, 0x08}, {11, 0x67}, {11, 0x68}, {11, 0x6C}, {11, 0x37}, {11, 0x28},
    {11, 0x17}, {11, 0x18}, {12, 0xCA}, {12, 0xCB}, {12, 0xCC}, {12, 0xCD}, {12, 0x68}, {12, 0x69},
    {12, 0x6A}, {12, 0x6B}, {12, 0xD2}, {12, 0xD3}, {12, 0xD4}, {12, 0xD5}, {12, 0xD6}, {12, 0xD7},
    {12, 0x6C}, {12, 0x6D}, {12, 0xDA}, {12, 0xDB}, {12, 0x54}, {12, 0x55}, {12, 0x56}, {12, 0x57},
    {12, 0x64}, {12, 0x65}, {12, 0x52}, {12, 0x53}, {12, 0x24}, {12, 0x37}, {12, 0x38}, {12, 0x27},
    {12, 0x28}, {12, 0x58}, {12, 0x59}, {12, 0x2B}, {12, 0x2C}, {12, 0x5A}, {12, 0x66}, {12, 0x67}};
constexpr Code kCompletsBlancs[27] = {
    {5, 0x1B}, {5, 0x12}, {6, 0x17}, {7, 0x37}, {8, 0x36}, {8, 0x37}, {8, 0x64},
    {8, 0x65}, {8, 0x68}, {8, 0x67}, {9, 0xCC}, {9, 0xCD}, {9, 0xD2}, {9, 0xD3},
    {9, 0xD4}, {9, 0xD5}, {9, 0xD6}, {9, 0xD7}, {9, 0xD8}, {9, 0xD9}, {9, 0xDA},
    {9, 0xDB}, {9, 0x98}, {9, 0x99}, {9, 0x9A}, {6, 0x18}, {9, 0x9B}};
constexpr Code kCompletsNoirs[27] = {
    {10, 0x0F}, {12, 0xC8}, {12, 0xC9}, {12, 0x5B}, {12, 0x33}, {12, 0x34}, {12, 0x35},
    {13, 0x6C}, {13, 0x6D}, {13, 0x4A}, {13, 0x4B}, {13, 0x4C}, {13, 0x4D}, {13, 0x72},
    {13, 0x73}, {13, 0x74}, {13, 0x75}, {13, 0x76}, {13, 0x77}, {13, 0x52}, {13, 0x53},
    {13, 0x54}, {13, 0x55}, {13, 0x5A}, {13, 0x5B}, {13, 0x64}, {13, 0x65}};
constexpr Code kFinDeLigne = {12, 0x001};

constexpr int kMotsParLigne = kLargeurFax / 64;
static_assert(kLargeurFax % 64 == 0);
// The longest a row can code: a run of one pixel at every pixel (six bits
// white, three black), after its end of line and the zeros before it.
constexpr size_t kOctetsMaxParLigne = kLargeurFax * 6 / 8 + 4;

// The codes with their bits in the opposite order: the file holds the first
// bit of each byte in its least significant place.
struct CodeInverse {
    uint8_t longueur;
    uint16_t bits;
};

constexpr CodeInverse Inverser(Code c) {
    uint16_t r = 0;
    for (int b = 0; b < c.longueur; ++b)
        if (c.valeur & (1u << b)) r = static_cast<uint16_t>(r | (1u << (c.longueur - 1 - b)));
    return {c.longueur, r};
}

template <size_t N>
constexpr std::array<CodeInverse, N> Inverses(const Code (&codes)[N]) {
    std::array<CodeInverse, N> t{};
    for (size_t i = 0; i < N; ++i) t[i] = Inverser(codes[i]);
    return t;
}

constexpr auto kFinsBlanchesI = Inverses(kFinsBlanches);
constexpr auto kFinsNoiresI = Inverses(kFinsNoires);
constexpr auto kCompletsBlancsI = Inverses(kCompletsBlancs);
constexpr auto kCompletsNoirsI = Inverses(kCompletsNoirs);
constexpr CodeInverse kFinDeLigneI = Inverser(kFinDeLigne);

// The whole code of a run of each length, make-up code and terminating code
// together (at most 13 + 12 bits), as one word: its bits in the low
// kBitsCourse bits, the first one lowest, its length above them. One load
// and one shift a run, where a run of text is a few pixels.
constexpr int kBitsCourse = 25;
using CodesCourses = std::array<uint32_t, kLargeurFax + 1>;
constexpr CodesCourses Courses(const std::array<CodeInverse, 64>& fins,
                               const std::array<CodeInverse, 27>& complets) {
    CodesCourses t{};
    for (int n = 0; n <= kLargeurFax; ++n) {
        const CodeInverse fin = fins[static_cast<size_t>(n % 64)];
        uint32_t bits = fin.bits, longueur = fin.longueur;
        if (n >= 64) {
            const CodeInverse complet = complets[static_cast<size_t>(n / 64 - 1)];
            bits = complet.bits | (bits << complet.longueur);
            longueur += complet.longueur;
        }
        t[static_cast<size_t>(n)] = bits | (longueur << kBitsCourse);
    }
    return t;
}
// White runs, then black ones.
constexpr std::array<CodesCourses, 2> kCourses = {Courses(kFinsBlanchesI, kCompletsBlancsI),
                                                  Courses(kFinsNoiresI, kCompletsNoirsI)};
static_assert((kCourses[0][kLargeurFax] >> kBitsCourse) + 13 <= kBitsCourse + 8);

// Bits put one code after the other, in the order the line sends them. The
// bits not yet a whole byte stay in a word; after each code the word is
// stored whole (eight bytes, of which the whole ones are kept), without a
// branch on how many bits are waiting.
class Bits {
  public:
    explicit Bits(std::vector<uint8_t>& sortie) : sortie_(sortie) {}

    // Room for one more row, and the eight bytes a store may write past it.
    void Reserver() {
        if (sortie_.size() - fait_ < kOctetsMaxParLigne + 8)
            sortie_.resize(std::max(2 * sortie_.size(), fait_ + kOctetsMaxParLigne + 8));
    }

    // `longueur` bits (at most 56 - 7), the first in the lowest place.
    void Mettre(uint64_t bits, int longueur) {
        accu_ |= bits << n_;
        n_ += longueur;
        std::memcpy(sortie_.data() + fait_, &accu_, sizeof accu_);
        const int octets = n_ >> 3;
        fait_ += static_cast<size_t>(octets);
        accu_ >>= 8 * octets;
        n_ &= 7;
    }

    // An end-of-line code ending on a byte boundary: zeros before it until
    // four bits of the current byte are used.
    void FinDeLigne() {
        Mettre(uint64_t{kFinDeLigneI.bits} << ((12 - n_) & 7),
               kFinDeLigneI.longueur + ((12 - n_) & 7));
    }

    void Course(int n, bool noir) {
        assert(n >= 0 && n <= kLargeurFax);
        const uint32_t code = kCourses[noir][static_cast<size_t>(n)];
        Mettre(code & ((1u << kBitsCourse) - 1), static_cast<int>(code >> kBitsCourse));
    }

    // The last bits, the byte padded with zeros. How many bits of that
    // last byte are used (0 when the code ends on a byte boundary).
    int Terminer() {
        const int utilises = n_;
        if (n_ > 0) sortie_[fait_++] = static_cast<uint8_t>(accu_);
        n_ = 0;
        sortie_.resize(fait_);
        return utilises;
    }

  private:
    std::vector<uint8_t>& sortie_;
    size_t fait_ = 0;    // bytes of sortie_ written
    uint64_t accu_ = 0;  // n_ bits (fewer than 8) still to go, the first in the lowest place
    int n_ = 0;
};

// A white run of fewer than 64 pixels followed by a black one of fewer than
// 64, the commonest pair in a row of text, as one word like kCourses' (at
// most 8 + 12 bits): one store for the two.
constexpr std::array<uint32_t, 64 * 64> kPaires = [] {
    std::array<uint32_t, 64 * 64> t{};
    for (int blanc = 0; blanc < 64; ++blanc)
        for (int noir = 0; noir < 64; ++noir) {
            const CodeInverse b = kFinsBlanchesI[static_cast<size_t>(blanc)];
            const CodeInverse n = kFinsNoiresI[static_cast<size_t>(noir)];
            t[static_cast<size_t>(blanc * 64 + noir)] =
                (b.bits | (uint32_t{n.bits} << b.longueur)) |
                (static_cast<uint32_t>(b.longueur + n.longueur) << kBitsCourse);
        }
    return t;
}();

// Codes rows [debut, fin) of `page` into `sortie` as if they began the page;
// gives how many bits of the last byte are used (0 when the code ends on a
// byte boundary).
int CoderLignes(const ImageBinaire& page, int debut, int fin, std::vector<uint8_t>& sortie) {
    sortie.clear();
    // A page of text is mostly white rows, three bytes each.
    sortie.resize(static_cast<size_t>(fin - debut) * 4 + kOctetsMaxParLigne + 8);
    Bits bits(sortie);
    uint64_t mots[kMotsParLigne];
    for (int y = debut; y < fin; ++y) {
        bits.Reserver();
        const uint8_t* ligne = page.Ligne(y);
        uint64_t tout = 0;
        for (int m = 0; m < kMotsParLigne; ++m) {
            uint64_t v;
            std::memcpy(&v, ligne + 8 * m, sizeof v);
            mots[m] = __builtin_bswap64(v);  // the leftmost pixel in the top bit
            tout |= v;
        }
        bits.FinDeLigne();
        if (tout == 0) {
            bits.Course(kLargeurFax, false);
            continue;
        }
        // The row's runs from its changes of colour: a bit of `changements`
        // is set where a pixel differs from the one before it (the pixel
        // before the row is white). White first (a run of none when the
        // row starts black), then in turn; a white run waits for the black
        // one after it, so that the two go as one code when both are short.
        int depart = 0, blanc = -1;
        uint64_t avant = 0;
        const auto course = [&](int fin_course) {
            const int n = fin_course - depart;
            depart = fin_course;
            if (blanc < 0) {
                blanc = n;
                return;
            }
            if (blanc < 64 && n < 64) {
                const uint32_t code = kPaires[static_cast<size_t>(blanc * 64 + n)];
                bits.Mettre(code & ((1u << kBitsCourse) - 1),
                            static_cast<int>(code >> kBitsCourse));
            } else {
                bits.Course(blanc, false);
                bits.Course(n, true);
            }
            blanc = -1;
        };
        for (int m = 0; m < kMotsParLigne; ++m) {
            const uint64_t v = mots[m];
            uint64_t changements = v ^ ((v >> 1) | (avant << 63));
            avant = v & 1;
            while (changements != 0) {
                const int z = __builtin_clzll(changements);
                changements ^= (uint64_t{1} << 63) >> z;
                course(64 * m + z);
            }
        }
        course(kLargeurFax);
        if (blanc >= 0) bits.Course(blanc, false);
    }
    return bits.Terminer();
}

// Fewest rows a band coded by a thread of its own is given: below it the
// thread costs more than it saves.
constexpr int kLignesMinParBande = 256;

}  // namespace

void CoderT4(const ImageBinaire& page, std::vector<uint8_t>& sortie, int paralleles) {
    assert(page.largeur == kLargeurFax);
    const int bandes = std::max(1, std::min(paralleles, page.hauteur / kLignesMinParBande));
    if (bandes == 1) {
        CoderLignes(page, 0, page.hauteur, sortie);
        return;
    }
    // Each row's code begins with an end-of-line that ends on a byte
    // boundary, whatever came before it: a band coded on its own differs
    // from the same rows coded after others only in the zeros before its
    // first end-of-line. Coded alone, a band begins with them in a byte of
    // their own, then the end-of-line's last bits (0x00 0x80). Behind a band
    // whose last byte has room for four zeros (1 to 4 bits used), that byte
    // takes them and the band's first byte goes; behind a band ending on a
    // boundary or with 5 to 7 bits used, the band goes whole.
    std::vector<std::vector<uint8_t>> codes(static_cast<size_t>(bandes));
    std::vector<int> restes(static_cast<size_t>(bandes));
    const auto coder = [&](int k) {
        const int debut = static_cast<int>(static_cast<int64_t>(page.hauteur) * k / bandes);
        const int fin = static_cast<int>(static_cast<int64_t>(page.hauteur) * (k + 1) / bandes);
        restes[k] = CoderLignes(page, debut, fin, codes[k]);
    };
    EnParallele(bandes, coder);
    sortie = std::move(codes[0]);
    for (int k = 1; k < bandes; ++k) {
        const std::vector<uint8_t>& c = codes[k];
        assert(c.size() >= 2 && c[0] == 0x00 && c[1] == 0x80);
        const int reste = restes[k - 1];
        sortie.insert(sortie.end(), c.begin() + (reste >= 1 && reste <= 4 ? 1 : 0), c.end());
    }
}

}  // namespace vesko
