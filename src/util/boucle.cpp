#include "util/boucle.h"

#include <glib.h>

#include <utility>

namespace vesko {

void TraiterEvenements() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

void AttendreEvenement() { g_main_context_iteration(nullptr, TRUE); }

void ReveillerBoucle() { g_main_context_wakeup(nullptr); }

void PosterSurBoucle(std::function<void()> travail) {
    auto* boite = new std::function<void()>(std::move(travail));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boite, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vesko
