// The clock the procedures read. The process uses the system's; tests install
// their own so that a queue cycle can be driven at any date without waiting.
#pragma once

#include "util/valeur.h"

namespace vesko {

class Horloge {
  public:
    virtual ~Horloge() = default;
    // The local date and time, to the whole second.
    virtual DateHeure Maintenant() = 0;
    // Seconds on a clock that never jumps (for durations).
    virtual double Monotone() = 0;
};

Horloge& HorlogeCourante();
// Installs a clock for the whole process; nullptr puts the system clock back.
void InstallerHorloge(Horloge* h);

}  // namespace vesko
