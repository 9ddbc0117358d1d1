// Error numbers raised by the database engine, with the meaning the callers
// give them. An overflow is the runtime's own error 6 (kErreurDepassement,
// util/erreur.h), whoever raises it. The lock-conflict set is the one MajEnreg and SupprimeEnreg
// treat as "leave the record as it is".
#pragma once

#include <array>
#include <string>

namespace vesko::dao {

// One family: the engine's error numbers, in their order.
enum CodeErreurMoteur : int {
    kErrReserved = 3000,
    kErrInvalidArgument = 3001,      // engine failure without a number of its own
    kErrTooManyTransactions = 3003,  // BeginTrans inside a transaction
    kErrTableExists = 3010,
    kErrNoCurrentIndex = 3015,     // index not found
    kErrNoIndexSet = 3019,         // Seek without a current index
    kErrUpdateWithoutEdit = 3020,  // Update without AddNew or Edit
    kErrNoCurrentRecord = 3021,
    kErrDuplicateKey = 3022,
    kErrFileNotFound = 3024,
    kErrReadOnly = 3027,
    kErrNoTransaction = 3034,  // CommitTrans without BeginTrans
    kErrDiskIo = 3043,         // disk or network error
    kErrPathNotFound = 3044,
    kErrFileInUse = 3045,
    kErrCorrupt = 3049,
    kErrCannotOpen = 3051,  // read-only, locked or unreadable
    kErrTableNotFound = 3078,
    kErrBadBookmark = 3159,
    kErrFieldTooSmall = 3163,  // text longer than the field
    kErrFieldNotUpdatable = 3164,
    kErrRecordDeleted = 3167,
    kErrFieldTwice = 3191,
    kErrDataChanged = 3197,  // changed by another user since Edit
    kErrDatabaseExists = 3204,
    kErrLocked = 3218,  // could not update: locked
    kErrNotSupported = 3251,
    kErrBadFieldType = 3259,
    kErrLockedByOther = 3260,  // could not update: locked by another user
    kErrTableLocked = 3262,
    kErrNoFieldDefined = 3264,
    kErrItemNotFound = 3265,  // field not in collection
    kErrIndexExists = 3284,
    kErrNotADatabase = 3343,
    kErrObjectClosed = 3420,  // object invalid or no longer set
    kErrConversion = 3421,
    kErrTypeMismatch = 3464,  // value does not fit the field type
};

inline constexpr std::array<int, 15> ErreursVerrou = {3046,
                                                      3158,
                                                      3186,
                                                      3187,
                                                      3188,
                                                      3189,
                                                      kErrDataChanged,
                                                      3202,
                                                      3211,
                                                      3212,
                                                      kErrLocked,
                                                      kErrLockedByOther,
                                                      3261,
                                                      kErrTableLocked,
                                                      3263};

inline bool EstErreurVerrou(int numero) {
    for (int n : ErreursVerrou)
        if (n == numero) return true;
    return false;
}

// Raises ErreurVesko(numero, description): the engine's French description
// of `numero`, where `objet` names the file, table, field or index concerned
// when the text has a place for it.
[[noreturn]] void LeverErreur(int numero, const std::string& objet = {});

}  // namespace vesko::dao
