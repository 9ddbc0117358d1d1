// The SIP device behind the Fax control: one thread of its own runs the
// actions in order; each end goes back to the server's thread through the
// loop.

#include "device/sip/peripherique_sip.h"

#include <utility>

#include "device/codes_fax.h"
#include "device/peripherique_sur_fil.h"
#include "device/sip/appel_sip.h"
#include "device/sip/options_sip.h"
#include "device/t30/capacites.h"
#include "util/signalement.h"

namespace vesko {

namespace sip {

namespace {

constexpr const char* kVariableTrace = "VESKO_TRACE_SIP";

class PeripheriqueSip final : public PeripheriqueSurFil {
  public:
    explicit PeripheriqueSip(std::string argument)
        : PeripheriqueSurFil(kFaxConnexionPort), argument_(std::move(argument)) {}

    ~PeripheriqueSip() override { Arreter(); }

    bool Ouvrir() override {
        std::string motif;
        if (!LireOptionsSip(argument_, options_, motif)) {
            Signaler(Priorite::Erreur, "sip: " + motif, {{"PORT", "sip:" + argument_}});
            return false;
        }
        MarquerOuvert(true);
        return true;
    }

  private:
    // The secret is read for each call, so that a changed file is taken
    // without a restart, and checked every time.
    CodeErreurFax Secret(std::string& secret) {
        secret.clear();
        if (options_.fichier_secret.empty()) return kFaxOk;
        std::string motif;
        if (!LireSecret(options_.fichier_secret, secret, motif)) {
            Signaler(Priorite::Erreur, "sip: " + motif, {{"PORT", "sip:" + options_.hote}});
            return kFaxModemMuet;
        }
        return kFaxOk;
    }

    CodeErreurFax Initialiser(const Travail&) override {
        std::string secret;
        return Secret(secret);
    }

    FinAction Appeler(const Travail& t) override {
        FinAction fin;
        fin.fax_error = PreparationPour(t);
        if (fin.fax_error != 0) return fin;
        DemandeAppelSip d;
        d.options = options_;
        // The queue's step-down: audio after a failed T.38 call, T.38 after a
        // failed audio call whose far end offered it.
        if (t.p.mode.media == MediaAppel::G711) d.options.t38 = false;
        if (t.p.mode.media == MediaAppel::T38) d.options.t38 = true;
        fin.fax_error = Secret(d.secret);
        if (fin.fax_error != 0) return fin;
        d.numero = t.p.phone_number;
        d.trace = TraceDemandee(kVariableTrace);
        d.t30.appelant = true;
        d.t30.fichier_emis = t.p.fax_file_name;
        d.t30.identite = t.identite;
        if (t.p.page_headers) d.t30.nom_entete = t30::NomEnteteT30(t.nom_entete);
        d.t30.modems = t30::ModemsPourFaxSpeed(t.p.fax_speed);
        const uint64_t numero = t.numero;
        const ResultatAppelSip r = AppelerSip(d, [this, numero] { return Annule(numero); });
        fin.fax_error = r.fax_error;
        if (r.etabli) {
            fin.pages = r.t30.pages_confirmees;
            fin.code_vitesse =
                r.t30.pages_confirmees > 0 ? t30::CodeVitessePourDebit(r.t30.debit) : -1;
            fin.appel = r.t30.compte_rendu;
            fin.appel.mode.media = r.t38 ? MediaAppel::T38 : MediaAppel::G711;
            fin.appel.mode.ecm = r.t38 || d.t30.ecm;
            fin.appel.t38_offert = r.t38_offert;
        }
        return fin;
    }

    const std::string argument_;
    OptionsSip options_;  // set by Ouvrir, read by the device's thread afterwards
};

}  // namespace
}  // namespace sip

std::unique_ptr<Peripherique> CreerPeripheriqueSip(const std::string& argument) {
    return std::make_unique<sip::PeripheriqueSip>(argument);
}

}  // namespace vesko
