// The checks of the kill test on final states made by hand: a clean run
// passes, and each way a queue can go wrong breaks exactly the invariants it
// should, so that neither a fault nor a false alarm goes unseen.
#include "verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device/codes_fax.h"

namespace vesko::charge {
namespace {

// The same text fills the sent rows and is handed to Verifier as the result that means success, so
// the two must stay identical.
constexpr const char* kSucces = "Emission du document réalisée";

// Four jobs as a clean run leaves them: two sent, a mailing sent, one
// interrupted after it reached the line twice (allowed).
struct Etat {
    EtatFinal final;
    Appels appels;
    Etat() {
        final.jobs = {{"C1", "71", false, "p1.pcx"},
                      {"C2", "72", false, "p2.pcx"},
                      {"C3", "73", true, "p3.pcx"},
                      {"C4", "74", false, "p4.pcx"}};
        // The interrupted single fax keeps its picture, for a person to decide.
        final.images_restantes = {"p4.pcx"};
        final.lignes = {{"Journal", "C1", "71", kSucces},
                        {"Journal", "C2", "72", kSucces},
                        {"ResultatMailing", "C3", "", kSucces},
                        {"Erreur", "C4", "74", "Envoi interrompu, peut-être arrivé"}};
        appels.total = 5;
        appels.par_numero = {{"71", 1}, {"72", 1}, {"73", 1}, {"74", 2}};
        final.decomptes_nbfax = 1;
        // Each log row's link, and every job notified; the interrupted one
        // twice (its server killed between the program and its record).
        final.liens = {"11", "12", "13", "14"};
        final.notifies = {"11", "12", "13", "14", "14"};
        final.notifications_dues = 0;
        // Each handed its transmission report at least once.
        final.rapports = true;
        final.rapportes = {"11", "12", "13", "14"};
    }
};

struct Cas {
    const char* nom;
    std::function<void(Etat&)> changer;
    bool a, b, c, d;  // which invariants still hold
    bool e = true;
    bool f = true;
    bool g = true;
};

// A fifth job, a mailing, whose send was interrupted after its dial and
// which is logged in `table`; NbFax counted down `decomptes` times in all.
void MailingInterrompu(Etat& e, const char* table, int decomptes) {
    e.final.jobs.push_back({"C5", "75", true, "p5.pcx"});
    e.final.lignes.push_back({table, "C5", std::string(table) == "Erreur" ? "75" : "",
                              "Envoi interrompu, le fax a peut-être été reçu"});
    e.appels.par_numero["75"] = 2;
    e.appels.total += 2;
    e.final.decomptes_nbfax = decomptes;
    e.final.liens.push_back("15");
    e.final.notifies.insert("15");
    e.final.rapportes.insert("15");
}

TEST(KillRunChecks, EachFaultBreaksExactlyItsInvariants) {
    const Cas cas[] = {
        {"clean run", [](Etat&) {}, true, true, true, true},
        {"a job logged twice",
         [](Etat& e) {
             e.final.lignes.push_back({"Erreur", "C1", "71", "Le numéro de fax est occupé"});
         },
         false, true, true, true},
        {"a log row of no job",
         [](Etat& e) {
             e.final.lignes.push_back({"Journal", "C9", "79", kSucces});
         },
         false, true, true, true},
        {"a log row under another job's number", [](Etat& e) { e.final.lignes[1].num_fax = "71"; },
         false, true, true, true},
        {"a job dialled twice and logged as sent",
         [](Etat& e) {
             e.appels.par_numero["72"] = 2;
             e.appels.total++;
         },
         true, false, true, true},
        {"an error row that does not say interrupted does not excuse a second dial",
         [](Etat& e) { e.final.lignes[3].resultat = "Impossible d'émettre le fax"; }, true, false,
         true, true},
        {"a job stuck at O after a kill",
         [](Etat& e) {
             e.final.lignes.erase(e.final.lignes.begin() + 1);
             e.final.file.push_back({"C2", "O"});
         },
         false, true, false, false},
        {"a job logged as sent but left in the queue at O",
         [](Etat& e) {
             e.final.file.push_back({"C2", "O"});
         },
         true, true, false, false},
        {"a job still waiting at N",
         [](Etat& e) {
             e.final.lignes.erase(e.final.lignes.begin() + 1);
             e.final.file.push_back({"C2", "N"});
         },
         false, true, false, true},
        {"a job gone from the queue without a log row",
         [](Etat& e) { e.final.lignes.erase(e.final.lignes.begin() + 2); }, false, true, false,
         true},
        {"a claim left in the claims table", [](Etat& e) { e.final.reclamations = 1; }, true, true,
         true, false},
        {"an empty claims table", [](Etat& e) { e.final.reclamations = 0; }, true, true, true,
         true},
        {"no dial read while jobs were sent", [](Etat& e) { e.appels = Appels{}; }, true, false,
         true, true},
        {"records without numbers within the bound",
         [](Etat& e) {
             e.appels = Appels{5, 5, {}};
         },
         true, true, true, true},
        {"records without numbers beyond the bound",
         [](Etat& e) {
             e.appels = Appels{6, 6, {}};
         },
         true, false, true, true},
        {"an interrupted mailing job in ResultatMailing, counted down, dialled twice",
         [](Etat& e) { MailingInterrompu(e, "ResultatMailing", 2); }, true, true, true, true},
        {"an interrupted mailing job logged in Erreur and never counted down",
         [](Etat& e) { MailingInterrompu(e, "Erreur", 1); }, true, true, true, true, false},
        {"a finished mailing job not counted down", [](Etat& e) { e.final.decomptes_nbfax = 0; },
         true, true, true, true, false},
        {"a mailing job counted down twice", [](Etat& e) { e.final.decomptes_nbfax = 2; }, true,
         true, true, true, false},
        {"a single fax reported as a mailing",
         [](Etat& e) { e.final.lignes[0].table = "ResultatMailing"; }, true, true, true, true,
         false},
        {"a single fax sent whose picture was left (its server killed after the outcome)",
         [](Etat& e) { e.final.images_restantes.insert("p2.pcx"); }, true, true, true, true, true,
         false},
        {"a job logged whose notification never ran (its server killed after the outcome)",
         [](Etat& e) { e.final.notifies.erase("12"); }, true, true, true, true, true, true, false},
        {"a job notified, never with its report (written by nobody)",
         [](Etat& e) { e.final.rapportes.erase("13"); }, true, true, true, true, true, true, false},
        {"a job without its report when none were asked",
         [](Etat& e) {
             e.final.rapports = false;
             e.final.rapportes.clear();
         },
         true, true, true, true},
        {"a notification still owed at the end", [](Etat& e) { e.final.notifications_dues = 1; },
         true, true, true, true, true, true, false},
        {"a log row without its link, so no telling whether it was notified",
         [](Etat& e) { e.final.liens.pop_back(); }, true, true, true, true, true, true, false},
    };
    for (const Cas& c : cas) {
        Etat e;
        c.changer(e);
        const Bilan b = Verifier(e.final, e.appels, kSucces);
        EXPECT_EQ(b.une_ligne.tenu, c.a) << c.nom << " : " << b.une_ligne.detail;
        EXPECT_EQ(b.pas_de_double.tenu, c.b) << c.nom << " : " << b.pas_de_double.detail;
        EXPECT_EQ(b.aucun_perdu.tenu, c.c) << c.nom << " : " << b.aucun_perdu.detail;
        EXPECT_EQ(b.aucun_reclame.tenu, c.d) << c.nom << " : " << b.aucun_reclame.detail;
        EXPECT_EQ(b.mailings.tenu, c.e) << c.nom << " : " << b.mailings.detail;
        EXPECT_EQ(b.images.tenu, c.f) << c.nom << " : " << b.images.detail;
        EXPECT_EQ(b.notifications.tenu, c.g) << c.nom << " : " << b.notifications.detail;
        EXPECT_EQ(b.Tenu(), c.a && c.b && c.c && c.d && c.e && c.f && c.g) << c.nom;
    }
}

TEST(KillRunChecks, CountsWhatTheFiguresShow) {
    Etat e;
    e.final.lignes.erase(e.final.lignes.begin());  // C1 lost
    // The first erase moved C2's row to the front, so the same expression now removes C2. The rows
    // of C3 and C4 remain.
    e.final.lignes.erase(e.final.lignes.begin());  // C2 ...
    e.final.file.push_back({"C2", "O"});           // ... stuck
    e.appels.par_numero["73"] = 3;
    const Bilan b = Verifier(e.final, e.appels, kSucces);
    EXPECT_EQ(b.envoyes, 1);
    EXPECT_EQ(b.interrompus, 1);
    // C3 is logged as sent but dialled three times and counts once: duplicates are counted by job,
    // not by extra dial. C4's two dials are not counted, its row being an interrupted one.
    EXPECT_EQ(b.doublons, 1);
    // Only C1 is lost. C2 has no log row either, but it is still in the queue and is counted
    // there.
    EXPECT_EQ(b.perdus, 1);
    EXPECT_EQ(b.en_file, 1);
    EXPECT_EQ(b.reclames, 1);
    EXPECT_EQ(b.journalises_en_file, 0);
    EXPECT_NE(b.aucun_perdu.detail.find("C1"), std::string::npos);
    EXPECT_NE(b.aucun_reclame.detail.find("C2"), std::string::npos);
}

// The record line of a device action: "action", its code, then `suite`.
std::string Action(int code, const std::string& suite) {
    return "action " + std::to_string(code) + suite;
}

TEST(DeviceCallRecord, FindsTheDialsAndTheirNumbersWhateverTheLineLooksLike) {
    const std::set<std::string> numeros = {"7000000001", "7000000002"};
    struct Ligne {
        std::string texte;
        int appels;
        int sans_numero;
        const char* numero;  // counted against, or nullptr
    };
    const int e = kActionEmettre;
    const Ligne lignes[] = {
        {Action(e, "\n"), 1, 1, nullptr},  // no number in the record
        {Action(e, " 7000000001\n"), 1, 0, "7000000001"},
        {Action(e, " numéro=7000000002\n"), 1, 0, "7000000002"},
        {Action(e, ": 7000000001 (C0000001)\n"), 1, 0, "7000000001"},
        {"  " + Action(e, " tel 0033 7000000002\n"), 1, 0, "7000000002"},
        {Action(e * 10, " 7000000001\n"), 0, 0, nullptr},  // another action, same first digit
        {Action(kActionConvertir, " 7000000001\n"), 0, 0, nullptr},
        // A line cut short by a kill, then the next process's first line.
        {Action(e, "ouverture\n"), 0, 0, nullptr},
        {"ouverture\nfermeture\n", 0, 0, nullptr},
        {Action(e, " 7000000001"), 0, 0, nullptr},   // cut short by a kill
        {Action(e, " 700000000\n"), 1, 1, nullptr},  // not one of ours
    };
    for (const Ligne& l : lignes) {
        Appels a;
        LireJournalPeripherique(l.texte, numeros, a);
        EXPECT_EQ(a.total, l.appels) << l.texte;
        EXPECT_EQ(a.sans_numero, l.sans_numero) << l.texte;
        if (l.numero) {
            EXPECT_EQ(a.par_numero[l.numero], 1) << l.texte;
        }
    }
    Appels a;
    LireJournalPeripherique("ouverture\n" + Action(kActionConvertir, "\n") +
                                Action(kActionPreparer, "\n") + Action(e, " 7000000001\n") +
                                "fermeture\n" + Action(e, " 7000000001\n"),
                            numeros, a);
    LireJournalPeripherique(Action(e, " 7000000002\n"), numeros, a);
    EXPECT_EQ(a.total, 3);
    EXPECT_EQ(a.par_numero["7000000001"], 2);
    EXPECT_EQ(a.par_numero["7000000002"], 1);
}

}  // namespace
}  // namespace vesko::charge
