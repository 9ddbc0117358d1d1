// PDF files written by hand around the few objects a test needs.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace vesko::test {

// A stream object: `dict`'s entries, the length of `donnees`, then the data.
inline std::string Flux(const std::string& dict, const std::string& donnees) {
    return "<< " + (dict.empty() ? "" : dict + " ") + "/Length " + std::to_string(donnees.size()) +
           " >>\nstream\n" + donnees + "\nendstream";
}

// A PDF of `objets`, numbered from 1 in that order, the first the catalogue:
// the cross-reference table and the lengths are written right, so that a
// reader takes the file as it stands rather than rebuilding it.
inline std::string PdfDe(const std::vector<std::string>& objets) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> positions;
    for (const std::string& corps : objets) {
        positions.push_back(pdf.size());
        pdf += std::to_string(positions.size()) + " 0 obj\n" + corps + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(positions.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t p : positions) {
        char ligne[24];
        std::snprintf(ligne, sizeof ligne, "%010zu 00000 n \n", p);
        pdf += ligne;
    }
    pdf += "trailer << /Size " + std::to_string(positions.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace vesko::test
