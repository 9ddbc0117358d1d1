#include "database/pg/pg_connexion.h"

#include <cstdlib>
#include <cstring>

#include "database/engine_erreurs.h"
#include "database/moteur_commun.h"
#include "util/erreur.h"

namespace vesko::dao {

namespace {

// libpq's messages run over several indented lines: one line here.
std::string Nettoyer(const char* message) {
    std::string s;
    for (const char* c = message ? message : ""; *c; ++c) {
        const bool blanc = *c == '\n' || *c == '\t' || *c == ' ';
        if (blanc && (s.empty() || s.back() == ' ')) continue;
        s += blanc ? ' ' : *c;
    }
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

bool EstPerteConnexion(const std::string& etat) {
    return etat.rfind("08", 0) == 0 || etat == "57P01" || etat == "57P02" || etat == "57P03";
}

// The engine's number for a server's SQLSTATE; 0 when it has none of its own.
int NumeroPourEtat(const std::string& etat) {
    if (etat == "23505") return kErrDuplicateKey;
    if (etat == "22001") return kErrFieldTooSmall;
    // A lock not had within lock_timeout, a statement cancelled by its time
    // limit, a serialisation failure or a deadlock: the other user holds it.
    if (etat == "55P03" || etat == "57014" || etat == "40001" || etat == "40P01")
        return kErrLockedByOther;
    if (etat == "25006") return kErrReadOnly;
    if (etat == "42P01") return kErrTableNotFound;
    if (etat == "42P07") return kErrTableExists;
    if (etat == "22P02" || etat == "22007" || etat == "22008") return kErrConversion;
    if (etat == "22003") return kErreurDepassement;
    return 0;
}

}  // namespace

void VerifierChaineConnexion(const std::string& connexion) {
    char* erreur = nullptr;
    PQconninfoOption* options = PQconninfoParse(connexion.c_str(), &erreur);
    if (!options) {
        // libpq's reason may quote part of the string, which may be a secret.
        PQfreemem(erreur);
        throw ErreurVesko(kErrConnexionServeur,
                          "Chaîne de connexion illisible dans [Base] Connexion de KEL.ini : "
                          "forme « mot-clé=valeur » ou URI postgresql:// attendue.");
    }
    bool mot_de_passe = false;
    for (PQconninfoOption* o = options; o->keyword; ++o)
        if ((std::strcmp(o->keyword, "password") == 0 ||
             std::strcmp(o->keyword, "sslpassword") == 0) &&
            o->val && *o->val)
            mot_de_passe = true;
    PQconninfoFree(options);
    if (mot_de_passe)
        throw ErreurVesko(kErrMotDePasseConnexion,
                          "La chaîne de connexion de [Base] Connexion contient un mot de passe : "
                          "refusé, aucun secret ne doit figurer dans KEL.ini. Utilisez le "
                          "fichier ~/.pgpass, un fichier de service (service=...) ou "
                          "l'authentification peer ou par certificat.");
}

std::string ResultatPg::Texte(int ligne, int colonne) const {
    return std::string(PQgetvalue(r_.get(), ligne, colonne),
                       static_cast<size_t>(PQgetlength(r_.get(), ligne, colonne)));
}

int64_t ResultatPg::Entier(int ligne, int colonne) const {
    if (EstNul(ligne, colonne)) return 0;
    return std::strtoll(PQgetvalue(r_.get(), ligne, colonne), nullptr, 10);
}

int64_t ResultatPg::LignesTouchees() const {
    const char* n = r_ ? PQcmdTuples(r_.get()) : "";
    return *n ? std::strtoll(n, nullptr, 10) : 0;
}

ConnexionPg::ConnexionPg(std::string connexion, bool lecture_seule)
    : connexion_(std::move(connexion)), lecture_seule_(lecture_seule) {
    VerifierChaineConnexion(connexion_);
    Connecter();
}

ConnexionPg::~ConnexionPg() { Fermer(); }

void ConnexionPg::Fermer() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
    transaction_ = false;
    preparees_.clear();
}

void ConnexionPg::Connecter() {
    // The string is expanded as libpq's dbname, so a URI or keywords both work.
    // libpq keeps the last value of a keyword given twice: the defaults before
    // it are the string's to change; the encoding after it is ours (every text
    // of ours is UTF-8). The defaults bound the waits on a network that stops
    // answering (libpq's own are unbounded): 10 s to connect, a dead peer
    // noticed within about a minute, unacknowledged data given up after 30 s.
    const char* const cles[] = {"connect_timeout",           "keepalives",
                                "keepalives_idle",           "keepalives_interval",
                                "keepalives_count",          "tcp_user_timeout",
                                "fallback_application_name", "dbname",
                                "client_encoding",           nullptr};
    const char* const valeurs[] = {
        "10", "1", "30", "10", "3", "30000", "vesko", connexion_.c_str(), "UTF8", nullptr};
    conn_ = PQconnectdbParams(cles, valeurs, 1);
    if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        const std::string raison = Nettoyer(conn_ ? PQerrorMessage(conn_) : "mémoire épuisée");
        Fermer();
        throw ErreurVesko(kErrConnexionServeur,
                          "Connexion au serveur de base de données impossible : " + raison);
    }
    Configurer();
}

// The settings of every connection, made again after a reconnection.
void ConnexionPg::Configurer() {
    perdue_ = false;
    transaction_ = false;
    preparees_.clear();
    std::string reglages = "SET lock_timeout = " + std::to_string(DelaiVerrou()) +
                           "; SET client_min_messages = warning;";
    if (lecture_seule_) reglages += " SET default_transaction_read_only = on;";
    ExecuterTexte(reglages);
}

void ConnexionPg::Reconnecter() {
    if (!conn_) LeverErreur(kErrObjectClosed);
    PQreset(conn_);
    if (PQstatus(conn_) != CONNECTION_OK)
        throw ErreurVesko(kErrConnexionServeur,
                          "Connexion au serveur de base de données impossible : " +
                              Nettoyer(PQerrorMessage(conn_)));
    Configurer();
}

void ConnexionPg::Lever(PGresult* r) {
    const char* e = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    const std::string etat = e ? e : "";
    const std::string message = Nettoyer(r ? PQresultErrorMessage(r) : PQerrorMessage(conn_));
    if (r) PQclear(r);
    if (PQstatus(conn_) == CONNECTION_BAD || EstPerteConnexion(etat)) {
        perdue_ = true;
        transaction_ = false;
        throw ErreurVesko(kErrDiskIo,
                          "Connexion au serveur de base de données perdue (" + message +
                              ") : l'opération n'a pas été faite ; la connexion sera rétablie "
                              "à la prochaine opération.");
    }
    const int numero = NumeroPourEtat(etat);
    // The server's own text is the only useful detail of a failure without
    // a number of its own.
    if (numero == 0) LeverErreur(kErrReserved, message);
    LeverErreur(numero);
}

ResultatPg ConnexionPg::Verifier(PGresult* r) {
    const ExecStatusType s = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK) return ResultatPg(r);
    Lever(r);
}

ResultatPg ConnexionPg::Executer(const std::string& sql,
                                 const std::vector<ParametrePg>& parametres) {
    if (!conn_) LeverErreur(kErrObjectClosed);
    if (perdue_ || PQstatus(conn_) == CONNECTION_BAD) Reconnecter();
    auto trouve = preparees_.find(sql);
    if (trouve == preparees_.end()) {
        const std::string nom = "v" + std::to_string(++compteur_);
        Verifier(PQprepare(conn_, nom.c_str(), sql.c_str(), 0, nullptr));
        trouve = preparees_.emplace(sql, nom).first;
    }
    const char* valeurs[64];
    std::vector<const char*> grandes;
    const char** v = valeurs;
    if (parametres.size() > 64) {
        grandes.resize(parametres.size());
        v = grandes.data();
    }
    for (size_t i = 0; i < parametres.size(); ++i)
        v[i] = parametres[i] ? parametres[i]->c_str() : nullptr;
    return Verifier(PQexecPrepared(conn_, trouve->second.c_str(),
                                   static_cast<int>(parametres.size()), v, nullptr, nullptr, 0));
}

ResultatPg ConnexionPg::ExecuterTexte(const std::string& sql) {
    if (!conn_) LeverErreur(kErrObjectClosed);
    if (perdue_ || PQstatus(conn_) == CONNECTION_BAD) Reconnecter();
    return Verifier(PQexec(conn_, sql.c_str()));
}

// Inside a transaction already open (the caller's BeginTrans), a step of our
// own is a savepoint of it, so that its failure undoes only itself and its
// success commits nothing before the caller does.
void ConnexionPg::Commencer() {
    ExecuterTexte(profondeur_ == 0 ? std::string("BEGIN")
                                   : "SAVEPOINT vesko_" + std::to_string(profondeur_));
    ++profondeur_;
    transaction_ = true;
}

void ConnexionPg::Valider() {
    if (profondeur_ <= 1) {
        profondeur_ = 0;
        transaction_ = false;
        ExecuterTexte("COMMIT");
        return;
    }
    --profondeur_;
    ExecuterTexte("RELEASE SAVEPOINT vesko_" + std::to_string(profondeur_));
}

void ConnexionPg::Annuler() {
    if (!transaction_) return;
    const bool tout = profondeur_ <= 1;
    if (tout) {
        profondeur_ = 0;
        transaction_ = false;
    } else {
        --profondeur_;
    }
    if (!conn_ || perdue_ || PQstatus(conn_) == CONNECTION_BAD) {
        profondeur_ = 0;  // the whole transaction went with the connection
        transaction_ = false;
        return;
    }
    const std::string sql = tout ? std::string("ROLLBACK")
                                 : "ROLLBACK TO SAVEPOINT vesko_" + std::to_string(profondeur_) +
                                       "; RELEASE SAVEPOINT vesko_" + std::to_string(profondeur_);
    PGresult* r = PQexec(conn_, sql.c_str());
    if (r) PQclear(r);
}

}  // namespace vesko::dao
