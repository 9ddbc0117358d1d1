// The modem device behind the Fax control: one thread of its own runs the
// actions in order, so that the server's thread never waits for the modem;
// each end goes back to the server's thread through the loop.

#include "device/modem/peripherique_modem.h"

#include <utility>

#include "device/codes_fax.h"
#include "device/modem/modem_class1.h"
#include "device/modem/options_modem.h"
#include "device/modem/port_serie.h"
#include "device/modem/session_class1.h"
#include "device/numero_fax.h"
#include "device/peripherique_sur_fil.h"
#include "device/t30/capacites.h"
#include "util/signalement.h"

namespace vesko {

namespace modem {

namespace {

constexpr const char* kVariableTrace = "VESKO_TRACE_MODEM";

class PeripheriqueModem final : public PeripheriqueSurFil {
  public:
    explicit PeripheriqueModem(std::string argument)
        : PeripheriqueSurFil(kFaxConnexionPort), argument_(std::move(argument)) {}

    ~PeripheriqueModem() override { Arreter(); }

    bool Ouvrir() override {
        std::string motif;
        if (!LireOptionsModem(argument_, options_, motif)) {
            Signaler(Priorite::Erreur, "modem: " + motif, {{"PORT", argument_}});
            return false;
        }
        MarquerOuvert(true);
        return true;
    }

  private:
    CodeErreurFax Initialiser(const Travail& t) override { return Verifier(t); }

    CodeErreurFax OuvrirPort(PortSerie& port) {
        std::string motif;
        const CodeErreurFax code =
            port.Ouvrir(options_.port, options_.vitesse, options_.verrous, motif);
        if (code != 0)
            Signaler(Priorite::Avertissement, "modem: " + motif, {{"PORT", options_.port}});
        return code;
    }

    // Initialisation: the modem is there and answers.
    CodeErreurFax Verifier(const Travail&) {
        PortSerie port;
        const CodeErreurFax code = OuvrirPort(port);
        if (code != 0) return code;
        ModemClass1 modem(port, TraceDemandee(kVariableTrace));
        modem.Purger();
        for (int essai = 0; essai < 3; ++essai) {
            const Reponse rep = modem.Commande("", 1500);
            if (rep.resultat == Resultat::Ok) return kFaxOk;
            if (rep.resultat == Resultat::Disparu) return kFaxPortHorsService;
        }
        return kFaxModemMuet;
    }

    FinAction Appeler(const Travail& t) override {
        FinAction fin;
        std::string a_composer;
        const CodeErreurFax verdict = PreparerNumero(t.p.phone_number, a_composer);
        if (verdict != 0) {
            fin.fax_error = verdict;
            return fin;
        }
        fin.fax_error = PreparationPour(t);
        if (fin.fax_error != 0) return fin;
        PortSerie port;
        const CodeErreurFax code = OuvrirPort(port);
        if (code != 0) {
            fin.fax_error = code;
            return fin;
        }
        ModemClass1 modem(port, TraceDemandee(kVariableTrace));
        OptionsSession o;
        o.fichier_fax = t.p.fax_file_name;
        o.numero = a_composer;
        o.impulsions = options_.impulsions || !t.p.tone_dial;
        o.init = options_.init;
        o.modems = options_.modems & t30::ModemsPourFaxSpeed(t.p.fax_speed);
        o.entete = t.p.page_headers;
        o.identite = t.identite;
        o.nom_entete = t.nom_entete;
        // The queue's step-down narrows the port's settings for this call, never widens them.
        o.ecm = options_.ecm && t.p.mode.ecm;
        o.palier = t.p.mode.palier;
        const uint64_t numero = t.numero;
        const ResultatSession r =
            EnvoyerParModem(modem, o, [this, numero] { return Annule(numero); });
        if (r.statut_t30 >= 0) {
            // What the call asked for and what the line cost: the frames the
            // far end asked for again.
            const CompteRenduAppel& c = r.compte_rendu;
            Signaler(Priorite::Info,
                     "modem: appel à " + std::to_string(c.debit_demande) + " bit/s (" +
                         t30::Palier(c.mode.palier).nom + "), ECM " +
                         (c.mode.ecm ? "offert" : "non") + ", " +
                         std::to_string(r.trames_reemises) +
                         " trames ECM réémises à la demande du correspondant",
                     {{"PORT", options_.port},
                      {"DEBIT_DEMANDE", std::to_string(c.debit_demande)},
                      {"TRAMES_REEMISES", std::to_string(r.trames_reemises)}});
        }
        return FinDAppel(r);
    }

    const std::string argument_;
    OptionsModem options_;  // set by Ouvrir, read by the device's thread afterwards
};

}  // namespace
}  // namespace modem

std::unique_ptr<Peripherique> CreerPeripheriqueModem(const std::string& argument) {
    return std::make_unique<modem::PeripheriqueModem>(argument);
}

}  // namespace vesko
