// libgio, loaded on first use.
//
// Only the commands that talk to the server (etat, tenir, veille, reveil,
// quitter) reach the session bus; the others (ajouter, lister, suivre, a
// document, --version...) would otherwise map libgio and the eight
// libraries under it (gobject, gmodule, zlib, mount, selinux, blkid, ffi)
// at start-up and pay their relocations. So the client defines the few
// libgio functions it calls (client/bus.cpp), with the prototypes of
// <gio/gio.h> (the compiler checks each one against them), and each forwards
// to the same function of libgio-2.0.so.0, opened at the first call of any
// of them. bus.cpp calls GDBus as it always did.
//
// A program that also links libgio itself (a test) is served the same way:
// dlsym on libgio's handle finds libgio's own definition, never these.
//
// libgio missing (it comes with libglib2.0-0, which the client needs anyway)
// ends the command with one line: nothing else can reach the bus.
#include <dlfcn.h>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vesko::client {
namespace {

constexpr const char* kBibliotheque = "libgio-2.0.so.0";

[[noreturn]] void Manque(const char* quoi) {
    std::fprintf(stderr, "vesko-client : bus de session injoignable : %s\n", quoi);
    std::exit(1);
}

void* Libgio() {
    static void* poignee = nullptr;
    static std::once_flag une_fois;
    std::call_once(une_fois, [] { poignee = ::dlopen(kBibliotheque, RTLD_NOW | RTLD_LOCAL); });
    if (poignee == nullptr) {
        const char* pourquoi = ::dlerror();
        Manque(pourquoi != nullptr ? pourquoi : kBibliotheque);
    }
    return poignee;
}

void* Symbole(const char* nom) {
    void* f = ::dlsym(Libgio(), nom);
    if (f == nullptr) Manque(nom);
    return f;
}

}  // namespace
}  // namespace vesko::client

// Each function: its libgio prototype, then the call forwarded. The pointer
// is looked up once, at the first call.
#define VESKO_LIBGIO(retour, nom, parametres, arguments)                          \
    extern "C" retour nom parametres {                                            \
        static const auto f =                                                     \
            reinterpret_cast<retour(*) parametres>(vesko::client::Symbole(#nom)); \
        return f arguments;                                                       \
    }

VESKO_LIBGIO(gchar*, g_dbus_address_escape_value, (const gchar* string), (string))
VESKO_LIBGIO(gchar*, g_dbus_address_get_for_bus_sync,
             (GBusType bus_type, GCancellable* cancellable, GError** error),
             (bus_type, cancellable, error))
VESKO_LIBGIO(GVariant*, g_dbus_connection_call_sync,
             (GDBusConnection * connection, const gchar* bus_name, const gchar* object_path,
              const gchar* interface_name, const gchar* method_name, GVariant* parameters,
              const GVariantType* reply_type, GDBusCallFlags flags, gint timeout_msec,
              GCancellable* cancellable, GError** error),
             (connection, bus_name, object_path, interface_name, method_name, parameters,
              reply_type, flags, timeout_msec, cancellable, error))
VESKO_LIBGIO(gboolean, g_dbus_connection_is_closed, (GDBusConnection * connection), (connection))
VESKO_LIBGIO(GDBusConnection*, g_dbus_connection_new_for_address_sync,
             (const gchar* address, GDBusConnectionFlags flags, GDBusAuthObserver* observer,
              GCancellable* cancellable, GError** error),
             (address, flags, observer, cancellable, error))
VESKO_LIBGIO(void, g_dbus_connection_set_exit_on_close,
             (GDBusConnection * connection, gboolean exit_on_close), (connection, exit_on_close))
VESKO_LIBGIO(gboolean, g_dbus_error_is_remote_error, (const GError* error), (error))
VESKO_LIBGIO(gboolean, g_dbus_error_strip_remote_error, (GError * error), (error))
// From gobject, which libgio brings.
VESKO_LIBGIO(void, g_object_unref, (gpointer object), (object))
