// A fresh FAX.MDB with the full schema in a directory of its own, and a second
// connection to it that plays the other user (the client application or
// another workstation).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "database/engine.h"
#include "database/records.h"
#include "database/sqlite_base.h"
#include "etat/etat.h"
#include "util/erreur.h"

namespace vesko::test {

inline std::string RepertoireTemporaire() {
    std::string modele = (std::filesystem::temp_directory_path() / "vesko-db-XXXXXX").string();
    if (!::mkdtemp(modele.data())) throw std::runtime_error("mkdtemp");
    return modele;
}

// The engine's error number of what `f` raises, 0 when it raises nothing.
template <typename F>
int NumeroErreur(F&& f) {
    try {
        f();
    } catch (const ErreurVesko& e) {
        return e.Numero();
    }
    return 0;
}

class BaseTemp : public ::testing::Test {
  protected:
    void SetUp() override {
        dao::DefinirDelaiVerrou(200);
        repertoire_ = RepertoireTemporaire();
        chemin_ = repertoire_ + "/FAX.MDB";
        base_ = dao::DBEngine::Instance().Workspaces(0).CreateDatabase(
            chemin_, ";LANGID=0x0409;CP=1252;COUNTRY=0");
        BaseFax = base_;
        CreeTables(*BaseFax);
        BaseFax.reset();
    }

    void TearDown() override {
        if (autre_) autre_->Close();
        if (base_) base_->Close();
        std::filesystem::remove_all(repertoire_);
        dao::DefinirDelaiVerrou(-1);
    }

    dao::Database& autre() {
        if (!autre_) autre_ = dao::DBEngine::Instance().Workspaces(0).OpenDatabase(chemin_);
        return *autre_;
    }

    // Adds a job; `date` is a "dd/mm/yyyy hh:nn:ss" text or empty for none.
    static int32_t AjouterJob(dao::Database& db, const std::string& date,
                              const std::string& numero = "0102030405") {
        auto rs = db.OpenRecordset("ListeFax");
        rs->AddNew();
        if (!date.empty()) rs->SetField("DateHeureEnv", Valeur(date));
        rs->SetField("NumFax", Valeur(numero));
        rs->SetField("EnCours", Valeur("N"));
        rs->Update();
        rs->SetBookmark(rs->LastModified());
        const int32_t id = rs->GetField("IdFax").EnLong();
        rs->Close();
        return id;
    }

    std::string repertoire_;
    std::string chemin_;
    std::shared_ptr<dao::Database> base_;
    std::shared_ptr<dao::Database> autre_;
};

}  // namespace vesko::test
