#include "device/t30/compte_rendu.h"

#include <spandsp.h>

#include "device/t30/capacites.h"

namespace vesko::t30 {
namespace {

std::string NomCompression(int codage) {
    switch (codage) {
        case T4_COMPRESSION_NONE:
            return "";
        case T4_COMPRESSION_ITU_T4_1D:
            return "T.4 1-D";
        case T4_COMPRESSION_ITU_T4_2D:
            return "T.4 2-D";
        case T4_COMPRESSION_ITU_T6:
            return "T.6";
        default: {
            const char* nom = t4_encoding_to_str(codage);
            return nom != nullptr ? nom : "";
        }
    }
}

}  // namespace

CompteRenduAppel CompteRenduT30(t30_state_s* t30) {
    CompteRenduAppel c;
    if (t30 == nullptr) return c;
    t30_stats_t st;
    t30_get_transfer_statistics(t30, &st);
    c.pages_fichier = st.pages_in_file;
    c.pages_confirmees = st.pages_tx;
    if (st.pages_tx > 0) {
        c.debit = st.bit_rate;
        c.ecm = st.error_correcting_mode != 0;
        c.codage = st.encoding;
        c.compression = NomCompression(st.encoding);
    }
    const char* ident = t30_get_rx_ident(t30);
    // Trailing blanks pad the identity in the frame; they say nothing.
    std::string correspondant = ident != nullptr ? TexteT30(ident, kLongueurIdentite) : "";
    while (!correspondant.empty() && correspondant.back() == ' ') correspondant.pop_back();
    const size_t debut = correspondant.find_first_not_of(' ');
    c.correspondant = debut == std::string::npos ? "" : correspondant.substr(debut);
    return c;
}

PhaseEchec PhaseDEchec(int statut) {
    switch (statut) {
        case T30_ERR_CANNOT_TRAIN:
        case T30_ERR_TX_BADDCS:
        case T30_ERR_TX_PHBDEAD:
            return PhaseEchec::Apprentissage;
        case T30_ERR_TX_BADPG:
        case T30_ERR_TX_ECMPHD:
        case T30_ERR_TX_INVALRSP:
        case T30_ERR_TX_PHDDEAD:
        case T30_ERR_TX_T5EXP:
        case T30_ERR_RETRYDCN:
            return PhaseEchec::Pages;
        default:
            return PhaseEchec::Aucune;
    }
}

void PoserStatutT30(CompteRenduAppel& c, int statut) {
    c.statut_t30 = statut;
    if (statut < 0) {
        c.resultat_t30.clear();
        return;
    }
    const char* texte = t30_completion_code_to_str(statut);
    c.resultat_t30 = texte != nullptr ? texte : "";
}

}  // namespace vesko::t30
