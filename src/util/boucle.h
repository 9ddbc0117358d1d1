// The event loop of the server's one thread, seen from the procedures: running
// pending events while a procedure waits (client calls and timer ticks then run
// nested inside it), and blocking until something happens, without spinning.
// Everything runs on the default GLib main context.
#pragma once

#include <functional>

namespace vesko {

// Runs every event that is ready now, without blocking.
void TraiterEvenements();

// Blocks until at least one event source was dispatched (a client call, a tick,
// the end of a device action), then returns.
void AttendreEvenement();

// Runs `travail` on the server's thread at its next pass through the loop, and
// wakes the loop. Safe from any thread; this is how a device working on a
// thread of its own reports the end of an action.
void PosterSurBoucle(std::function<void()> travail);

// Runs `travail` once on the server's thread after `ms` milliseconds, unless
// cancelled first. Returns a non-zero identifier for AnnulerProgramme.
unsigned ProgrammerApres(int ms, std::function<void()> travail);

// Cancels a run that ProgrammerApres arranged and that has not happened yet;
// its `travail` is destroyed without running. Does nothing for 0 or for a run
// that already happened.
void AnnulerProgramme(unsigned identifiant);

}  // namespace vesko
