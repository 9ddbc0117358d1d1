#include "device/transmission.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include "device/codes_fax.h"
#include "device/image/conversion.h"
#include "device/nom_image.h"
#include "etat/etat.h"
#include "util/boucle.h"
#include "util/fichier_temporaire.h"
#include "util/signalement.h"
#include "util/texte.h"
#include "util/valeur.h"

namespace vesko {

namespace {

// The fax file of the send under way (made by FichierTemp, given to the
// control), so that a stop in the middle of the send can remove it.
std::string& FichierFaxEnCours() {
    static std::string fichier;
    return fichier;
}

void SupprimerFichierFax(std::string& fichier) {
    if (fichier.empty()) return;
    if (unlink(fichier.c_str()) != 0 && errno != ENOENT)
        IgnorerErreur("suppression du fichier temporaire " + fichier, std::strerror(errno));
    fichier.clear();
}

// The device routines never stop on a failure: the failing step is reported
// in one line (EssayerEtape) and the sequence goes on with the next one.

// A control that cannot be read any more (destroyed with the form) has
// nothing left to wait for.
bool ActionTerminee(const FaxPlus& fax) {
    try {
        return fax.Action() == 0;
    } catch (const std::exception& e) {
        IgnorerErreur("lecture de Fax.Action (attente terminée)", e.what());
        return true;
    }
}

// Lets the program's pending events (ticks, client calls) run until the action
// under way ends. When nothing is ready the pass blocks in the loop until the
// next event, the end of the action being one, so the wait costs no CPU however
// long the device takes. The wait for the dial reads Action before any event
// runs; every other wait lets events run first.
void AttendreFinAction(const FaxPlus& fax, bool lire_dabord) {
    bool traiter = !lire_dabord;
    for (;;) {
        if (traiter) TraiterEvenements();
        if (ActionTerminee(fax)) return;
        if (traiter) AttendreEvenement();
        traiter = true;
    }
}

void LancerEtAttendre(FaxPlus& fax, int code) {
    EssayerEtape("Fax.Action", [&] { fax.SetAction(code); });
    AttendreFinAction(fax, code == kActionEmettre);
}

// A property that cannot be read leaves the caller's branch to decide; the
// failure itself is reported once.
std::optional<bool> LirePortOpen(const FaxPlus& fax) {
    try {
        return fax.PortOpen();
    } catch (const std::exception& e) {
        IgnorerErreur("lecture de Fax.PortOpen", e.what());
        return std::nullopt;
    }
}

std::optional<int> LireFaxError(const FaxPlus& fax) {
    try {
        return fax.FaxError();
    } catch (const std::exception& e) {
        IgnorerErreur("lecture de Fax.FaxError", e.what());
        return std::nullopt;
    }
}

// No port number (empty, letters, beyond 16 bits) is a setting, not a fault:
// the caller reports it as the connection failure it is.
std::optional<int16_t> PortConverti() {
    try {
        return Valeur(PortFax).EnEntier();
    } catch (const ErreurVesko&) {
        return std::nullopt;
    }
}

// One transmission step (conversion, preparation or dial). On failure the result text names
// the code and FaxError is cleared for the ending. A failure whose code cannot
// be obtained (unreadable, or beyond 16 bits) still reads as a failure, with
// the text of an unknown code, never as a sent document.
bool EtapeTransmission(FaxPlus& fax, int code, std::string& texte) {
    LancerEtAttendre(fax, code);
    std::optional<int> erreur = LireFaxError(fax);
    if (erreur && *erreur == 0) return true;
    if (erreur && *erreur >= INT16_MIN && *erreur <= INT16_MAX) {
        texte = TexteErreurFax(static_cast<int16_t>(*erreur));
    } else {
        texte = TexteErreurFax(-1);
    }
    EssayerEtape("Fax.FaxError", [&] { fax.SetFaxError(0); });
    return false;
}

}  // namespace

bool OuvrePortFax(const std::shared_ptr<FaxPlus>& controle, int16_t port) {
    if (!controle) return false;
    FaxPlus& fax = *controle;
    // No ending (kActionTerminer) here: an open port is simply closed before it is opened anew.
    if (LirePortOpen(fax).value_or(true))
        EssayerEtape("Fax.PortOpen", [&] { fax.SetPortOpen(false); });
    EssayerEtape("Fax.CommPort", [&] { fax.SetCommPort(port); });
    EssayerEtape("Fax.PortOpen", [&] { fax.SetPortOpen(true); });
    if (!LirePortOpen(fax).value_or(false)) return false;
    LancerEtAttendre(fax, kActionInitialiser);
    // A failed initialisation leaves the port open and FaxError as it is: the
    // next transmission ends and closes it first.
    std::optional<int> erreur = LireFaxError(fax);
    return erreur && *erreur == 0;
}

std::string EnvoiFax(const std::shared_ptr<FaxPlus>& controle, const std::string& numero,
                     const std::string& fichier, const std::function<bool()>& avant_numerotation,
                     const std::function<bool(const std::string&)>& apres_appel) {
    if (!controle) return kTexteConnexionModem;
    FaxPlus& fax = *controle;

    // A port left open (by a failed initialisation) is ended and closed first.
    if (LirePortOpen(fax).value_or(true)) {
        LancerEtAttendre(fax, kActionTerminer);
        EssayerEtape("Fax.PortOpen", [&] { fax.SetPortOpen(false); });
    }

    std::optional<int16_t> port = PortConverti();
    if (!port || !OuvrePortFax(controle, *port)) return kTexteConnexionModem;

    // Second initialisation, at the fastest speed; its outcome is not looked at.
    EssayerEtape("Fax.Action", [&] { fax.SetAction(kActionInitialiser); });
    EssayerEtape("Fax.FaxSpeed", [&] { fax.SetFaxSpeed(kFaxSpeedParDefaut); });
    AttendreFinAction(fax, false);

    std::string texte = kTexteSucces;

    // The events run during the waits may have closed the port, or emptied
    // PortFax to stop the queue.
    if (!LirePortOpen(fax).value_or(false)) {
        port = PortConverti();
        if (!port || !OuvrePortFax(controle, *port)) return kTexteConnexionModem;
    }

    EssayerEtape("Fax.ToneDial", [&] { fax.SetToneDial(true); });
    EssayerEtape("Fax.PhoneNumber", [&] { fax.SetPhoneNumber(numero); });
    EssayerEtape("Fax.PageHeaders", [&] { fax.SetPageHeaders(EnteteFax == "O"); });

    std::string& fichier_temp = FichierFaxEnCours();
    fichier_temp.clear();
    if (!NomImageAdmis(RepertApp, fichier)) {
        // A picture name that would leave RepertApp, or that goes through a
        // link, is refused where the picture would have been named: the
        // device never sees it, no temporary file is made, and the ending
        // below still ends the call and closes the port.
        texte = TexteErreurFax(kFaxNomFichierInvalide);
        EssayerEtape("Fax.FaxError", [&] { fax.SetFaxError(0); });
    } else {
        EssayerEtape("Fax.PicFileName", [&] { fax.SetPicFileName(RepertApp + fichier); });
        bool fait = false;
        try {
            fait = FichierTemp(fichier_temp);
        } catch (const std::exception& e) {
            IgnorerErreur("création du fichier temporaire", e.what());
            fait = false;
        }
        if (!fait) {
            fichier_temp.clear();
            texte = kTexteFichierTemporaire;
            EssayerEtape("Fax.FaxError", [&] { fax.SetFaxError(0); });
        } else {
            EssayerEtape("Fax.FaxFileName", [&] { fax.SetFaxFileName(fichier_temp); });
            const bool converti = EtapeTransmission(fax, kActionConvertir, texte);
            // The log table keeps the device's own text; the journal says
            // what was wrong with the document and what would have been
            // taken.
            if (!converti && texte == TexteErreurFax(kFaxFichierInvalide))
                Signaler(Priorite::Avertissement,
                         "document refusé : " + TexteExterieur(fichier) + " : " +
                             ExpliquerRefusDocument(RepertApp + fichier),
                         {{"FICHIER", fichier}});
            if (converti && EtapeTransmission(fax, kActionPreparer, texte)) {
                if (avant_numerotation && !avant_numerotation()) {
                    texte = TexteErreurFax(kFaxAnnule);
                } else {
                    EtapeTransmission(fax, kActionEmettre, texte);
                    if (apres_appel && apres_appel(fichier_temp)) fichier_temp.clear();
                }
            }
        }
    }

    // Ending: whatever happened above, the temporary file goes (unless a stop
    // during the send removed it already), the call is ended and the port
    // closed.
    SupprimerFichierFax(fichier_temp);
    LancerEtAttendre(fax, kActionTerminer);
    EssayerEtape("Fax.PortOpen", [&] { fax.SetPortOpen(false); });
    return texte;
}

void SupprimerFichierFaxEnCours() { SupprimerFichierFax(FichierFaxEnCours()); }

}  // namespace vesko
