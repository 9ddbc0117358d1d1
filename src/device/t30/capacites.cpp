#include "device/t30/capacites.h"

#include <spandsp.h>

#include <algorithm>

namespace vesko::t30 {

const int kToutesCompressions =
    T30_SUPPORT_T4_1D_COMPRESSION | T30_SUPPORT_T4_2D_COMPRESSION | T30_SUPPORT_T6_COMPRESSION;
const int kTousModems = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;

int ModemsPourFaxSpeed(int fax_speed) {
    if (fax_speed == 0 || fax_speed == 1) return T30_SUPPORT_V27TER;
    if (fax_speed == 2 || fax_speed == 3) return T30_SUPPORT_V27TER | T30_SUPPORT_V29;
    return kTousModems;
}

namespace {

constexpr PalierModem kPaliers[kNombrePaliers] = {
    {T30_MODEM_V17, 14400, "V.17"},      {T30_MODEM_V17, 12000, "V.17"},
    {T30_MODEM_V17, 9600, "V.17"},       {T30_MODEM_V17, 7200, "V.17"},
    {T30_MODEM_V29, 9600, "V.29"},       {T30_MODEM_V29, 7200, "V.29"},
    {T30_MODEM_V27TER, 4800, "V.27ter"}, {T30_MODEM_V27TER, 2400, "V.27ter"},
};

int SupportDuModem(int modem) {
    switch (modem) {
        case T30_MODEM_V17:
            return T30_SUPPORT_V17;
        case T30_MODEM_V29:
            return T30_SUPPORT_V29;
        default:
            return T30_SUPPORT_V27TER;
    }
}

}  // namespace

PalierModem Palier(int rang) { return kPaliers[std::clamp(rang, 0, kNombrePaliers - 1)]; }

int ModemsDuPalier(int rang) {
    switch (Palier(rang).modem) {
        case T30_MODEM_V17:
            return kTousModems;
        case T30_MODEM_V29:
            return T30_SUPPORT_V29 | T30_SUPPORT_V27TER;
        default:
            return T30_SUPPORT_V27TER;
    }
}

int PalierPermis(int rang, int modems) {
    for (int r = std::clamp(rang, 0, kNombrePaliers - 1); r < kNombrePaliers; ++r)
        if ((SupportDuModem(kPaliers[r].modem) & modems) != 0) return r;
    return kNombrePaliers - 1;
}

std::string TexteT30(const std::string& texte, size_t max) {
    std::string r;
    for (unsigned char ch : texte) {
        if (r.size() == max) break;
        r.push_back(ch >= 0x20 && ch < 0x7F ? static_cast<char>(ch) : ' ');
    }
    return r;
}

int CodeVitessePourDebit(int debit) {
    switch (debit) {
        case 2400:
            return 0;
        case 4800:
            return 1;
        case 7200:
            return 2;
        case 9600:
            return 3;
        case 12000:
            return 4;
        case 14400:
            return 5;
        default:
            return -1;
    }
}

bool ErreurT30DeFichier(int statut) {
    switch (statut) {
        case T30_ERR_FILEERROR:
        case T30_ERR_NOPAGE:
        case T30_ERR_BADTIFF:
        case T30_ERR_BADPAGE:
        case T30_ERR_BADTAG:
        case T30_ERR_BADTIFFHDR:
            return true;
        default:
            return false;
    }
}

}  // namespace vesko::t30
