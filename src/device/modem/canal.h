// What the Class 1 dialogue needs from the link to the modem: bytes in and
// out, with a bound on every wait. The serial port is one; tests may bring
// their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vesko::modem {

enum class EtatCanal {
    Ok,
    Delai,    // nothing could be moved before the time ran out
    Disparu,  // the port went away (unplugged, hung up): nothing more will pass
};

class Canal {
  public:
    virtual ~Canal() = default;

    // Writes all `n` bytes unless the port stays blocked (flow control held
    // off) for `delai_ms` in a row, or goes away.
    virtual EtatCanal Ecrire(const uint8_t* donnees, size_t n, int delai_ms) = 0;

    // Reads what has arrived, waiting at most `delai_ms` for the first byte.
    // `lus` is set to the bytes read (0 with Delai).
    virtual EtatCanal Lire(uint8_t* tampon, size_t taille, int delai_ms, size_t& lus) = 0;

    // Drops DTR for a moment, which makes any modem hang up and reset.
    virtual void CouperDtr() = 0;

    // Why the last Disparu, for the trace.
    virtual std::string Detail() const { return {}; }
};

}  // namespace vesko::modem
