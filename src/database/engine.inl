// Name lookup in the engine's collections: names are compared without regard
// to case (ASCII), as the engine compares table, field and index names.
#pragma once

#include <string_view>

#include "database/engine_erreurs.h"

namespace vesko::dao {

inline bool NomsEgaux(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

template <typename T>
T& Collection<T>::operator[](const std::string& name) {
    for (T& item : items_)
        if (NomsEgaux(item.Name, name)) return item;
    LeverErreur(kErrItemNotFound, name);
}

template <typename T>
const T& Collection<T>::operator[](const std::string& name) const {
    for (const T& item : items_)
        if (NomsEgaux(item.Name, name)) return item;
    LeverErreur(kErrItemNotFound, name);
}

}  // namespace vesko::dao
