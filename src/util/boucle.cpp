#include "util/boucle.h"

#include <glib.h>

#include <utility>

namespace vesko {

void TraiterEvenements() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void AttendreEvenement() { g_main_context_iteration(nullptr, TRUE); }

// Always through a source of its own: g_main_context_invoke would run the work
// at once when called from the loop's thread (or on the calling thread when it
// can take the context), not at the next pass on the server's thread.
void PosterSurBoucle(std::function<void()> travail) {
    auto* boite = new std::function<void()>(std::move(travail));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boite, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);  // wakes the loop when it sleeps in another thread
    g_source_unref(source);
}

}  // namespace vesko

namespace vesko {

unsigned ProgrammerApres(int ms, std::function<void()> travail) {
    auto* boite = new std::function<void()>(std::move(travail));
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boite, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AnnulerProgramme(unsigned identifiant) {
    if (identifiant == 0) return;
    // The source may be gone already (it ran); look it up instead of removing
    // blindly, which GLib reports as a critical warning.
    if (GSource* source = g_main_context_find_source_by_id(nullptr, identifiant)) {
        g_source_destroy(source);
    }
}

}  // namespace vesko
