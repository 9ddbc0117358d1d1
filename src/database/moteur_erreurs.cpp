#include "database/moteur_erreurs.h"

#include "util/erreur.h"

namespace vesko::dao {

namespace {

struct Texte {
    int numero;
    const char* modele;  // '%' stands for the object named in the failure
};

// The texts a user reads when the engine refuses something. Every number the
// adapter raises has one; an unknown number still gets a readable text.
constexpr Texte kTextes[] = {
    {kErreurDepassement, "Dépassement de capacité."},
    {kErrReserved, "Erreur du moteur de base de données : %"},
    {kErrInvalidArgument, "Argument non valide."},
    {kErrTableExists, "La table '%' existe déjà."},
    {kErrNoCurrentIndex, "'%' n'est pas un index de cette table."},
    {kErrNoIndexSet, "Opération non valide sans index en cours."},
    {kErrUpdateWithoutEdit, "Update ou CancelUpdate sans AddNew ni Edit."},
    {kErrNoCurrentRecord, "Aucun enregistrement en cours."},
    {kErrDuplicateKey,
     "Les modifications n'ont pas été effectuées car elles créeraient des doublons dans "
     "l'index, la clé primaire ou la relation."},
    {kErrFileNotFound, "Fichier '%' introuvable."},
    {kErrReadOnly, "Mise à jour impossible ; la base de données ou l'objet est en lecture seule."},
    {kErrDiskIo, "Erreur de disque ou de réseau."},
    {kErrPathNotFound, "'%' n'est pas un chemin d'accès valide."},
    {kErrFileInUse, "Impossible d'utiliser '%' ; fichier déjà utilisé."},
    {kErrCorrupt, "Impossible d'ouvrir la base de données '%' ; le fichier est endommagé."},
    {kErrCannotOpen,
     "Impossible d'ouvrir le fichier '%' : il est déjà ouvert en exclusif par un autre "
     "utilisateur, ou vous n'avez pas l'autorisation de l'ouvrir ou d'y écrire."},
    {kErrTableNotFound, "La table '%' est introuvable."},
    {kErrBadBookmark, "Signet non valide."},
    {kErrFieldTooSmall,
     "Le champ '%' est trop petit pour accepter la quantité de données que vous voulez "
     "ajouter."},
    {kErrFieldNotUpdatable, "Le champ '%' ne peut pas être mis à jour."},
    {kErrRecordDeleted, "L'enregistrement est supprimé."},
    {kErrFieldTwice, "Impossible de définir le champ '%' plus d'une fois."},
    {kErrDataChanged,
     "Les données ont été modifiées par un autre utilisateur depuis leur lecture."},
    {kErrDatabaseExists, "La base de données '%' existe déjà."},
    {kErrLocked, "Mise à jour impossible ; verrouillé."},
    {kErrNotSupported, "Opération non prise en charge pour ce type d'objet."},
    {kErrBadFieldType, "Type de données du champ '%' non valide."},
    {kErrLockedByOther, "Mise à jour impossible ; verrouillé par un autre utilisateur."},
    {kErrTableLocked, "Table verrouillée par un autre utilisateur."},
    {kErrNoFieldDefined, "Aucun champ défini ; impossible d'ajouter '%'."},
    {kErrItemNotFound, "'%' : élément non trouvé dans cette collection."},
    {kErrIndexExists, "L'index '%' existe déjà."},
    {kErrNotADatabase, "Format de base de données non reconnu : '%'."},
    {kErrObjectClosed, "Objet non valide ou n'est plus défini."},
    {kErrConversion, "Erreur de conversion de type de données pour le champ '%'."},
    {kErrTypeMismatch, "Type de données incompatible dans l'expression du critère."},
};

std::string DescriptionErreur(int numero, const std::string& objet) {
    for (const Texte& t : kTextes) {
        if (t.numero != numero) continue;
        std::string texte;
        for (const char* c = t.modele; *c; ++c) {
            if (*c == '%')
                texte += objet;
            else
                texte += *c;
        }
        return texte;
    }
    return "Erreur " + std::to_string(numero) + " du moteur de base de données.";
}

}  // namespace

void LeverErreur(int numero, const std::string& objet) {
    throw ErreurVesko(numero, DescriptionErreur(numero, objet));
}

}  // namespace vesko::dao
