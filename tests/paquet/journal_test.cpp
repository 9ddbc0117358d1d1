// The journal entries of the server's events: what an administrator finds
// with journalctl, and when the journal is chosen over stderr.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/signalement.h"

namespace {

using vesko::ChampsSignalement;
using vesko::Priorite;

// These tests follow an event from its fields to its destination. EntreeJournal turns a priority,
// a message and named fields into NAME=value strings, and StderrVersJournal decides from the
// stream's device and inode whether stderr is the journal. Signaler and IgnorerErreur hand events
// to a sink that stays installed until it is replaced, so the last test must remove its own.
TEST(JournalEntry, CarriesPriorityIdentifierAndFieldsInTheJournalsForm) {
    struct Cas {
        const char* nom;
        Priorite priorite;
        ChampsSignalement champs;
        std::vector<std::string> attendu;
    };
    // Names are put in capitals, other characters become underscores, and leading digits and
    // underscores are removed: "nom-de champ" gives NOM_DE_CHAMP, "2pages" gives PAGES and "_PID"
    // gives PID. "---" has nothing left and is dropped. Reserved names are matched after this,
    // which is why the lower-case "priority" goes too.
    const Cas cas[] = {
        {"outcome of a send",
         Priorite::Info,
         {{"IDFAX", "12"}, {"NUMFAX", "0145550010"}, {"RESULTAT", "Emission du document réalisée"}},
         {"MESSAGE=m", "PRIORITY=6", "SYSLOG_IDENTIFIER=vesko", "IDFAX=12", "NUMFAX=0145550010",
          "RESULTAT=Emission du document réalisée"}},
        {"names put in the journal's form",
         Priorite::Erreur,
         {{"etape", "x"}, {"nom-de champ", "y"}, {"2pages", "3"}},
         {"MESSAGE=m", "PRIORITY=3", "SYSLOG_IDENTIFIER=vesko", "ETAPE=x", "NOM_DE_CHAMP=y",
          "PAGES=3"}},
        // A caller cannot forge the journal's own fields nor ours.
        {"trusted and reserved names dropped",
         Priorite::Avertissement,
         {{"_PID", "1"},
          {"MESSAGE", "autre"},
          {"priority", "0"},
          {"---", "z"},
          {"SYSLOG_IDENTIFIER", "sshd"}},
         {"MESSAGE=m", "PRIORITY=4", "SYSLOG_IDENTIFIER=vesko", "PID=1"}},
        {"notice, value with a line break kept whole",
         Priorite::Notice,
         {{"DESCRIPTION", "a\nb"}},
         {"MESSAGE=m", "PRIORITY=5", "SYSLOG_IDENTIFIER=vesko", "DESCRIPTION=a\nb"}},
    };
    // Order counts in this comparison: message, priority and identifier come first, then the
    // caller's fields in the order given.
    for (const Cas& c : cas) {
        EXPECT_EQ(vesko::EntreeJournal(c.priorite, "m", c.champs), c.attendu) << c.nom;
    }
    const std::string long_nom(100, 'A');
    const auto e = vesko::EntreeJournal(Priorite::Info, "m", {{long_nom, "v"}});
    // Names are cut to 64 characters, the longest the journal accepts; here 36 of the 100 are lost
    // and the value stays whole.
    EXPECT_EQ(e.back(), std::string(64, 'A') + "=v");
}

TEST(JournalEntry, GoesToTheJournalOnlyWhenStderrIsTheJournalsStream) {
    struct Cas {
        const char* journal_stream;
        unsigned long long dev, ino;
        bool journal;
    };
    // Both numbers must match and the text must parse completely. "8:" is tried with inode 0 and
    // "8:123x" with 123 so that a lenient parser, reading an empty number as 0 or stopping at the
    // x, would be caught.
    const Cas cas[] = {
        {"8:12345", 8, 12345, true},  // started by systemd: stderr is the journal
        {"8:12345", 8, 999, false},   // inherited, but stderr was redirected since
        {"8:12345", 9, 12345, false}, {nullptr, 8, 12345, false},  // not under systemd
        {"", 8, 12345, false},        {"8:", 8, 0, false},          {":12345", 0, 12345, false},
        {"8:123x", 8, 123, false},    {"8-12345", 8, 12345, false},
    };
    for (const Cas& c : cas) {
        // A null pointer must not be streamed as text, hence the "(none)" in the failure message.
        EXPECT_EQ(vesko::StderrVersJournal(c.journal_stream, c.dev, c.ino), c.journal)
            << (c.journal_stream ? c.journal_stream : "(none)") << " " << c.dev << ":" << c.ino;
    }
}

TEST(JournalEntry, AnInstalledSinkTakesEveryEventWithItsFields) {
    std::vector<std::pair<Priorite, std::string>> vus;
    ChampsSignalement champs_vus;
    vesko::InstallerSortieSignalement(
        [&](Priorite p, std::string_view m, const ChampsSignalement& c) {
            // The message arrives as a view and is copied, since it need not outlive the call. The
            // fields are overwritten at each event, so only those of the last one remain.
            vus.emplace_back(p, std::string(m));
            champs_vus = c;
        });
    vesko::Signaler(Priorite::Notice, "serveur démarré", {{"EVENEMENT", "demarrage"}});
    vesko::IgnorerErreur("fermeture de la base", "");
    // An empty function removes the sink. It must go before the test ends, because the lambda
    // refers to local variables and later events would write to them after their lifetime.
    vesko::InstallerSortieSignalement({});
    ASSERT_EQ(vus.size(), 2u);
    EXPECT_EQ(vus[0], std::make_pair(Priorite::Notice, std::string("serveur démarré")));
    EXPECT_EQ(vus[1].first, Priorite::Avertissement);
    // The empty reason passed to IgnorerErreur is replaced by "raison inconnue", and the step's
    // name appears both in the message and in the ETAPE field.
    EXPECT_EQ(vus[1].second, "fermeture de la base : échec ignoré (raison inconnue)");
    EXPECT_EQ(champs_vus, (ChampsSignalement{{"ETAPE", "fermeture de la base"}}));
}

}  // namespace
