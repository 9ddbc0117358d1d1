// The AT dialogue with a Class 1 fax modem: commands and their result codes,
// and the data phases after CONNECT, with DLE stuffing both ways.
//
// Every wait is bounded by a time-out. While it waits, a dialogue calls the
// caller's `attente` about every 20 ms (the T.30 timers run on it); when it
// returns false the wait ends with Interrompu, leaving the modem as it is.
//
// With a trace (VESKO_TRACE_MODEM=1), every command, result code and a
// summary of every frame goes to stderr, one line each, prefixed
// "vesko-modem:". Image data is counted, never dumped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/modem/canal.h"

namespace vesko::modem {

enum class Resultat {
    Ok,
    Connect,
    Error,
    NoCarrier,
    Busy,
    NoDialtone,
    NoAnswer,
    FcError,     // +FCERROR: a carrier other than the one asked for
    Delai,       // no result code within the time-out
    Disparu,     // the port went away
    Interrompu,  // `attente` asked to stop waiting
};

const char* NomResultat(Resultat r);

struct Reponse {
    Resultat resultat = Resultat::Delai;
    std::vector<std::string> lignes;  // the information lines before the result code
};

// An HDLC frame received after +FRH: address, control, FCF, data and the two
// FCS octets as the modem passes them; `resultat` is Ok when the modem found
// the FCS good, Error when not, or how the reading ended.
struct TrameRecue {
    Resultat resultat = Resultat::Delai;
    std::vector<uint8_t> octets;
};

using Attente = std::function<bool()>;

class ModemClass1 {
  public:
    ModemClass1(Canal& canal, bool trace);

    // Writes "AT<commande>\r" and waits for the final result code.
    Reponse Commande(const std::string& commande, int delai_ms, const Attente& attente = {});

    // Waits for the next final result code (after ATD, DLE ETX, an abort).
    Reponse AttendreResultat(int delai_ms, const Attente& attente = {});

    // Data after CONNECT of +FTH or +FTM: DLE doubled; FinirDonnees sends
    // DLE ETX. Writes wait at most `delai_ms` on flow control.
    EtatCanal EnvoyerDonnees(const uint8_t* donnees, size_t n, int delai_ms);
    EtatCanal FinirDonnees(int delai_ms);

    // After CONNECT of +FRH: the frame up to DLE ETX, then its result code.
    TrameRecue LireTrame(int delai_ms, const Attente& attente = {});

    // Cancels a +FRH/+FRM still waiting for its carrier (any character
    // does); the modem answers OK or NO CARRIER, read by AttendreResultat.
    EtatCanal Interrompre();

    // Forgets whatever the modem sent that nobody read.
    void Purger();

    // Drops DTR for a moment: the last resort when the modem stops answering.
    void CouperDtr() { canal_.CouperDtr(); }

    void Tracer(const std::string& ligne) const;

  private:
    // One byte, waiting at most until `echeance_ms` (monotonic clock).
    Resultat LireOctet(uint8_t& octet, long long echeance_ms, const Attente& attente);
    Resultat LireLigne(std::string& ligne, long long echeance_ms, const Attente& attente);
    EtatCanal EcrireBrut(const uint8_t* donnees, size_t n, int delai_ms);

    Canal& canal_;
    const bool trace_;
    std::vector<uint8_t> tampon_;
    size_t lu_ = 0;
    std::string derniere_commande_;
};

// The monotonic clock in milliseconds, which every time-out here counts on.
long long MaintenantMs();

}  // namespace vesko::modem
