#include "queue/appel_en_cours.h"

#include "database/records.h"
#include "device/numero_fax.h"
#include "queue/table_cachee.h"

namespace vesko {
namespace {

// The longest number kept (NumFax holds 50 characters at most), and the
// key's field: the workstation's name before it.
constexpr int kTailleNumero = 60;
constexpr int kTailleCle = 128;

dao::TableDef DefinitionAppels() {
    dao::TableDef def = DefinitionTableCachee(
        kTableAppels, {{"IdFax", dao::dbLong, 4}, {"Numero", dao::dbText, kTailleCle}});
    dao::Index numero = def.CreateIndex("Numero");
    numero.Unique = true;
    numero.Fields.Append(numero.CreateField("Numero"));
    def.Indexes.Append(numero);
    return def;
}

}  // namespace

std::string CleNumero(const std::string& num_fax) {
    std::string cle;
    for (char c : SansZeroNational(num_fax)) {
        const SigneNumero s = ClasserSigne(c);
        if (s == SigneNumero::Chiffre || s == SigneNumero::Signe) cle += c;
    }
    if (cle.size() > static_cast<size_t>(kTailleNumero)) cle.resize(kTailleNumero);
    return cle.find_first_of("0123456789") == std::string::npos ? std::string() : cle;
}

void CreerTableAppelsSiAbsente(dao::Database& base) {
    CreerTableCacheeSiAbsente(base, kTableAppels, DefinitionAppels);
}

std::optional<int32_t> TitulaireNumero(dao::Recordset& par_numero, const std::string& cle) {
    if (cle.empty()) return std::nullopt;
    par_numero.Seek("=", Valeur(cle));
    if (par_numero.NoMatch()) return std::nullopt;
    return ValeurChamp(par_numero, "IdFax").EnLong();
}

bool PrendreNumero(dao::Recordset& par_numero, dao::Recordset& par_job, const std::string& cle,
                   int32_t id_fax, const std::function<bool(int32_t)>& tenu) {
    if (cle.empty()) return true;  // never dialled: it holds no fax machine
    if (const std::optional<int32_t> titulaire = TitulaireNumero(par_numero, cle)) {
        if (*titulaire == id_fax) return true;
        if (tenu(*titulaire)) return false;
        par_numero.Delete();  // the third invariant: a row nobody holds any more
    }
    RendreNumero(par_job, id_fax);  // a row of an earlier claim of the job, for another number
    par_job.AddNew();
    par_job.SetField("IdFax", Valeur(id_fax));
    par_job.SetField("Numero", Valeur(cle));
    par_job.Update();
    return true;
}

void RendreNumero(dao::Recordset& par_job, int32_t id_fax) {
    par_job.Seek("=", Valeur(id_fax));
    if (!par_job.NoMatch()) par_job.Delete();
}

}  // namespace vesko
