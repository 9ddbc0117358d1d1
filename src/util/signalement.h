// Where the server says what happened: faults, ignored failures, outcomes.
//
// Every line goes to one place (stderr, prefixed "vesko: "), with a priority
// and, where the event has them, named fields (job, number, result...), so
// that a structured sink can take the same calls. Nothing secret is ever
// passed here: callers hand over numbers, file names and French result texts,
// never a connection string or a password.
//
// IgnorerErreur is the one way a step whose failure is deliberately ignored
// says so: one line naming the step and the reason, then the caller goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesko {

enum class Priorite { Erreur, Avertissement, Notice, Info };

using ChampsSignalement = std::vector<std::pair<std::string, std::string>>;

// Writes one event. `message` is the French line an administrator reads;
// `champs` carry the same facts by name (upper case, as in a journal).
void Signaler(Priorite priorite, std::string_view message, const ChampsSignalement& champs = {});

// "<etape> : échec ignoré (<raison>)", at Avertissement.
void IgnorerErreur(std::string_view etape, std::string_view raison);

// Runs `etape`; a failure it throws is reported through IgnorerErreur with
// the name `nom` and swallowed. Returns whether the step went through.
bool EssayerEtape(std::string_view nom, const std::function<void()>& etape);

// The text of the exception being handled, for use inside a catch block.
std::string TexteExceptionCourante();

// Tests capture what would be written; an empty function restores stderr.
using SortieSignalement =
    std::function<void(Priorite, std::string_view, const ChampsSignalement&)>;
void InstallerSortieSignalement(SortieSignalement sortie);

}  // namespace vesko
