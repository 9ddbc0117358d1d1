// libpq, loaded on first use.
//
// Only a workstation whose KEL.ini names a shared database ([Base]
// Connexion) ever calls libpq; the others, and every command of the client
// that opens FAX.MDB, would otherwise map it and its two dozen libraries
// (Kerberos, LDAP, TLS) at start-up and pay their relocations. So no program
// links libpq: this file defines the libpq functions the engine calls, with
// the prototypes of <libpq-fe.h> (the compiler checks each one against
// them), and each forwards to the same function of libpq.so.5, opened at the
// first call of any of them. The engine's files call libpq as they always
// did.
//
// A program that also links libpq itself (a test that makes its own
// database) is served the same way: dlsym on libpq's handle finds libpq's
// own definition, never these.
//
// libpq missing: the call raises the engine's "server cannot be reached"
// (3151), with the package to install, as an unreachable server does.
#include <dlfcn.h>
#include <libpq-fe.h>

#include <mutex>
#include <string>

#include "database/pg/pg_connexion.h"
#include "util/erreur.h"

namespace vesko::dao {
namespace {

constexpr const char* kBibliotheque = "libpq.so.5";

void* Libpq() {
    static void* poignee = nullptr;
    static std::string erreur;
    static std::once_flag une_fois;
    std::call_once(une_fois, [] {
        poignee = ::dlopen(kBibliotheque, RTLD_NOW | RTLD_LOCAL);
        if (poignee == nullptr) {
            const char* pourquoi = ::dlerror();
            erreur = pourquoi != nullptr ? pourquoi : kBibliotheque;
        }
    });
    if (poignee == nullptr)
        throw ErreurVesko(kErrConnexionServeur,
                          "Base PostgreSQL inaccessible : la bibliothèque libpq n'est pas "
                          "installée (installez le paquet libpq5) : " +
                              erreur);
    return poignee;
}

void* Symbole(const char* nom) {
    void* f = ::dlsym(Libpq(), nom);
    if (f == nullptr)
        throw ErreurVesko(kErrConnexionServeur, std::string("Base PostgreSQL inaccessible : ") +
                                                    kBibliotheque + " n'a pas " + nom);
    return f;
}

}  // namespace
}  // namespace vesko::dao

// Each function: its libpq prototype, then the call forwarded. The pointer is
// looked up once, at the first call.
#define VESKO_LIBPQ(retour, nom, parametres, arguments)                                          \
    extern "C" retour nom parametres {                                                           \
        static const auto f = reinterpret_cast<retour(*) parametres>(vesko::dao::Symbole(#nom)); \
        return f arguments;                                                                      \
    }

VESKO_LIBPQ(PGconn*, PQconnectStartParams,
            (const char* const* keywords, const char* const* values, int expand_dbname),
            (keywords, values, expand_dbname))
VESKO_LIBPQ(PostgresPollingStatusType, PQconnectPoll, (PGconn * conn), (conn))
VESKO_LIBPQ(void, PQfinish, (PGconn * conn), (conn))
VESKO_LIBPQ(ConnStatusType, PQstatus, (const PGconn* conn), (conn))
VESKO_LIBPQ(char*, PQerrorMessage, (const PGconn* conn), (conn))
VESKO_LIBPQ(int, PQsocket, (const PGconn* conn), (conn))
VESKO_LIBPQ(int, PQsetnonblocking, (PGconn * conn, int arg), (conn, arg))
VESKO_LIBPQ(int, PQflush, (PGconn * conn), (conn))
VESKO_LIBPQ(int, PQconsumeInput, (PGconn * conn), (conn))
VESKO_LIBPQ(int, PQisBusy, (PGconn * conn), (conn))
VESKO_LIBPQ(int, PQsendQuery, (PGconn * conn, const char* query), (conn, query))
VESKO_LIBPQ(int, PQsendPrepare,
            (PGconn * conn, const char* stmtName, const char* query, int nParams,
             const Oid* paramTypes),
            (conn, stmtName, query, nParams, paramTypes))
VESKO_LIBPQ(int, PQsendQueryPrepared,
            (PGconn * conn, const char* stmtName, int nParams, const char* const* paramValues,
             const int* paramLengths, const int* paramFormats, int resultFormat),
            (conn, stmtName, nParams, paramValues, paramLengths, paramFormats, resultFormat))
VESKO_LIBPQ(PGresult*, PQgetResult, (PGconn * conn), (conn))
VESKO_LIBPQ(ExecStatusType, PQresultStatus, (const PGresult* res), (res))
VESKO_LIBPQ(char*, PQresultErrorMessage, (const PGresult* res), (res))
VESKO_LIBPQ(char*, PQresultErrorField, (const PGresult* res, int fieldcode), (res, fieldcode))
VESKO_LIBPQ(int, PQntuples, (const PGresult* res), (res))
VESKO_LIBPQ(char*, PQgetvalue, (const PGresult* res, int tup_num, int field_num),
            (res, tup_num, field_num))
VESKO_LIBPQ(int, PQgetlength, (const PGresult* res, int tup_num, int field_num),
            (res, tup_num, field_num))
VESKO_LIBPQ(int, PQgetisnull, (const PGresult* res, int tup_num, int field_num),
            (res, tup_num, field_num))
VESKO_LIBPQ(char*, PQcmdTuples, (PGresult * res), (res))
VESKO_LIBPQ(void, PQclear, (PGresult * res), (res))
VESKO_LIBPQ(void, PQfreemem, (void* ptr), (ptr))
VESKO_LIBPQ(PGcancel*, PQgetCancel, (PGconn * conn), (conn))
VESKO_LIBPQ(int, PQcancel, (PGcancel * cancel, char* errbuf, int errbufsize),
            (cancel, errbuf, errbufsize))
VESKO_LIBPQ(void, PQfreeCancel, (PGcancel * cancel), (cancel))
VESKO_LIBPQ(PQconninfoOption*, PQconninfoParse, (const char* conninfo, char** errmsg),
            (conninfo, errmsg))
VESKO_LIBPQ(void, PQconninfoFree, (PQconninfoOption * connOptions), (connOptions))
