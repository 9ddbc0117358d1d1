#include "device/image/code_t6.h"

#include <array>
#include <cstring>
#include <vector>

namespace vesko {
namespace {

// The run-length codes of T.4, as the recommendation writes them: the
// terminating codes of runs 0 to 63, then the make-up codes of 64 to 1728,
// then those of 1792 to 2560 that both colours share.
struct CodeLongueur {
    const char* bits;
    int run;
};

constexpr CodeLongueur kCodesBlancs[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},
    {"1011", 4},         {"1100", 5},         {"1110", 6},         {"1111", 7},
    {"10011", 8},        {"10100", 9},        {"00111", 10},       {"01000", 11},
    {"001000", 12},      {"000011", 13},      {"110100", 14},      {"110101", 15},
    {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},
    {"0101000", 24},     {"0101011", 25},     {"0010011", 26},     {"0100100", 27},
    {"0011000", 28},     {"00000010", 29},    {"00000011", 30},    {"00011010", 31},
    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},    {"00010100", 35},
    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},
    {"00101101", 44},    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},
    {"00001011", 48},    {"01010010", 49},    {"01010011", 50},    {"01010100", 51},
    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},    {"01011000", 55},
    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},
    {"11011", 64},       {"10010", 128},      {"010111", 192},     {"0110111", 256},
    {"00110110", 320},   {"00110111", 384},   {"01100100", 448},   {"01100101", 512},
    {"01101000", 576},   {"01100111", 640},   {"011001100", 704},  {"011001101", 768},
    {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280},
    {"011011010", 1344}, {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536},
    {"010011010", 1600}, {"011000", 1664},    {"010011011", 1728},
};

constexpr CodeLongueur kCodesNoirs[] = {
    {"0000110111", 0},
    {"010", 1},
    {"11", 2},
    {"10", 3},
    {"011", 4},
    {"0011", 5},
    {"0010", 6},
    {"00011", 7},
    {"000101", 8},
    {"000100", 9},
    {"0000100", 10},
    {"0000101", 11},
    {"0000111", 12},
    {"00000100", 13},
    {"00000111", 14},
    {"000011000", 15},
    {"0000010111", 16},
    {"0000011000", 17},
    {"0000001000", 18},
    {"00001100111", 19},
    {"00001101000", 20},
    {"00001101100", 21},
    {"00000110111", 22},
    {"00000101000", 23},
    {"00000010111", 24},
    {"00000011000", 25},
    {"000011001010", 26},
    {"000011001011", 27},
    {"000011001100", 28},
    {"000011001101", 29},
    {"000001101000", 30},
    {"000001101001", 31},
    {"000001101010", 32},
    {"000001101011", 33},
    {"000011010010", 34},
    {"000011010011", 35},
    {"000011010100", 36},
    {"000011010101", 37},
    {"000011010110", 38},
    {"000011010111", 39},
    {"000001101100", 40},
    {"000001101101", 41},
    {"000011011010", 42},
    {"000011011011", 43},
    {"000001010100", 44},
    {"000001010101", 45},
    {"000001010110", 46},
    {"000001010111", 47},
    {"000001100100", 48},
    {"000001100101", 49},
    {"000001010010", 50},
    {"000001010011", 51},
    {"000000100100", 52},
    {"000000110111", 53},
    {"000000111000", 54},
    {"000000100111", 55},
    {"000000101000", 56},
    {"000001011000", 57},
    {"000001011001", 58},
    {"000000101011", 59},
    {"000000101100", 60},
    {"000001011010", 61},
    {"000001100110", 62},
    {"000001100111", 63},
    {"0000001111", 64},
    {"000011001000", 128},
    {"000011001001", 192},
    {"000001011011", 256},
    {"000000110011", 320},
    {"000000110100", 384},
    {"000000110101", 448},
    {"0000001101100", 512},
    {"0000001101101", 576},
    {"0000001001010", 640},
    {"0000001001011", 704},
    {"0000001001100", 768},
    {"0000001001101", 832},
    {"0000001110010", 896},
    {"0000001110011", 960},
    {"0000001110100", 1024},
    {"0000001110101", 1088},
    {"0000001110110", 1152},
    {"0000001110111", 1216},
    {"0000001010010", 1280},
    {"0000001010011", 1344},
    {"0000001010100", 1408},
    {"0000001010101", 1472},
    {"0000001011010", 1536},
    {"0000001011011", 1600},
    {"0000001100100", 1664},
    {"0000001100101", 1728},
};

constexpr CodeLongueur kCodesCommuns[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// The longest run-length code is 13 bits: one look at the next 13 bits
// finds any of them.
constexpr int kBitsLongueur = 13;
// The longest mode code (VR3, VL3, and the extension's prefix) is 7 bits.
constexpr int kBitsMode = 7;

// Two bytes, so that both colours' tables (16 KB each) stay in the first
// level cache beside everything else.
struct EntreeLongueur {
    uint16_t run : 12 = 0;
    uint16_t bits : 4 = 0;  // 0: no code starts with these bits
};
static_assert(sizeof(EntreeLongueur) == 2);

// A mode code. Pass and vertical modes both move a0 to an element of the
// reference line, b1 or b2 (`sur_b2`), plus a shift, and are decoded alike,
// without a branch between them; the horizontal mode reads two run lengths.
enum class Mode : uint8_t { kInvalide, kHorizontal, kVerticalOuPassage };
struct EntreeMode {
    Mode mode = Mode::kInvalide;
    int8_t decalage = 0;  // a1 - b1 (vertical); 0 (pass: a0 goes under b2)
    uint8_t bits = 0;
    uint8_t sur_b2 = 0;  // 1 for the pass mode
};

// Built when the program is compiled: a conversion's child, a new process
// each time, finds them ready.
struct Tables {
    std::array<EntreeLongueur, 1 << kBitsLongueur> blanc{}, noir{};
    std::array<EntreeMode, 1 << kBitsMode> mode{};
    std::array<uint8_t, 256> inverse{};

    constexpr Tables() {
        auto remplir = [](auto& table, int largeur_index, const char* bits, auto entree) {
            int n = 0;
            while (bits[n] != '\0') ++n;
            unsigned valeur = 0;
            for (int i = 0; i < n; ++i) valeur = (valeur << 1) | (bits[i] == '1' ? 1u : 0u);
            const unsigned debut = valeur << (largeur_index - n);
            const unsigned fin = (valeur + 1) << (largeur_index - n);
            entree.bits = static_cast<uint8_t>(n) & 0xF;
            for (unsigned i = debut; i < fin; ++i) table[i] = entree;
        };
        auto longueurs = [&](auto& table, const auto& codes) {
            for (const CodeLongueur& c : codes)
                remplir(table, kBitsLongueur, c.bits,
                        EntreeLongueur{static_cast<uint16_t>(c.run & 0xFFF), 0});
        };
        longueurs(blanc, kCodesBlancs);
        longueurs(blanc, kCodesCommuns);
        longueurs(noir, kCodesNoirs);
        longueurs(noir, kCodesCommuns);
        auto m = [&](const char* bits, Mode mo, int d, int sur_b2) {
            remplir(mode, kBitsMode, bits,
                    EntreeMode{mo, static_cast<int8_t>(d), 0, static_cast<uint8_t>(sur_b2)});
        };
        m("0001", Mode::kVerticalOuPassage, 0, 1);
        m("001", Mode::kHorizontal, 0, 0);
        m("1", Mode::kVerticalOuPassage, 0, 0);
        m("011", Mode::kVerticalOuPassage, 1, 0);
        m("000011", Mode::kVerticalOuPassage, 2, 0);
        m("0000011", Mode::kVerticalOuPassage, 3, 0);
        m("010", Mode::kVerticalOuPassage, -1, 0);
        m("000010", Mode::kVerticalOuPassage, -2, 0);
        m("0000010", Mode::kVerticalOuPassage, -3, 0);
        // 0000001 (the extension) and 0000000 (a line end) stay invalid:
        // neither may appear inside the lines.
        for (int o = 0; o < 256; ++o) {
            unsigned r = 0;
            for (int k = 0; k < 8; ++k) r |= ((static_cast<unsigned>(o) >> k) & 1u) << (7 - k);
            inverse[o] = static_cast<uint8_t>(r);
        }
    }
};

constexpr Tables kTables;

const Tables& LesTables() { return kTables; }

// The coded bits, the first in the high end of `acc_`, eight bytes taken
// at a time. Past the end of the data it reads zeros, which no code is made
// of (seven zero bits are no mode): the decoding stops at once, and
// Depasse() tells such a line from one read within the data.
class Lecteur {
  public:
    explicit Lecteur(std::span<const uint8_t> d) : d_(d.data()), n_(d.size()) {}

    // Bits in hand: a mode needs 7 of them, a run length 13.
    int Bits() const { return bits_; }
    // At least 57 bits in hand.
    void Remplir() {
        uint64_t mot = 0;
        if (pos_ + 8 <= n_) {
            std::memcpy(&mot, d_ + pos_, 8);
            mot = __builtin_bswap64(mot);
        } else {
            for (size_t k = 0; k < 8; ++k) mot = (mot << 8) | (pos_ + k < n_ ? d_[pos_ + k] : 0u);
        }
        acc_ |= mot >> bits_;
        const int octets = (63 - bits_) >> 3;
        pos_ += static_cast<size_t>(octets);
        bits_ += octets * 8;
    }
    unsigned Voir(int n) const { return static_cast<unsigned>(acc_ >> (64 - n)); }
    void Passer(int n) {
        acc_ <<= n;
        bits_ -= n;
    }
    bool Depasse() const { return pos_ * 8 - static_cast<size_t>(bits_) > n_ * 8; }

  private:
    const uint8_t* d_;
    size_t n_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    int bits_ = 0;
};

// One run length (make-up codes, then the terminating code); -1 for bits
// that are no code of this colour.
[[gnu::always_inline]] inline int LireLongueur(
    Lecteur& l, const std::array<EntreeLongueur, 1 << kBitsLongueur>& table) {
    int total = 0;
    for (;;) {
        if (l.Bits() < kBitsLongueur) l.Remplir();
        const EntreeLongueur e = table[l.Voir(kBitsLongueur)];
        if (e.bits == 0) return -1;
        l.Passer(e.bits);
        total += e.run;
        if (e.run < 64) return total;
        if (total > kLargeurMaxT6) return -1;
    }
}

// Black pixels of one decoded line from its changing elements (each even
// one starts black, each odd one starts white again).
void RemplirLigne(const int* changements, int n, int largeur, uint8_t* ligne) {
    for (int k = 0; k < n; k += 2) {
        const int debut = changements[k];
        const int fin = k + 1 < n ? changements[k + 1] : largeur;
        for (int x = debut; x < fin; ++x) ligne[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
}

}  // namespace

bool VerifierT6(std::span<const uint8_t> donnees, OrdreBits ordre, int largeur, int lignes,
                ImageBinaire* image) {
    if (largeur < 1 || largeur > kLargeurMaxT6 || lignes < 1) return false;
    const Tables& t = LesTables();
    if (image != nullptr) image->Allouer(largeur, lignes);
    // The decoding reads the first bit of each byte in its high end.
    std::vector<uint8_t> inversees;
    if (ordre == OrdreBits::kPoidsFaibleDAbord) {
        inversees.assign(donnees.begin(), donnees.end());
        InverserOrdreBits(inversees);
        donnees = inversees;
    }
    Lecteur l(donnees);
    // The changing elements of the reference line and of the line being
    // decoded, strictly increasing, from index kDebut: two at -1 before
    // them (so that the element before b1 always exists, and is passed),
    // two at `largeur` after them (the line's end, which b1 and b2 may be),
    // then three past it (where the search for b1 stops once a line is
    // done). An even index is a change to black, an odd one back to white.
    constexpr size_t kDebut = 2;
    const size_t taille = kDebut + static_cast<size_t>(largeur) + 5;
    std::vector<int> reference(taille, largeur + 1), courante(taille, largeur + 1);
    reference[0] = reference[1] = courante[0] = courante[1] = -1;
    auto terminer = [largeur](int* lignes_changements, size_t fin) {
        lignes_changements[fin] = lignes_changements[fin + 1] = largeur;
        lignes_changements[fin + 2] = lignes_changements[fin + 3] = lignes_changements[fin + 4] =
            largeur + 1;
    };
    terminer(reference.data(), kDebut);
    for (int y = 0; y < lignes; ++y) {
        const int* r = reference.data();
        int* c = courante.data();
        int a0 = -1;        // before the first pixel: a1 may be 0
        size_t j = kDebut;  // b1 = r[j] once past a0; the parity of j is a0's colour
        size_t n = kDebut;
        while (a0 < largeur) {
            // Here b1 = r[j] lies past a0 and has the parity of its colour.
            if (l.Bits() < kBitsMode) l.Remplir();
            const EntreeMode m = t.mode[l.Voir(kBitsMode)];
            l.Passer(m.bits);
            if (__builtin_expect(m.mode == Mode::kVerticalOuPassage, 1)) {
                // Vertical: a1 = b1 + shift, a new changing element, a0's
                // colour changes. Pass: a0 goes under b2, which must lie
                // inside the line, and keeps its colour.
                const size_t p = m.sur_b2;
                const int a1 = r[j + p] + m.decalage;
                if (a1 <= a0 || a1 > largeur - static_cast<int>(p)) return false;
                c[n] = a1;
                n += (a1 < largeur) & (p ^ 1);
                a0 = a1;
                // The next b1: for a vertical mode it has the other parity,
                // the element before b1 when a VL mode left it past a1, else
                // the one after b1, which only a VR mode may have left
                // behind; for a pass, the element after b2.
                if (__builtin_expect(r[j - 1] > a1, 0)) {
                    j = j - 1 + p;
                } else {
                    j = j + 1 + p;
                }
                while (r[j] <= a0) j += 2;
            } else if (m.mode == Mode::kHorizontal) {
                const bool blanc = (j & 1) == 0;
                const int depart = a0 < 0 ? 0 : a0;
                const int r1 = LireLongueur(l, blanc ? t.blanc : t.noir);
                const int r2 = LireLongueur(l, blanc ? t.noir : t.blanc);
                if (r1 < 0 || r2 < 0) return false;
                const int a1 = depart + r1;
                const int a2 = a1 + r2;
                // A run of nothing only for a line that starts black, or
                // for the second run when the first one reaches the end.
                if ((r1 == 0 && a0 >= 0) || a2 > largeur || (r2 == 0 && a2 < largeur)) return false;
                c[n] = a1;
                n += a1 < largeur;
                c[n] = a2;
                n += a2 < largeur;
                a0 = a2;
                while (r[j] <= a0) j += 2;
            } else {
                // The extension, a line end, or no code at all.
                return false;
            }
        }
        if (l.Depasse()) return false;
        if (image != nullptr)
            RemplirLigne(c + kDebut, static_cast<int>(n - kDebut), largeur, image->Ligne(y));
        terminer(c, n);
        std::swap(reference, courante);
    }
    return true;
}

void InverserOrdreBits(std::span<uint8_t> donnees) {
    // Eight bytes at a time: halves, then quarters, then single bits of
    // every byte swapped in place.
    size_t i = 0;
    for (; i + 8 <= donnees.size(); i += 8) {
        uint64_t v;
        std::memcpy(&v, donnees.data() + i, 8);
        v = ((v >> 4) & 0x0F0F0F0F0F0F0F0FULL) | ((v & 0x0F0F0F0F0F0F0F0FULL) << 4);
        v = ((v >> 2) & 0x3333333333333333ULL) | ((v & 0x3333333333333333ULL) << 2);
        v = ((v >> 1) & 0x5555555555555555ULL) | ((v & 0x5555555555555555ULL) << 1);
        std::memcpy(donnees.data() + i, &v, 8);
    }
    const Tables& t = LesTables();
    for (; i < donnees.size(); ++i) donnees[i] = t.inverse[donnees[i]];
}

}  // namespace vesko
