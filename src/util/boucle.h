// The event loop of the server's one thread, seen from the procedures: running
// pending events while a procedure waits (client calls and timer ticks then run
// nested inside it), and blocking until something happens, without spinning.
// Everything runs on the default GLib main context.
#pragma once

namespace vesko {

// Runs every event that is ready now, without blocking.
void TraiterEvenements();

// Blocks until at least one event source was dispatched (a client call, a tick,
// the end of a device action), then returns.
void AttendreEvenement();

// Wakes a thread blocked in AttendreEvenement; safe from any thread.
void ReveillerBoucle();

}  // namespace vesko

#include <functional>

namespace vesko {

// Runs `travail` on the server's thread at its next pass through the loop, and
// wakes the loop. Safe from any thread; this is how a device working on a
// thread of its own reports the end of an action.
void PosterSurBoucle(std::function<void()> travail);

}  // namespace vesko
