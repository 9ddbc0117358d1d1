/*
 * Counts the outgoing calls recorded in device journals and weighs them, with the final state of
 * the queue, logs, claims and notifications, against the rules a load run must keep. The journal
 * reader adds to an Appels owned by the caller, so every journal has to be read into it before
 * Verifier runs. Verifier changes none of its inputs: it first indexes jobs and log rows, then
 * derives each check of the Bilan from these shared tallies. A check carries a verdict in tenu and
 * a French text in detail, built from an exact count and a few examples.
 */
#include "verification.h"

#include <algorithm>
#include <cctype>

#include "device/codes_fax.h"

namespace vesko::charge {
namespace {

// At most this many examples in a detail line.
constexpr size_t kExemplesMax = 5;

// Counts everything it is given but keeps only the first kExemplesMax texts, so a check that fails
// for thousands of jobs still yields a short line. After seven additions Nombre is 7 and Texte
// lists five, then ", ...".
class Exemples {
  public:
    void Ajouter(const std::string& s) {
        ++nombre_;
        if (liste_.size() < kExemplesMax) liste_.push_back(s);
    }
    int Nombre() const { return nombre_; }
    std::string Texte() const {
        std::string t;
        for (const auto& s : liste_) t += (t.empty() ? "" : ", ") + s;
        if (nombre_ > static_cast<int>(liste_.size())) t += ", ...";
        return t;
    }

  private:
    int nombre_ = 0;
    std::vector<std::string> liste_;
};

// Splits on white space into views of ligne, not copies. The text behind ligne must outlive the
// result, and a word's address gives its position in the line. The casts are needed because
// isspace on a negative char is undefined, which accented bytes can be.
std::vector<std::string_view> Mots(std::string_view ligne) {
    std::vector<std::string_view> mots;
    size_t i = 0;
    while (i < ligne.size()) {
        while (i < ligne.size() && std::isspace(static_cast<unsigned char>(ligne[i]))) ++i;
        size_t debut = i;
        while (i < ligne.size() && !std::isspace(static_cast<unsigned char>(ligne[i]))) ++i;
        // Blanks at the end of the line leave i equal to debut; without this test they would add
        // an empty word.
        if (i > debut) mots.push_back(ligne.substr(debut, i - debut));
    }
    return mots;
}

// Joins the parts of a detail with " ; ". An empty part is skipped, so no separator is left
// dangling.
void Ajouter(std::string& detail, const std::string& partie) {
    if (partie.empty()) return;
    detail += (detail.empty() ? "" : " ; ") + partie;
}

}  // namespace

void LireJournalPeripherique(std::string_view texte, const std::set<std::string>& numeros,
                             Appels& appels) {
    size_t debut = 0;
    while (debut < texte.size()) {
        size_t fin = texte.find('\n', debut);
        // A last line without its newline was cut short by a kill: not a record.
        if (fin == std::string_view::npos) return;
        std::string_view ligne = texte.substr(debut, fin - debut);
        // Moved past the newline before any continue below, otherwise a skipped line would be read
        // forever.
        debut = fin + 1;
        // The first two words, ignoring punctuation glued to them (a colon after
        // the code).
        std::vector<std::string_view> mots = Mots(ligne);
        // The first word must be exactly "action"; any other line is passed over without being
        // counted.
        if (mots.size() < 2 || mots[0] != "action") continue;
        // Trimming works on this separate view. mots[1] keeps its punctuation, and its start and
        // full length tell where the search for the number begins.
        std::string_view code = mots[1];
        while (!code.empty() &&
               std::string_view(":,;.").find(code.back()) != std::string_view::npos)
            code.remove_suffix(1);
        // Compared as text: a code with a leading zero, or one that was only punctuation and is
        // now empty, does not match.
        if (code != std::to_string(kActionEmettre)) continue;
        // Counted before the number is looked for, and each record then goes either to one entry
        // of par_numero or to sans_numero. So total equals the sum of both, which Verifier relies
        // on when it compares sans_numero with total.
        ++appels.total;
        bool trouve = false;
        // Any run of digits after the action code may be the number.
        size_t i = static_cast<size_t>(mots[1].data() - ligne.data()) + mots[1].size();
        while (i < ligne.size() && !trouve) {
            while (i < ligne.size() && !std::isdigit(static_cast<unsigned char>(ligne[i]))) ++i;
            size_t d = i;
            while (i < ligne.size() && std::isdigit(static_cast<unsigned char>(ligne[i]))) ++i;
            // A run of digits must equal a known number in full: with 0102030405 known,
            // 00102030405 is no match, nor is 01 02 03 04 05, which reads as five runs. The first
            // match ends the search, so a record counts for one number at most.
            if (i > d && numeros.count(std::string(ligne.substr(d, i - d))) != 0) {
                ++appels.par_numero[std::string(ligne.substr(d, i - d))];
                trouve = true;
            }
        }
        if (!trouve) ++appels.sans_numero;
    }
}

Bilan Verifier(const EtatFinal& etat, const Appels& appels, std::string_view texte_succes) {
    Bilan b;
    std::map<std::string, const Job*> par_tiers;
    // The pointers aim into etat.jobs, which stays unchanged during the call. Should two jobs
    // share an id_tiers, the later one is kept.
    for (const Job& j : etat.jobs) par_tiers[j.id_tiers] = &j;

    // What the logs say of each job.
    std::map<std::string, int> lignes_par_job;
    std::set<std::string> interrompus;
    std::set<std::string> envoyes;
    Exemples inconnues, incoherentes;
    for (const LigneLog& l : etat.lignes) {
        auto j = par_tiers.find(l.id_tiers);
        // A row of no known job fails the first check but takes no part in the other tallies.
        if (j == par_tiers.end()) {
            inconnues.Ajouter(l.table + ":" + l.id_tiers);
            continue;
        }
        // Rows are added up over all the tables, so a job logged once in each of two tables counts
        // 2 and breaks the one-row rule.
        ++lignes_par_job[l.id_tiers];
        if (l.table != "ResultatMailing" && l.num_fax != j->second->num_fax)
            incoherentes.Ajouter(l.table + ":" + l.id_tiers + " NumFax " + l.num_fax);
        // rfind from position 0 is a prefix test, so whatever follows the opening words is
        // ignored. Both sets hold a job once, however many of its rows match.
        if (l.resultat.rfind(kDebutInterrompu, 0) == 0) interrompus.insert(l.id_tiers);
        // A row in Erreur never marks a job as sent, even when it bears the success text.
        if (l.table != "Erreur" && l.resultat == texte_succes) envoyes.insert(l.id_tiers);
    }
    b.interrompus = static_cast<int>(interrompus.size());
    b.envoyes = static_cast<int>(envoyes.size());

    std::set<std::string> en_file;
    Exemples reclames;
    for (const LigneFile& f : etat.file) {
        en_file.insert(f.id_tiers);
        if (f.en_cours == "O") reclames.Ajouter(f.id_tiers);
    }
    // Counts queue rows, whereas en_file holds distinct jobs.
    b.en_file = static_cast<int>(etat.file.size());
    b.reclames = reclames.Nombre();

    // a. exactly one log row per job.
    Exemples sans_ligne, plusieurs;
    for (const Job& j : etat.jobs) {
        // operator[] creates an entry of 0 for a job without rows. From here on the size of the
        // map no longer tells how many jobs were logged.
        const int n = lignes_par_job[j.id_tiers];
        if (n == 0) sans_ligne.Ajouter(j.id_tiers);
        if (n > 1) plusieurs.Ajouter(j.id_tiers + " (" + std::to_string(n) + ")");
    }
    b.une_ligne.tenu = sans_ligne.Nombre() == 0 && plusieurs.Nombre() == 0 &&
                       inconnues.Nombre() == 0 && incoherentes.Nombre() == 0;
    if (sans_ligne.Nombre())
        Ajouter(b.une_ligne.detail,
                std::to_string(sans_ligne.Nombre()) + " sans ligne : " + sans_ligne.Texte());
    if (plusieurs.Nombre())
        Ajouter(b.une_ligne.detail, std::to_string(plusieurs.Nombre()) +
                                        " dans plusieurs lignes : " + plusieurs.Texte());
    if (inconnues.Nombre())
        Ajouter(b.une_ligne.detail,
                std::to_string(inconnues.Nombre()) + " lignes d'aucun job : " + inconnues.Texte());
    if (incoherentes.Nombre())
        Ajouter(b.une_ligne.detail, std::to_string(incoherentes.Nombre()) +
                                        " lignes au mauvais numéro : " + incoherentes.Texte());

    // b. no job dialled twice but the interrupted ones.
    if (appels.total == 0) {
        // With no call read there is no double to find, so the check would pass on nothing. It
        // holds only if no job is noted as sent either.
        b.pas_de_double.tenu = b.envoyes == 0;
        if (!b.pas_de_double.tenu)
            b.pas_de_double.detail =
                "aucun appel lu dans les journaux des périphériques alors que " +
                std::to_string(b.envoyes) +
                " jobs sont notés envoyés (format du journal inconnu ?)";
    } else if (appels.sans_numero == appels.total) {
        // Records without numbers: only a bound on the whole run can be had.
        // Each job may be dialled once, an interrupted one once more.
        const int permis = static_cast<int>(etat.jobs.size()) + b.interrompus;
        // With 100 jobs, 3 of them interrupted, 103 calls are allowed: 105 calls give 2 doubles,
        // and 98 give 0 rather than a negative count.
        b.doublons = std::max(0, appels.total - permis);
        b.pas_de_double.tenu = b.doublons == 0;
        b.pas_de_double.detail = "journaux sans numéro : borne globale seulement (" +
                                 std::to_string(appels.total) + " appels pour " +
                                 std::to_string(permis) + " permis)";
    } else {
        Exemples doubles, sans_appel;
        for (const Job& j : etat.jobs) {
            auto a = appels.par_numero.find(j.num_fax);
            // Calls reach a job through its num_fax, so this presumes one number per job: two jobs
            // sharing a number would each be credited with the calls of both.
            const int n = a == appels.par_numero.end() ? 0 : a->second;
            if (n > 1 && interrompus.count(j.id_tiers) == 0)
                doubles.Ajouter(j.id_tiers + " (" + std::to_string(n) + " appels)");
            if (n == 0 && envoyes.count(j.id_tiers) != 0) sans_appel.Ajouter(j.id_tiers);
        }
        // Counts jobs here, not surplus calls as in the branch above: a job dialled four times
        // adds 1.
        b.doublons = doubles.Nombre();
        b.pas_de_double.tenu = doubles.Nombre() == 0;
        if (doubles.Nombre())
            Ajouter(b.pas_de_double.detail, std::to_string(doubles.Nombre()) +
                                                " appelés plusieurs fois : " + doubles.Texte());
        // This warning and the next part leave tenu alone, so the detail can be filled while the
        // check holds.
        if (sans_appel.Nombre())
            Ajouter(b.pas_de_double.detail,
                    "avertissement : " + std::to_string(sans_appel.Nombre()) +
                        " notés envoyés sans appel lu : " + sans_appel.Texte());
        if (appels.sans_numero)
            Ajouter(b.pas_de_double.detail,
                    std::to_string(appels.sans_numero) + " lignes d'appel sans numéro connu");
    }

    // c. none lost: the queue empty, every job in the logs.
    Exemples perdus;
    for (const Job& j : etat.jobs)
        if (lignes_par_job[j.id_tiers] == 0 && en_file.count(j.id_tiers) == 0)
            perdus.Ajouter(j.id_tiers);
    Exemples deja_journalises;
    for (const LigneFile& f : etat.file)
        if (lignes_par_job[f.id_tiers] > 0) deja_journalises.Ajouter(f.id_tiers);
    b.journalises_en_file = deja_journalises.Nombre();
    b.perdus = perdus.Nombre();
    // A job still queued is not lost, yet the check fails until the queue is empty.
    b.aucun_perdu.tenu = perdus.Nombre() == 0 && etat.file.empty();
    if (!etat.file.empty())
        Ajouter(b.aucun_perdu.detail, std::to_string(etat.file.size()) + " restent dans ListeFax");
    // "dont" refers to the part just above. That part is always there, since these jobs come from
    // queue rows.
    if (deja_journalises.Nombre())
        Ajouter(b.aucun_perdu.detail, "dont " + std::to_string(deja_journalises.Nombre()) +
                                          " déjà journalisés : " + deja_journalises.Texte());
    if (perdus.Nombre())
        Ajouter(b.aucun_perdu.detail,
                std::to_string(perdus.Nombre()) + " ni en file ni journalisés : " + perdus.Texte());

    // e. a mailing job reports in ResultatMailing only, whatever happened to
    // its holder, and counts NbFax down once; a single fax never does either.
    Exemples hors_mailing, mailing_ailleurs;
    int mailings = 0;
    for (const Job& j : etat.jobs) mailings += j.mailing;
    for (const LigneLog& l : etat.lignes) {
        auto j = par_tiers.find(l.id_tiers);
        // Already reported by the first check as a row of no job.
        if (j == par_tiers.end()) continue;
        if (j->second->mailing && l.table != "ResultatMailing")
            hors_mailing.Ajouter(l.table + ":" + l.id_tiers);
        if (!j->second->mailing && l.table == "ResultatMailing")
            mailing_ailleurs.Ajouter(l.id_tiers);
    }
    // The count must match exactly: for 4 mailings, 3 decrements mean one is missing and 5 mean
    // one too many.
    b.mailings.tenu = hors_mailing.Nombre() == 0 && mailing_ailleurs.Nombre() == 0 &&
                      etat.decomptes_nbfax == mailings;
    if (hors_mailing.Nombre())
        Ajouter(b.mailings.detail,
                std::to_string(hors_mailing.Nombre()) +
                    " mailings hors de ResultatMailing : " + hors_mailing.Texte());
    if (mailing_ailleurs.Nombre())
        Ajouter(b.mailings.detail,
                std::to_string(mailing_ailleurs.Nombre()) +
                    " fax simples dans ResultatMailing : " + mailing_ailleurs.Texte());
    if (etat.decomptes_nbfax != mailings)
        Ajouter(b.mailings.detail, "NbFax décompté " + std::to_string(etat.decomptes_nbfax) +
                                       " fois pour " + std::to_string(mailings) + " mailings");

    // f. a single fax sent leaves no picture behind, whatever happened to its
    // holder after the outcome (its claim says the deletion is owed).
    Exemples images;
    for (const Job& j : etat.jobs)
        if (!j.mailing && envoyes.count(j.id_tiers) != 0 &&
            etat.images_restantes.count(j.image) != 0)
            images.Ajouter(j.id_tiers + " (" + j.image + ")");
    b.images_restantes = images.Nombre();
    b.images.tenu = images.Nombre() == 0;
    if (images.Nombre())
        Ajouter(b.images.detail, std::to_string(images.Nombre()) +
                                     " fax simples envoyés dont l'image reste : " + images.Texte());

    // g. every job logged was notified at least once, whatever happened to
    // its server after the outcome (the row written with the log row says the
    // notification is owed); twice is allowed (a server killed between the
    // program's end and its record). The jobs logged are known by their links,
    // one per job logged: fewer links than jobs logged would leave some
    // unchecked.
    Exemples non_notifies, non_rapportes;
    // These ids are the IdFax of the links, not id_tiers, so they cannot be looked up in
    // lignes_par_job; only the totals are compared below. An id never notified is not listed again
    // for its report, and reports are checked only when etat.rapports is set.
    for (const std::string& id : etat.liens) {
        if (etat.notifies.count(id) == 0) {
            non_notifies.Ajouter(id);
        } else if (etat.rapports && etat.rapportes.count(id) == 0) {
            non_rapportes.Ajouter(id);
        }
    }
    b.non_notifies = non_notifies.Nombre();
    b.non_rapportes = non_rapportes.Nombre();
    size_t journalises = 0;
    // Skips the zero entries made by the lookups above: three jobs of which one has no row give 2,
    // not 3.
    for (const auto& [tiers, n] : lignes_par_job) journalises += n > 0;
    b.notifications.tenu = non_notifies.Nombre() == 0 && non_rapportes.Nombre() == 0 &&
                           etat.liens.size() >= journalises && etat.notifications_dues <= 0;
    if (non_notifies.Nombre())
        Ajouter(b.notifications.detail,
                std::to_string(non_notifies.Nombre()) +
                    " journalisés jamais notifiés (IdFax) : " + non_notifies.Texte());
    if (non_rapportes.Nombre())
        Ajouter(
            b.notifications.detail,
            std::to_string(non_rapportes.Nombre()) +
                " notifiés sans jamais leur rapport d'émission (IdFax) : " + non_rapportes.Texte());
    if (etat.liens.size() < journalises)
        Ajouter(b.notifications.detail, std::to_string(etat.liens.size()) +
                                            " liens vesko_issue pour " +
                                            std::to_string(journalises) + " jobs journalisés");
    if (etat.notifications_dues > 0)
        Ajouter(b.notifications.detail, std::to_string(etat.notifications_dues) +
                                            " notifications restent dues dans vesko_notification");

    // d. none left claimed.
    b.aucun_reclame.tenu = reclames.Nombre() == 0 && etat.reclamations <= 0;
    // Claims are seen from two sides, the queue rows marked "O" gathered earlier and the count in
    // etat.reclamations; either one is enough to fail the check.
    if (reclames.Nombre())
        Ajouter(b.aucun_reclame.detail, std::to_string(reclames.Nombre()) +
                                            " restent à EnCours \"O\" : " + reclames.Texte());
    if (etat.reclamations > 0)
        Ajouter(b.aucun_reclame.detail,
                std::to_string(etat.reclamations) + " réclamations restent dans vesko_reclamation");
    return b;
}

}  // namespace vesko::charge
