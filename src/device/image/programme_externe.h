// What the readers that hand a document to another program (ghostscript,
// the office suite), and the converter's caller, share: finding the program
// in PATH, writing to it and reading from it,
// waiting for it with a wall-time limit, and the Landlock rules that keep a
// process from writing files.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace vesko {

// The first of `chemins` (a PATH: folders separated by ':') holding `nom` as
// a regular file that may be executed, or "". Relative folders (the current
// one among them) are never looked in.
std::string ChercherProgramme(const std::string& nom, const std::string& chemins);

// Writes all `n` bytes to `fd` (a pipe, a file), through interruptions.
bool EcrireTout(int fd, const void* donnees, size_t n);
// Reads exactly `n` bytes from `fd`, through interruptions; false at an end
// or an error before them.
bool LireTout(int fd, void* donnees, size_t n);
// Everything `fd` gives up to its end (a pipe whose writers have all closed
// it), the first `max` bytes kept.
std::string LireJusquaFin(int fd, size_t max);

// PATH as this process has it, or "/usr/bin:/bin" when it has none.
std::string CheminsExecutables();

// Waits for `pid` at most `duree_ms` and kills it past that; when `groupe`,
// `pid` leads a process group of its own, which is killed whole once it has
// ended or timed out (what it started and left behind with it). True when it
// exited with 0 in time.
bool AttendreProgramme(pid_t pid, int duree_ms, bool groupe);

// From here on this process and what it executes may open no file for
// writing and create or remove nothing, except beneath `dossier_permis`
// (nullptr: nowhere), and, beneath `dossier_sockets`, make and remove
// sockets only. Reading stays open (fonts, libraries). Best effort: a
// kernel without Landlock leaves the other limits. False when a rule could
// not be set up (a folder could not be opened).
bool InterdireEcritures(const char* dossier_permis = nullptr,
                        const char* dossier_sockets = nullptr);

}  // namespace vesko
