// The files a program of Vesko runs or loads beside itself: the converter
// program (device/image/convertisseur.h) and the SIP device's module
// (device/chargement_sip.h), both installed in the libexec folder.
//
// Where one is: beside the running program (the build tree, where vesko,
// vesko-conversion and vesko-sip.so are siblings), else in the libexec folder
// of the installation, found from the running program (bin/../libexec/vesko)
// and from the installation prefix, else, for a program of the build tree
// that lies deeper (a test, a benchmark), the build tree's. An installed
// program never looks into a build folder.
#pragma once

#include <string>

namespace vesko {

enum class GenreAnnexe { Programme, Module };

// The path of `nom` looked up as said above (a program must be executable,
// a module a regular file); "" when it is nowhere.
std::string ChercherAnnexe(const std::string& nom, GenreAnnexe genre);

// The installation's libexec folder, for the message that says a file is
// missing.
const char* DossierAnnexesInstallees();

}  // namespace vesko
