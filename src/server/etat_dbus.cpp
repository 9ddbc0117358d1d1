#include "server/etat_dbus.h"

#include <gio/gio.h>
#include <unistd.h>

#include <map>

#include "database/moteur.h"
#include "etat/etat.h"
#include "queue/notification.h"
#include "server/fonction.h"
#include "server/host_form.h"
#include "server/lignes.h"
#include "server/objet_dbus.h"
#include "util/signalement.h"

namespace vesko {
namespace {

constexpr const char* kFichierEtat = "Vesko.Etat.xml";

// One registration per connection (tests run several faces in one process).
struct Enregistrement {
    GDBusNodeInfo* noeud = nullptr;
    unsigned id = 0;
};
std::map<GDBusConnection*, Enregistrement>& Enregistrements() {
    static std::map<GDBusConnection*, Enregistrement> e;
    return e;
}

void SurAppel(GDBusConnection*, const char*, const char*, const char*, const char* methode,
              GVariant*, GDBusMethodInvocation* invocation, void*) {
    // No reference is taken here: that is FaceDBus's business, for Vesko._Fonction only.
    if (g_strcmp0(methode, "Lire") != 0) {
        g_dbus_method_invocation_return_dbus_error(
            invocation, "org.freedesktop.DBus.Error.UnknownMethod", "méthode inconnue");
        return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(@a{sv})", LireEtatServeur()));
}

std::string CheminDescriptionEtat() {
    const std::string principale = CheminDescriptionInterface();
    if (principale.empty()) return {};
    gchar* rep = g_path_get_dirname(principale.c_str());
    gchar* chemin = g_build_filename(rep, kFichierEtat, nullptr);
    std::string r = chemin;
    g_free(chemin);
    g_free(rep);
    return r;
}

// An outcome for the business applications that listen: a signal on every
// connection the interface is registered on.
void EmettreIssue(int32_t id_fax, const std::string& table, const std::string& resultat) {
    gchar* texte = g_utf8_make_valid(resultat.c_str(), static_cast<gssize>(resultat.size()));
    GVariant* arguments = g_variant_ref_sink(
        g_variant_new("(iss)", static_cast<gint32>(id_fax), table.c_str(), texte));
    g_free(texte);
    for (const auto& [connexion, enregistrement] : Enregistrements()) {
        GError* err = nullptr;
        if (!g_dbus_connection_emit_signal(connexion, nullptr, kCheminObjet, kNomInterfaceEtat,
                                           "Issue", arguments, &err)) {
            SignalerPanne(
                Priorite::Avertissement, std::string("signal Issue : ") + err->message,
                "fax " + std::to_string(id_fax) + " : signal Issue non émis : " + err->message);
            g_clear_error(&err);
        }
    }
    g_variant_unref(arguments);
}

}  // namespace

GVariant* LireEtatServeur() {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&b, "{sv}", "Version", g_variant_new_string(VESKO_VERSION));
    g_variant_builder_add(&b, "{sv}", "Pid", g_variant_new_uint32(static_cast<guint32>(getpid())));
    g_variant_builder_add(&b, "{sv}", "FormeChargee", g_variant_new_boolean(frmFax().EstCharge()));
    g_variant_builder_add(&b, "{sv}", "EnVeille", g_variant_new_boolean(EnVeille));
    // Awake with the database not open: a wake or a reopening waits for it.
    g_variant_builder_add(&b, "{sv}", "BaseOuverte",
                          g_variant_new_boolean(BaseFax != nullptr && BaseFax->IsOpen()));
    g_variant_builder_add(&b, "{sv}", "IdFaxEnCours", g_variant_new_int32(IdFaxEnCours));
    g_variant_builder_add(&b, "{sv}", "TraitementActif", g_variant_new_boolean(TraitementActif));
    // D-Bus strings are UTF-8; a directory name in another encoding is mended.
    gchar* repert = g_utf8_make_valid(RepertApp.c_str(), static_cast<gssize>(RepertApp.size()));
    g_variant_builder_add(&b, "{sv}", "RepertApp", g_variant_new_take_string(repert));
    gchar* port = g_utf8_make_valid(PortFax.c_str(), static_cast<gssize>(PortFax.size()));
    g_variant_builder_add(&b, "{sv}", "PortFax", g_variant_new_take_string(port));
    // Every line PORT names: its name, its process (0: none now), the job it sends (0:
    // none), whether it is set aside (its device did not open).
    GVariantBuilder lignes;
    g_variant_builder_init(&lignes, G_VARIANT_TYPE("a(suib)"));
    for (const EtatLigne& l : EtatLignes()) {
        gchar* nom = g_utf8_make_valid(l.nom.c_str(), static_cast<gssize>(l.nom.size()));
        g_variant_builder_add(&lignes, "(suib)", nom, static_cast<guint32>(l.pid),
                              static_cast<gint32>(l.id_fax), l.ecartee);
        g_free(nom);
    }
    g_variant_builder_add(&b, "{sv}", "Lignes", g_variant_builder_end(&lignes));
    return g_variant_builder_end(&b);
}

bool EnregistrerEtatDBus(GDBusConnection* connexion) {
    if (connexion == nullptr || Enregistrements().count(connexion) != 0) return false;
    const std::string chemin = CheminDescriptionEtat();
    gchar* xml = nullptr;
    GError* err = nullptr;
    if (chemin.empty() || !g_file_get_contents(chemin.c_str(), &xml, nullptr, &err)) {
        IgnorerErreur("interface Vesko.Etat",
                      err != nullptr ? err->message : "Vesko.Etat.xml introuvable");
        g_clear_error(&err);
        return false;
    }
    GDBusNodeInfo* noeud = g_dbus_node_info_new_for_xml(xml, &err);
    g_free(xml);
    GDBusInterfaceInfo* interface =
        noeud != nullptr ? g_dbus_node_info_lookup_interface(noeud, kNomInterfaceEtat) : nullptr;
    if (interface == nullptr) {
        IgnorerErreur("interface Vesko.Etat",
                      chemin + " : " + (err != nullptr ? err->message : "interface absente"));
        g_clear_error(&err);
        if (noeud != nullptr) g_dbus_node_info_unref(noeud);
        return false;
    }
    static const GDBusInterfaceVTable table = {&SurAppel, nullptr, nullptr, {}};
    const unsigned id = g_dbus_connection_register_object(connexion, kCheminObjet, interface,
                                                          &table, nullptr, nullptr, &err);
    if (id == 0) {
        IgnorerErreur("interface Vesko.Etat",
                      err != nullptr ? err->message : "enregistrement refusé");
        g_clear_error(&err);
        g_dbus_node_info_unref(noeud);
        return false;
    }
    Enregistrements()[connexion] = {noeud, id};
    DefinirAnnonceIssue(&EmettreIssue);
    return true;
}

void RetirerEtatDBus(GDBusConnection* connexion) {
    auto it = Enregistrements().find(connexion);
    if (it == Enregistrements().end()) return;
    g_dbus_connection_unregister_object(connexion, it->second.id);
    g_dbus_node_info_unref(it->second.noeud);
    Enregistrements().erase(it);
}

}  // namespace vesko
