// Names of picture files come from a shared database and are joined to the
// data directory to be read and then deleted; only a name that stays inside
// that directory, reached without any symbolic link, may be used that way.
#pragma once

#include <string>

namespace vesko {

// True for a non-empty name without a path separator, other than "." and
// "..", without a NUL.
bool EstNomFichierSimple(const std::string& nom);

// True for a name relative to the data directory that stays inside it: not
// empty, not absolute, made of simple names joined by "/" (no "." or ".."
// component, no empty one, no backslash, no NUL). "fax/123.pcx" is one.
bool EstNomFichierRelatif(const std::string& nom);

// The two functions below work on the path `repert` immediately followed by
// `nom`, as the data directory and a job's picture name are joined (no
// separator inserted). What must stay inside is the directory `repert`
// names up to its last "/" (the current one when it has none), and what follows that
// "/" in the joined path must be EstNomFichierRelatif; so "/d/app/" with
// "fax/1.pcx" is fax/1.pcx beneath /d/app, and "/d/app" with "x.pcx" is
// appx.pcx beneath /d.
//
// Opens `nom` (EstNomFichierRelatif) beneath the directory `repert` without
// following a symbolic link anywhere on the way, the last component
// included: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or, on a
// kernel without it, one component at a time with O_NOFOLLOW. `drapeaux`
// are open's (O_CLOEXEC is added). Returns the descriptor, or -errno: -ELOOP
// for a link on the way, -EINVAL for a name that is not relative.
int OuvrirSousRepertoire(const std::string& repert, const std::string& nom, int drapeaux);

// What the picture `nom` of the data directory `repert` is, reached as
// above: 0 a regular file; EINVAL a name that is absolute or would leave the
// directory; ELOOP a symbolic link on the way; ENOENT nothing there; EISDIR
// something that is not a regular file; another errno otherwise.
int EtatImage(const std::string& repert, const std::string& nom);

// `repert` with a final "/" (unless empty): a directory given by a user,
// made ready to have names joined to it.
std::string AvecSeparateurFinal(const std::string& repert);

// Deletes the regular file `nom` beneath `repert`, reached as above; a link
// or anything that is not a regular file is left. 0, or the errno.
int SupprimerSousRepertoire(const std::string& repert, const std::string& nom);

}  // namespace vesko
