#include "device/fax_control.h"

#include <utility>

#include "device/fabrique.h"
#include "util/erreur.h"

namespace vesko {

namespace {

bool ActionConnue(int code) {
    return code == kActionInitialiser || code == kActionEmettre || code == kActionTerminer ||
           code == kActionConvertir || code == kActionPreparer;
}

}  // namespace

FaxPlus::FaxPlus() = default;

FaxPlus::~FaxPlus() {
    // The device drops the end of whatever still runs; nothing reaches us.
    if (peripherique_) peripherique_->Fermer();
}

void FaxPlus::VerifierVivant() const {
    if (detruit_) {
        throw ErreurVesko(kErreurControleDetruit,
                          "Site client non disponible : le contrôle Fax a été détruit");
    }
}

bool FaxPlus::PortOpen() const {
    VerifierVivant();
    return peripherique_ != nullptr;
}

void FaxPlus::SetPortOpen(bool open) {
    VerifierVivant();
    if (open) {
        if (peripherique_) return;
        std::unique_ptr<Peripherique> b = CreerPeripherique(p_.comm_port);
        if (b && b->Ouvrir()) peripherique_ = std::move(b);
        return;
    }
    if (!peripherique_) return;
    // An action cut short by the closing never ends for the caller: it reads 0 now.
    if (action_ != 0) peripherique_->Annuler();
    action_ = 0;
    ++numero_action_;
    std::unique_ptr<Peripherique> b = std::move(peripherique_);
    b->Fermer();
}

int FaxPlus::CommPort() const {
    VerifierVivant();
    return p_.comm_port;
}

void FaxPlus::SetCommPort(int port) {
    VerifierVivant();
    p_.comm_port = port;
}

int FaxPlus::Action() const {
    VerifierVivant();
    return action_;
}

void FaxPlus::SetAction(int code) {
    VerifierVivant();
    if (code == 0) return;
    // Whatever runs is ended first: kActionTerminer exists for that, and any other
    // code replaces it. Its own end then comes too late and is ignored.
    if (action_ != 0 && peripherique_) peripherique_->Annuler();
    ++numero_action_;
    action_ = 0;
    if (!peripherique_) {
        fax_error_ = kFaxConnexionPort;
        return;
    }
    if (!ActionConnue(code)) {
        fax_error_ = kFaxParametreInvalide;
        return;
    }
    action_ = code;
    if (code == kActionEmettre) {
        ++emissions_;
        dernier_appel_ = {};
    }
    // The control may be gone by the time the end arrives (the form was
    // unloaded): hold it weakly, and let the number tell a stale end apart.
    std::weak_ptr<FaxPlus> moi = weak_from_this();
    int numero = numero_action_;
    peripherique_->Demarrer(code, p_, [moi, numero](FinAction fin) {
        if (auto fax = moi.lock()) fax->FinDAction(numero, fin);
    });
}

void FaxPlus::FinDAction(int numero_action, FinAction fin) {
    if (detruit_ || numero_action != numero_action_ || action_ == 0) return;
    const int action_fini = action_;
    action_ = 0;
    fax_error_ = fin.fax_error;
    if (fin.pages >= 0) pages_ = fin.pages;
    if (fin.code_vitesse >= 0) code_vitesse_ = fin.code_vitesse;
    if (action_fini == kActionEmettre) dernier_appel_ = std::move(fin.appel);
}

int FaxPlus::FaxError() const {
    VerifierVivant();
    return fax_error_;
}

void FaxPlus::SetFaxError(int code) {
    VerifierVivant();
    fax_error_ = code;
}

void FaxPlus::SetFaxSpeed(int speed) {
    VerifierVivant();
    p_.fax_speed = speed;
}

void FaxPlus::SetToneDial(bool on) {
    VerifierVivant();
    p_.tone_dial = on;
}

std::string FaxPlus::PhoneNumber() const {
    VerifierVivant();
    return p_.phone_number;
}

void FaxPlus::SetPhoneNumber(const std::string& number) {
    VerifierVivant();
    p_.phone_number = number;
}

void FaxPlus::SetPageHeaders(bool on) {
    VerifierVivant();
    p_.page_headers = on;
}

std::string FaxPlus::PicFileName() const {
    VerifierVivant();
    return p_.pic_file_name;
}

void FaxPlus::SetPicFileName(const std::string& path) {
    VerifierVivant();
    p_.pic_file_name = path;
}

void FaxPlus::SetFaxFileName(const std::string& path) {
    VerifierVivant();
    p_.fax_file_name = path;
}

void FaxPlus::PoserModeAppel(const ModeAppel& mode) {
    VerifierVivant();
    p_.mode = mode;
}

Valeur FaxPlus::GetProperty(int dispid) const {
    VerifierVivant();
    switch (dispid) {
        case kDispidPortOpen:
            return Valeur(PortOpen());
        case kDispidCommPort:
            return Valeur(static_cast<int32_t>(p_.comm_port));
        case kDispidAction:
            return Valeur(static_cast<int32_t>(action_));
        case kDispidFaxError:
            return Valeur(static_cast<int32_t>(fax_error_));
        case kDispidFaxSpeed:
            return Valeur(static_cast<int32_t>(p_.fax_speed));
        case kDispidToneDial:
            return Valeur(p_.tone_dial);
        case kDispidPhoneNumber:
            return Valeur(p_.phone_number);
        case kDispidPageHeaders:
            return Valeur(p_.page_headers);
        case kDispidPicFileName:
            return Valeur(p_.pic_file_name);
        case kDispidFaxFileName:
            return Valeur(p_.fax_file_name);
        case kDispidPages:
            return Valeur(static_cast<int32_t>(pages_));
        case kDispidPropriete41:
            return Valeur(propriete41_);
        case kDispidCodeVitesse:
            return Valeur(static_cast<int32_t>(code_vitesse_));
        default:
            throw ErreurVesko(kErreurMethodeNonGeree,
                              "Propriété ou méthode non gérée par cet objet");
    }
}

void FaxPlus::SetProperty(int dispid, const Valeur& value) {
    VerifierVivant();
    switch (dispid) {
        case kDispidPortOpen:
            return SetPortOpen(value.EnBooleen());
        case kDispidCommPort:
            return SetCommPort(value.EnLong());
        case kDispidAction:
            return SetAction(value.EnLong());
        case kDispidFaxError:
            return SetFaxError(value.EnLong());
        case kDispidFaxSpeed:
            return SetFaxSpeed(value.EnLong());
        case kDispidToneDial:
            return SetToneDial(value.EnBooleen());
        case kDispidPhoneNumber:
            return SetPhoneNumber(value.EnTexte());
        case kDispidPageHeaders:
            return SetPageHeaders(value.EnBooleen());
        case kDispidPicFileName:
            return SetPicFileName(value.EnTexte());
        case kDispidFaxFileName:
            return SetFaxFileName(value.EnTexte());
        case kDispidPropriete41:
            propriete41_ = value.EnBooleen();
            return;
        case kDispidPages:
        case kDispidCodeVitesse:
            throw ErreurVesko(kErreurLectureSeule, "Propriété en lecture seule");
        default:
            throw ErreurVesko(kErreurMethodeNonGeree,
                              "Propriété ou méthode non gérée par cet objet");
    }
}

void FaxPlus::Detruire() {
    if (detruit_) return;
    if (peripherique_) {
        if (action_ != 0) peripherique_->Annuler();
        std::unique_ptr<Peripherique> b = std::move(peripherique_);
        b->Fermer();
    }
    action_ = 0;
    ++numero_action_;
    detruit_ = true;
}

}  // namespace vesko
