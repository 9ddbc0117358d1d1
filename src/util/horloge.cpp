/*
 * Supplies the current time through a replaceable clock, with the system's own as the starting one
 * and the fallback.
 */
#include "util/horloge.h"

#include <chrono>
#include <ctime>

namespace vesko {
namespace {

class HorlogeSysteme : public Horloge {
  public:
    DateHeure Maintenant() override {
        std::time_t t = std::time(nullptr);
        std::tm tm{};
        localtime_r(&t, &tm);
        // The tm structure counts years from 1900 and months from 0, hence the two additions.
        return DateHeure::DepuisElements(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec);
    }
    double Monotone() override {
        using namespace std::chrono;
        return duration<double>(steady_clock::now().time_since_epoch()).count();
    }
};

HorlogeSysteme systeme;
Horloge* courante = &systeme;

}  // namespace

Horloge& HorlogeCourante() { return *courante; }
// Only the pointer is kept: the caller owns the clock and must keep it alive until another is
// installed.
void InstallerHorloge(Horloge* h) { courante = h ? h : &systeme; }

}  // namespace vesko
