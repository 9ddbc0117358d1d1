// vesko-client ajouter: a job is checked with the server's own rules before
// anything is written, its picture copied under a name no other file has,
// and its row inserted; a refusal at any step leaves nothing behind.
#include "client/ajout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <ostream>

#include "client/dossier_temporaire.h"
#include "database/moteur.h"
#include "database/ouverture.h"
#include "database/records.h"
#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/image/document.h"
#include "device/image/ouverture_image.h"
#include "device/image/tiff_fax.h"
#include "device/numero_fax.h"
#include "device/transmission.h"
#include "device/type_peripherique.h"
#include "settings/ini.h"
#include "settings/reglages_poste.h"
#include "util/erreur.h"
#include "util/horloge.h"
#include "util/nom_fichier.h"
#include "util/signalement.h"
#include "util/texte.h"

namespace vesko::client {
namespace {

namespace fs = std::filesystem;

// Candidate names tried for a copy before giving up (lettre.pcx, lettre-2.pcx...).
constexpr int kCopiesMax = 10000;

// A value as it may be shown on one line: control characters as '?'.
std::string Montrable(const std::string& s) {
    std::string r = s;
    for (char& c : r)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return r;
}

// Why `chemin` cannot be opened as a picture, in words.
[[noreturn]] void RefuserImage(const std::string& chemin, int code) {
    std::string pourquoi;
    struct stat st {};
    if (code == kFaxFichierIntrouvable) {
        pourquoi = "introuvable";
    } else if (code == kFaxNomFichierInvalide) {
        pourquoi = "est un lien symbolique ou un nom trop long (donnez le fichier lui-même)";
    } else if (::stat(chemin.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        pourquoi = "est un répertoire, pas un fichier";
    } else if (::stat(chemin.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        pourquoi = "est un tube (FIFO), pas un fichier";
    } else if (::stat(chemin.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        pourquoi = "n'est pas un fichier ordinaire";
    } else {
        pourquoi = "illisible (" + TexteErreurSysteme(errno != 0 ? errno : EACCES) + ")";
    }
    throw ErreurVesko(code, "Fichier image " + chemin + " : " + pourquoi);
}

// The picture is opened and decoded as a send does it (its conversion to a
// fax file, kActionConvertir: the same opening, the same readers in the same
// limited child process), page by page, writing nothing, so that what the
// server would refuse is refused now. Returns its pages.
int VerifierImageAFaxer(const std::string& image) {
    if (int code = vesko::VerifierImage(image); code != 0) RefuserImage(image, code);
    int pages = 0;
    if (int code = ExaminerImage(image, pages); code != 0) {
        if (code == kFaxFichierInvalide || code == kFaxFichierFaxInvalide)
            throw ErreurVesko(code, "Fichier image " + image +
                                        " : pas une image à faxer lisible (" +
                                        TexteErreurFax(static_cast<int16_t>(code)) +
                                        ") : " + ExpliquerRefusDocument(image));
        RefuserImage(image, code);
    }
    if (pages <= 0)
        throw ErreurVesko(kFaxFichierInvalide, "Fichier image " + image + " : aucune page à faxer");
    return pages;
}

// Copies `source` (open as `fd_source`) into `repert` under the first free
// name among nom, stem-2.ext, stem-3.ext...: each candidate is created with
// O_EXCL, so that an existing file, another job's picture, is never
// replaced. The copy is readable by no one the source was not readable by:
// it is made with the source's read and write bits, the umask taking its
// share as for any new file. Returns the name given; raises with the file
// and the reason.
std::string CopierSousNomLibre(int fd_source, const std::string& source, const fs::path& repert,
                               const std::string& nom, size_t taille_max) {
    struct stat st_source {};
    if (::fstat(fd_source, &st_source) != 0)
        throw ErreurVesko(kErreurAccesChemin,
                          "Fichier image " + source + " : " + std::strerror(errno));
    const mode_t mode = st_source.st_mode & 0666;
    const fs::path p(nom);
    const std::string racine = p.stem().string(), extension = p.extension().string();
    for (int n = 1; n <= kCopiesMax; ++n) {
        const std::string candidat = n == 1 ? nom : racine + "-" + std::to_string(n) + extension;
        if (LongueurUtf8(candidat) > taille_max)
            throw ErreurVesko(kErreurArgumentInvalide,
                              "Nom de fichier image trop long pour FichierPCX (" +
                                  std::to_string(taille_max) +
                                  " caractères au plus) : " + candidat);
        const std::string cible = (repert / candidat).string();
        const int fd = ::open(cible.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0)
            throw ErreurVesko(kErreurAccesChemin, "Copie de l'image impossible dans " + cible +
                                                      " : " + std::strerror(errno));
        std::string erreur;
        char tampon[65536];
        if (::lseek(fd_source, 0, SEEK_SET) != 0) erreur = std::strerror(errno);
        while (erreur.empty()) {
            const ssize_t lus = ::read(fd_source, tampon, sizeof tampon);
            if (lus == 0) break;
            if (lus < 0) {
                if (errno == EINTR) continue;
                erreur = "lecture de " + source + " : " + std::strerror(errno);
                break;
            }
            for (ssize_t ecrits = 0; ecrits < lus && erreur.empty();) {
                const ssize_t w = ::write(fd, tampon + ecrits, static_cast<size_t>(lus - ecrits));
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) erreur = std::string("écriture : ") + std::strerror(errno);
                ecrits += w < 0 ? 0 : w;
            }
        }
        if (::close(fd) != 0 && erreur.empty())
            erreur = std::string("écriture : ") + std::strerror(errno);
        if (!erreur.empty()) {
            ::unlink(cible.c_str());
            throw ErreurVesko(kErreurAccesChemin, "Copie de l'image " + source + " dans " + cible +
                                                      " impossible : " + erreur);
        }
        return candidat;
    }
    throw ErreurVesko(kErreurAccesChemin, "Trop de copies de " + nom + " dans " + repert.string());
}

// A picture file removed when the job that was to name it was refused.
class CopieProvisoire {
  public:
    void Retenir(std::string chemin) { chemin_ = std::move(chemin); }
    void Garder() { chemin_.clear(); }
    ~CopieProvisoire() {
        if (!chemin_.empty() && ::unlink(chemin_.c_str()) != 0 && errno != ENOENT)
            IgnorerErreur("suppression de la copie " + chemin_, std::strerror(errno));
    }

  private:
    std::string chemin_;
};

// What the person who queued job `id` should know of how it will go: the
// string dialled (PREFIXE included, by the dial rule every device uses), a
// date already past, a port that sends nothing or fails every job.
void AvertirEnvoi(std::ostream& avis, int id, const std::string& numero, const DateHeure& quand,
                  const DateHeure& maintenant, bool date_donnee) {
    const std::string fax = "fax " + std::to_string(id);
    const std::string prefixe = PrefixePoste();
    std::string a_composer;
    if (PreparerNumero(prefixe + numero, a_composer) == kFaxOk) {
        avis << fax << " : numéro composé " << a_composer
             << (prefixe.empty() ? "" : " (PREFIXE « " + Montrable(prefixe) + " » compris)")
             << "\n";
    } else {
        avis << "attention : PREFIXE « " << Montrable(prefixe) << " » de " << CheminKelIni()
             << " n'est pas composable (" << kTexteAlphabetNumero << ") : le fax ne partira pas\n";
    }
    if (date_donnee && quand < maintenant)
        avis << "attention : la date " << quand.TexteIso()
             << " est passée : le fax part dès qu'un poste le prend\n";
    const std::string port = PortPoste();
    if (port.empty()) {
        avis << "attention : PORT est vide dans " << CheminKelIni()
             << " : ce poste n'envoie rien ; le fax attend un poste qui l'envoie\n";
        return;
    }
    // Each port PORT lists (a port of several channels once).
    std::string precedent;
    for (const LignePoste& l : LignesPoste()) {
        if (l.port == precedent) continue;
        precedent = l.port;
        const std::string peripherique = PeripheriqueDuPort(l.port);
        if (peripherique.empty() ||
            TypePeripherique(peripherique).genre == GenrePeripherique::Inconnu)
            avis << "attention : le port " << l.port << " n'a pas d'appareil connu dans [Ports] de "
                 << CheminKelIni()
                 << (peripherique.empty() ? "" : " (« " + Montrable(peripherique) + " »)")
                 << " : chaque fax dû y échoue aussitôt (« " << kTexteConnexionModem << " »)\n";
    }
}

}  // namespace

std::optional<DateHeure> LireDateClient(const std::string& texte) {
    if (auto d = DateHeure::Lire(texte)) return d;
    // "2026-12-15 09:00" or "15/12/2026 09:00": the seconds are zero.
    if (std::count(texte.begin(), texte.end(), ':') == 1) return DateHeure::Lire(texte + ":00");
    return std::nullopt;
}

int AjouterJob(const std::string& repert, const NouveauJob& job, std::ostream& avis) {
    // Every check comes before anything is written.
    std::string a_composer;
    if (job.numero.empty()) throw ErreurVesko(kErreurArgumentInvalide, "Numéro de fax vide.");
    if (PreparerNumero(job.numero, a_composer) != kFaxOk)
        throw ErreurVesko(kErreurArgumentInvalide, "Numéro de fax invalide : « " +
                                                       Montrable(job.numero) + " » (" +
                                                       kTexteAlphabetNumero + " )");
    const DateHeure maintenant = HorlogeCourante().Maintenant();
    DateHeure quand = maintenant;
    if (!job.quand.empty()) {
        auto d = LireDateClient(job.quand);
        if (!d)
            throw ErreurVesko(kErreurTypeIncompatible, "Date invalide : « " + Montrable(job.quand) +
                                                           " » (AAAA-MM-JJ HH:MM[:SS] attendu)");
        quand = *d;
    }
    std::string utilisateur = job.utilisateur;
    const std::string util = UtilisateursPoste();
    const std::vector<std::string> servis = UtilisateursServis(util);
    if (utilisateur.empty()) {
        if (servis.size() != 1) {
            // A list without its slashes ("AB") names nobody: say how it is written.
            const std::string exemple =
                util.find('/') == std::string::npos ? "/" + Montrable(util) + "/" : "/AB/CD/";
            const std::string forme = servis.empty() && !util.empty()
                                          ? " ; UTIL=« " + Montrable(util) +
                                                " » : chaque utilisateur s'écrit entre « / », " +
                                                exemple
                                          : "";
            throw ErreurVesko(kErreurArgumentInvalide,
                              "Utilisateur manquant : donnez --utilisateur CODE (UTIL de KEL.ini "
                              "n'en nomme pas un seul" +
                                  forme + ")");
        }
        utilisateur = servis[0];
    }
    if (utilisateur.find('/') != std::string::npos)
        throw ErreurVesko(kErreurArgumentInvalide,
                          "Utilisateur invalide (pas de « / ») : " + Montrable(utilisateur));
    if (job.image.empty()) throw ErreurVesko(kErreurArgumentInvalide, "Fichier image vide.");
    const int pages = VerifierImageAFaxer(job.image);

    const fs::path dossier(repert);
    if (!fs::is_directory(dossier))
        throw ErreurVesko(kErreurCheminIntrouvable,
                          "Répertoire des données introuvable : " + repert);
    const std::string nom = fs::path(job.image).filename().string();
    if (!EstNomFichierSimple(nom))
        throw ErreurVesko(kErreurArgumentInvalide, "Nom de fichier image invalide : " + nom);

    auto base = OuvrirBaseClient(repert, true);
    // The sizes are the table's own, as the schema made it.
    std::map<std::string, size_t> tailles;
    for (const auto& def : base->TableDefs()) {
        if (!EgauxSansCasse(def.Name, "ListeFax")) continue;
        for (const auto& f : def.Fields) tailles[f.Name] = static_cast<size_t>(f.Size);
    }
    const std::pair<const char*, const std::string*> textes[] = {
        {"NumFax", &job.numero},      {"Concepteur", &utilisateur}, {"IdTiers", &job.id_tiers},
        {"NomTiers", &job.nom_tiers}, {"TitreFax", &job.titre},
    };
    for (const auto& [champ, valeur] : textes) {
        const auto it = tailles.find(champ);
        if (it != tailles.end() && it->second > 0 && LongueurUtf8(*valeur) > it->second)
            throw ErreurVesko(kErreurArgumentInvalide,
                              std::string(champ) +
                                  " trop long : " + std::to_string(LongueurUtf8(*valeur)) +
                                  " caractères, " + std::to_string(it->second) + " au plus");
    }
    const size_t taille_fichier = tailles.count("FichierPCX") ? tailles["FichierPCX"] : 50;

    // The job always gets a copy of its own, even of a picture already in
    // the data directory: the job's copy is what a send, a cancellation or a
    // purge deletes, never the office's original.
    CopieProvisoire copie;
    std::string nom_fichier;
    {
        int fd = -1;
        if (int code = OuvrirImage(job.image, fd); code != 0) RefuserImage(job.image, code);
        try {
            nom_fichier = CopierSousNomLibre(fd, job.image, dossier, nom, taille_fichier);
        } catch (...) {
            ::close(fd);
            throw;
        }
        ::close(fd);
        copie.Retenir((dossier / nom_fichier).string());
    }

    int id = 0;
    {
        // The row and the read of its number are one transaction: a number
        // past the field's range leaves no row behind.
        dao::GardeTransaction transaction(*base);
        auto rs = base->OpenRecordset("ListeFax");
        rs->AddNew();
        rs->SetField("NumFax", Valeur(job.numero));
        rs->SetField("DateHeureCreat", Valeur(maintenant));
        rs->SetField("DateHeureEnv", Valeur(quand));
        rs->SetField("Concepteur", Valeur(utilisateur));
        rs->SetField("FichierPCX", Valeur(nom_fichier));
        rs->SetField("EnCours", Valeur("N"));
        rs->SetField("IdTiers", Valeur(job.id_tiers));
        rs->SetField("NomTiers", Valeur(job.nom_tiers));
        rs->SetField("TitreFax", Valeur(job.titre));
        rs->SetField("Mailing", Valeur(job.mailing));
        rs->Update();
        rs->SetBookmark(rs->LastModified());
        try {
            id = rs->GetField("IdFax").EnLong();
        } catch (const ErreurVesko& e) {
            throw ErreurVesko(e.Numero(),
                              "La file n'a plus de numéro de fax libre (IdFax au-delà de "
                              "2147483647) : rien n'a été ajouté");
        }
        rs->Close();
        transaction.Valider();
    }
    base->Close();
    copie.Garder();

    avis << "fax " << id << " : " << pages << " page" << (pages > 1 ? "s" : "") << " vers "
         << Montrable(job.numero) << " pour " << utilisateur << ", le " << quand.TexteIso()
         << (nom_fichier != nom ? " (image copiée sous le nom " + nom_fichier + ")" : "") << "\n";
    if (!UtilisateurServi(util, utilisateur))
        avis << "attention : aucun poste de cette machine ne sert l'utilisateur " << utilisateur
             << " (UTIL de KEL.ini) ; le fax attend un poste qui le sert\n";
    AvertirEnvoi(avis, id, job.numero, quand, maintenant, !job.quand.empty());
    return id;
}

}  // namespace vesko::client
