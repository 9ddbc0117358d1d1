// The Fax control of the host form: the properties, actions and dispatch
// identifiers that the transmission sequence and the queue use. Writing Action
// starts it on the device of the open port; Action reads non-zero until the
// device reports the end, which arrives through the event loop, so a waiting
// caller blocks in the loop instead of spinning.
//
// Once the form destroys the control (Detruire), every property access raises
// ErreurVesko 398, so a wait that was under way ends at its next reading.
//
// Hold the control in a shared_ptr: the end of an action finds it through a
// weak reference, so an end arriving after the control is gone, or after its
// action was abandoned (port closed, another action written), is dropped.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "device/codes_fax.h"
#include "device/peripherique.h"
#include "util/valeur.h"

namespace vesko {

// Dispatch identifiers reached by number.
inline constexpr int kDispidPages = 34;        // 0x22, read: pages of the last transmission
inline constexpr int kDispidPropriete41 = 41;  // 0x29, written false after the database opens
inline constexpr int kDispidCodeVitesse = 47;  // 0x2F, read: speed code 0..5 of the last one
// The named properties, by number too.
inline constexpr int kDispidPortOpen = 1;
inline constexpr int kDispidCommPort = 2;
inline constexpr int kDispidAction = 3;
inline constexpr int kDispidFaxError = 4;
inline constexpr int kDispidFaxSpeed = 5;
inline constexpr int kDispidToneDial = 6;
inline constexpr int kDispidPhoneNumber = 7;
inline constexpr int kDispidPageHeaders = 8;
inline constexpr int kDispidPicFileName = 9;
inline constexpr int kDispidFaxFileName = 10;

class FaxPlus : public std::enable_shared_from_this<FaxPlus> {
  public:
    FaxPlus();
    ~FaxPlus();
    FaxPlus(const FaxPlus&) = delete;
    FaxPlus& operator=(const FaxPlus&) = delete;

    bool PortOpen() const;
    void SetPortOpen(bool open);  // true: opens CommPort's device; false: closes it
    int CommPort() const;
    void SetCommPort(int port);
    int Action() const;  // non-zero while an action runs
    // Starts the action whose CodeAction is `code`, ending first whatever runs. With
    // the port closed it fails at once: Action stays 0, FaxError 32017 (32024
    // for an unknown code).
    void SetAction(int code);
    int FaxError() const;
    void SetFaxError(int code);
    void SetFaxSpeed(int speed);
    void SetToneDial(bool on);
    std::string PhoneNumber() const;
    void SetPhoneNumber(const std::string& number);
    void SetPageHeaders(bool on);
    std::string PicFileName() const;
    void SetPicFileName(const std::string& path);
    void SetFaxFileName(const std::string& path);
    // How the next dials are to go (the step-down of peripherique.h): kept
    // until set again; the default asks nothing beyond the port's settings.
    void PoserModeAppel(const ModeAppel& mode);

    // Access by dispatch identifier (34, 41, 47 and those of the named
    // properties); 438 for an unknown one.
    Valeur GetProperty(int dispid) const;
    void SetProperty(int dispid, const Valeur& value);

    // The form is going away: cancels what runs, closes the port, and makes
    // every later access fail.
    void Detruire();
    bool Detruit() const { return detruit_; }

    // How many dials (kActionEmettre) this control has handed to its device, so
    // that the caller can check that none happened behind its back.
    int EmissionsDemarrees() const { return emissions_; }

    // What the device said of the last dial's call (the far end's identity,
    // pages, speed, ECM, coding, T.30 completion): empty from the start of
    // a dial until its end, and when no fax session took place. Readable
    // after Detruire too, for the record of an attempt the form cut short.
    const CompteRenduAppel& DernierAppel() const { return dernier_appel_; }

  private:
    void VerifierVivant() const;
    void FinDAction(int numero_action, FinAction fin);

    bool detruit_ = false;
    std::unique_ptr<Peripherique> peripherique_;
    ParametresFax p_;
    int action_ = 0;
    int numero_action_ = 0;  // tells a late end of an abandoned action apart
    int fax_error_ = 0;
    int pages_ = 0;
    int code_vitesse_ = 0;
    bool propriete41_ = true;
    int emissions_ = 0;
    CompteRenduAppel dernier_appel_;
};

// How the queue reaches the control at each attempt: the form that owns it
// hands this over, so that a control recreated meanwhile is the one used.
using FournisseurFax = std::function<std::shared_ptr<FaxPlus>()>;

}  // namespace vesko
