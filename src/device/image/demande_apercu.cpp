/*
 * Hands a preview request to the converter program and turns its answer into file paths or an
 * exception. DemanderApercu flattens the request into arguments, starts the child with its
 * standard output on a pipe, reads that to the end, checks how the child finished and only then
 * decodes the answer. The encoding and decoding functions for both directions sit here in pairs,
 * and each pair must agree on field order and on the NUL that ends each field.
 */
#include "device/image/demande_apercu.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/image/convertisseur.h"
#include "device/image/programme_externe.h"
#include "util/erreur.h"

namespace vesko {
namespace {

constexpr size_t kArguments = 9;
// The answer's longest: a thousand pages' paths with room to spare.
constexpr size_t kReponseMax = 4 * 1024 * 1024;

std::string Champ(const std::string& texte) { return texte + '\0'; }

[[noreturn]] void Echec(const std::string& pourquoi) {
    throw ErreurVesko(kErreurAccesChemin, std::string("l'aperçu n'a pas été fait : ") + pourquoi);
}

}  // namespace

std::vector<std::string> ArgumentsApercu(const DemandeApercu& d) {
    return {d.sortie, std::to_string(d.id_fax), d.temporaire, d.envoye,    d.image,
            d.numero, d.entete ? "O" : "N",     d.identite,   d.nom_entete};
}

bool LireDemandeApercu(const std::vector<std::string>& a, DemandeApercu& d) {
    if (a.size() != kArguments) return false;
    char* fin = nullptr;
    const long id = std::strtol(a[1].c_str(), &fin, 10);
    // "12x" leaves fin on the x and is refused. The empty string needs its own test, because there
    // strtol stops at once on the terminator and would pass for 0.
    if (a[1].empty() || *fin != '\0' || id < 0 || id > 0x7FFFFFFF) return false;
    if (a[6] != "O" && a[6] != "N") return false;
    // Assigned only once every check has passed, so a refusal leaves d as it was.
    d = DemandeApercu{a[0], static_cast<int>(id), a[2], a[3], a[4], a[5], a[6] == "O", a[7], a[8]};
    return true;
}

std::string EncoderIssueApercu(const std::vector<std::string>& fichiers) {
    std::string s = Champ("0");
    for (const std::string& f : fichiers) s += Champ(f);
    return s;
}

// numero must not be 0: LireIssueApercu takes a leading "0" as success and would return the text
// as a path.
std::string EncoderEchecApercu(int numero, const std::string& texte) {
    return Champ(std::to_string(numero)) + Champ(texte);
}

std::vector<std::string> LireIssueApercu(const std::string& sortie) {
    // An answer cut short (its last field not ended) is no answer: it must
    // never pass for a preview of fewer pages.
    if (!sortie.empty() && sortie.back() != '\0')
        Echec(std::string("réponse tronquée de ") + kNomConvertisseur);
    std::vector<std::string> champs;
    // find cannot fail here, as the last byte is known to be a NUL. For "0" and "a.png", 8 bytes
    // in all, the fields start at 0 and 2, and debut then reaches 8 and ends the loop.
    for (size_t debut = 0; debut < sortie.size();) {
        const size_t fin = sortie.find('\0', debut);
        champs.push_back(sortie.substr(debut, fin - debut));
        debut = fin + 1;
    }
    if (champs.empty())
        Echec(std::string("le programme ") + kNomConvertisseur + " n'a rien répondu");
    if (champs.front() == "0") return {champs.begin() + 1, champs.end()};
    char* fin = nullptr;
    const long numero = std::strtol(champs.front().c_str(), &fin, 10);
    if (*fin != '\0' || numero == 0 || champs.size() != 2)
        Echec(std::string("réponse illisible de ") + kNomConvertisseur);
    throw ErreurVesko(static_cast<int>(numero), champs[1]);
}

std::vector<std::string> DemanderApercu(const DemandeApercu& demande) {
    int tube[2];
    if (::pipe2(tube, O_CLOEXEC) != 0) Echec(std::strerror(errno));
    std::vector<std::string> arguments = ArgumentsApercu(demande);
    // The mode's name goes in front of the nine arguments; LireDemandeApercu expects the list
    // without it.
    arguments.insert(arguments.begin(), "apercu");
    const pid_t pid = LancerConvertisseur(arguments, {{tube[1], STDOUT_FILENO}});
    ::close(tube[1]);
    // Emptied before waitpid: an answer larger than the pipe holds would otherwise block the child
    // in its write, and both processes would wait for ever.
    const std::string reponse = LireJusquaFin(tube[0], kReponseMax);
    ::close(tube[0]);
    if (pid < 0) Echec(std::string("le programme ") + kNomConvertisseur + " est introuvable");
    int statut = 0;
    while (::waitpid(pid, &statut, 0) < 0 && errno == EINTR) {
    }
    // The answer is whole only when the converter wrote it all and ended.
    if (WIFSIGNALED(statut))
        Echec(std::string(kNomConvertisseur) + " a fini sur le signal " +
              std::to_string(WTERMSIG(statut)));
    // A non-zero status hides the answer, so the converter has to exit with 0 even when it reports
    // an error, or its number and text are lost.
    if (WEXITSTATUS(statut) != 0)
        Echec(std::string(kNomConvertisseur) + " a fini en échec (statut " +
              std::to_string(WEXITSTATUS(statut)) + ")");
    return LireIssueApercu(reponse);
}

}  // namespace vesko
