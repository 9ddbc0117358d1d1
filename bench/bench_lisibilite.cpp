// How legible PDF pages arrive, ours against ghostscript's fax driver
// (`gs -sDEVICE=tiffg3 -r204x196`), in one run. Not a speed figure: each
// case runs once and reports how far each rendering is from a reference, in
// pixels that differ per thousand black pixels of the reference (lower is
// better), and the lone black dots per page (specks no stroke explains).
//
//   - the eight ITU charts made into PDF by img2pdf at their own size: the
//     reference is the chart itself;
//   - text pages made by ps2pdf (Times and Helvetica, 6, 8 and 11 points):
//     the reference is the ideal black-and-white page, poppler's rendering at
//     four times the fax resolution with antialiasing, averaged over each fax
//     pixel and cut at half. Besides ours (antialiasing off, then the
//     diffusion, which leaves pure black and white as they are) it measures
//     the other choices: antialiased text through the same diffusion, and
//     antialiased text cut at half grey.
//
// Each rendering is first aligned on the reference (the black pixels' box,
// then the best of the shifts by one pixel around it): the fax line centres
// the page, ghostscript puts it on the left.
//
// And what a person trusts: one letter sent through every path a document
// takes (plain text, PostScript, PDF made from that PostScript, a phone
// photo of the letter's page, upright and stored turned with an EXIF
// orientation), the page the far end receives read back by tesseract: the
// share of the letter's words read, and the share of the page that is
// black (a letter is a few per cent; a grey dither is a fifth or more).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "commun/photo_de_page.h"
#include "commun/repertoire_temporaire.h"
#include "device/image/conversion.h"
#include "device/image/mise_en_page.h"
#include "device/image/pbm.h"
#include "device/image/pcx_writer.h"
#include "device/image/tiff_fax.h"

namespace {

using namespace vesko;

bool Executer(const std::string& c) { return std::system((c + " > /dev/null 2>&1").c_str()) == 0; }

struct Pgm {
    int largeur = 0, hauteur = 0;
    std::vector<uint8_t> gris;
};

bool LirePgm(const std::string& chemin, Pgm& p) {
    std::ifstream f(chemin, std::ios::binary);
    std::string magique;
    int max = 0;
    f >> magique >> p.largeur >> p.hauteur >> max;
    f.get();
    if (!f || magique != "P5" || max != 255 || p.largeur <= 0 || p.hauteur <= 0) return false;
    p.gris.resize(static_cast<size_t>(p.largeur) * p.hauteur);
    f.read(reinterpret_cast<char*>(p.gris.data()), static_cast<std::streamsize>(p.gris.size()));
    return static_cast<bool>(f);
}

// Grey rows through our diffusion, at the fax's size.
ImageBinaire Diffuser(const Pgm& p) {
    GeometrieFax g;
    g.hauteur = p.hauteur;
    TrameurFax trameur(kLargeurFax, p.hauteur, g);
    std::vector<uint8_t> ligne(kLargeurFax, 255);
    const int marge = (kLargeurFax - p.largeur) / 2;
    for (int y = 0; y < p.hauteur; ++y) {
        std::copy_n(p.gris.begin() + static_cast<ptrdiff_t>(y) * p.largeur, p.largeur,
                    ligne.begin() + marge);
        trameur.AjouterLigne(ligne.data());
    }
    ImageBinaire page;
    trameur.Terminer(page);
    return page;
}

// Grey cut at half, no diffusion.
ImageBinaire Seuiller(const Pgm& p) {
    ImageBinaire page;
    page.Allouer(p.largeur, p.hauteur);
    for (int y = 0; y < p.hauteur; ++y)
        for (int x = 0; x < p.largeur; ++x)
            page.MettreNoir(x, y, p.gris[static_cast<size_t>(y) * p.largeur + x] < 128);
    return page;
}

// The ideal page: `facteur` x `facteur` blocks of a finer rendering,
// averaged and cut at half.
ImageBinaire Reduire(const Pgm& p, int facteur) {
    ImageBinaire page;
    page.Allouer(p.largeur / facteur, p.hauteur / facteur);
    for (int y = 0; y < page.hauteur; ++y)
        for (int x = 0; x < page.largeur; ++x) {
            int somme = 0;
            for (int j = 0; j < facteur; ++j)
                for (int i = 0; i < facteur; ++i)
                    somme +=
                        p.gris[static_cast<size_t>(y * facteur + j) * p.largeur + x * facteur + i];
            page.MettreNoir(x, y, somme < 128 * facteur * facteur);
        }
    return page;
}

struct Boite {
    int x0 = 1 << 30, y0 = 1 << 30;
};

Boite BoiteDuNoir(const ImageBinaire& im) {
    Boite b;
    for (int y = 0; y < im.hauteur; ++y)
        for (int x = 0; x < im.largeur; ++x)
            if (im.Noir(x, y)) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
            }
    return b;
}

long long Differences(const ImageBinaire& ref, const ImageBinaire& im, int dx, int dy) {
    long long n = 0;
    for (int y = 0; y < ref.hauteur; ++y)
        for (int x = 0; x < ref.largeur; ++x) {
            const int xi = x - dx, yi = y - dy;
            const bool noir =
                xi >= 0 && yi >= 0 && xi < im.largeur && yi < im.hauteur && im.Noir(xi, yi);
            n += noir != ref.Noir(x, y);
        }
    // Black of `im` outside the reference's frame counts too.
    for (int y = 0; y < im.hauteur; ++y)
        for (int x = 0; x < im.largeur; ++x) {
            const int xr = x + dx, yr = y + dy;
            if ((xr < 0 || yr < 0 || xr >= ref.largeur || yr >= ref.hauteur) && im.Noir(x, y)) ++n;
        }
    return n;
}

// Differing pixels per thousand black pixels of the reference, at the best
// alignment.
double EcartPourMille(const ImageBinaire& ref, const ImageBinaire& im) {
    const Boite br = BoiteDuNoir(ref), bi = BoiteDuNoir(im);
    long long noirs = 0;
    for (int y = 0; y < ref.hauteur; ++y)
        for (int x = 0; x < ref.largeur; ++x) noirs += ref.Noir(x, y);
    long long meilleur = -1;
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            const long long d = Differences(ref, im, br.x0 - bi.x0 + i, br.y0 - bi.y0 + j);
            if (meilleur < 0 || d < meilleur) meilleur = d;
        }
    return noirs == 0 ? 0.0 : 1000.0 * static_cast<double>(meilleur) / static_cast<double>(noirs);
}

long long Noirs(const ImageBinaire& im) {
    long long n = 0;
    for (int y = 0; y < im.hauteur; ++y)
        for (int x = 0; x < im.largeur; ++x) n += im.Noir(x, y);
    return n;
}

// Black pixels none of whose eight neighbours is black.
long long PointsIsoles(const ImageBinaire& im) {
    long long n = 0;
    for (int y = 1; y + 1 < im.hauteur; ++y)
        for (int x = 1; x + 1 < im.largeur; ++x) {
            if (!im.Noir(x, y)) continue;
            bool seul = true;
            for (int j = -1; j <= 1 && seul; ++j)
                for (int i = -1; i <= 1; ++i)
                    if ((i != 0 || j != 0) && im.Noir(x + i, y + j)) {
                        seul = false;
                        break;
                    }
            n += seul;
        }
    return n;
}

ImageBinaire PremierePage(const std::string& tiff) {
    std::vector<ImageBinaire> pages;
    if (LireTiffFax(tiff, pages) != 0 || pages.empty()) return {};
    return pages[0];
}

ImageBinaire Nous(const std::string& pdf, const std::string& tiff) {
    if (ConvertirImageEnFax(pdf, tiff) != 0) return {};
    return PremierePage(tiff);
}

ImageBinaire Ghostscript(const std::string& pdf, const std::string& tiff) {
    if (!Executer("gs -q -dNOPAUSE -dBATCH -sDEVICE=tiffg3 -r204x196 -sOutputFile=" + tiff + " " +
                  pdf))
        return {};
    return PremierePage(tiff);
}

void BM_Lisibilite_ChartsEnPdf(benchmark::State& state) {
    test::RepertoireTemporaire dir;
    double nous = 0, gs = 0;
    long long isoles_nous = 0, isoles_gs = 0;
    for (auto _ : state) {
        for (int n = 1; n <= 8; ++n) {
            const std::string chart =
                std::string(VESKO_TEST_CHARTS) + "/itu" + std::to_string(n) + ".pbm";
            const std::string pdf = dir.Sous("chart.pdf");
            if (!Executer("convert " + chart + " " + dir.Sous("chart.png")) ||
                !Executer("img2pdf --pagesize 609.8824x872.8163 --fit exact -o " + pdf + " " +
                          dir.Sous("chart.png"))) {
                state.SkipWithError("ImageMagick or img2pdf missing");
                return;
            }
            ImageBinaire ref;
            if (!LirePbm(chart, ref)) {
                state.SkipWithError("chart missing");
                return;
            }
            const ImageBinaire a = Nous(pdf, dir.Sous("nous.tif"));
            const ImageBinaire b = Ghostscript(pdf, dir.Sous("gs.tif"));
            if (a.hauteur == 0 || b.hauteur == 0) {
                state.SkipWithError("a conversion failed");
                return;
            }
            nous += EcartPourMille(ref, a) / 8;
            gs += EcartPourMille(ref, b) / 8;
            isoles_nous += PointsIsoles(a) - PointsIsoles(ref);
            isoles_gs += PointsIsoles(b) - PointsIsoles(ref);
        }
    }
    state.counters["ecart_nous_pour_mille"] = nous;
    state.counters["ecart_gs_pour_mille"] = gs;
    state.counters["points_isoles_en_plus_nous"] = static_cast<double>(isoles_nous) / 8;
    state.counters["points_isoles_en_plus_gs"] = static_cast<double>(isoles_gs) / 8;
}
BENCHMARK(BM_Lisibilite_ChartsEnPdf)->Iterations(1)->Unit(benchmark::kSecond);

void Texte(benchmark::State& state, const char* police, int corps) {
    test::RepertoireTemporaire dir;
    const std::string pdf = dir.Sous("texte.pdf");
    {
        std::ofstream ps(dir.Sous("texte.ps"));
        const int pas = corps + corps / 3 + 1;
        ps << "%!PS\n<< /PageSize [595 842] >> setpagedevice\n/" << police << " findfont " << corps
           << " scalefont setfont\n1 1 " << 700 / pas << " { /n exch def 40 800 n " << pas
           << " mul sub moveto\n(Facture 2026-0417 : veuillez trouver ci-joint le bon de "
              "livraison, EUR 1 234,56 - WXYZ gjpq) show } for\nshowpage\n";
    }
    if (!Executer("ps2pdf " + dir.Sous("texte.ps") + " " + pdf)) {
        state.SkipWithError("ghostscript missing");
        return;
    }
    Pgm fin, aa;
    if (!Executer("pdftoppm -gray -r 816 -rx 816 -ry 784 " + pdf + " " + dir.Sous("fin")) ||
        !Executer("pdftoppm -gray -rx 204 -ry 196 " + pdf + " " + dir.Sous("aa")) ||
        !LirePgm(dir.Sous("fin-1.pgm"), fin) || !LirePgm(dir.Sous("aa-1.pgm"), aa)) {
        state.SkipWithError("poppler-utils missing");
        return;
    }
    ImageBinaire ref = Reduire(fin, 4);
    double e_nous = 0, e_gs = 0, e_aa_diffuse = 0, e_aa_seuil = 0;
    long long i_nous = 0, i_gs = 0, i_aa_diffuse = 0, i_aa_seuil = 0;
    // Black pixels against the reference's: above 1, bolder than the ideal.
    double encre_nous = 0, encre_gs = 0, encre_aa_seuil = 0;
    for (auto _ : state) {
        const ImageBinaire nous = Nous(pdf, dir.Sous("nous.tif"));
        const ImageBinaire gs = Ghostscript(pdf, dir.Sous("gs.tif"));
        if (nous.hauteur == 0 || gs.hauteur == 0) {
            state.SkipWithError("a conversion failed");
            return;
        }
        const ImageBinaire aa_diffuse = Diffuser(aa), aa_seuil = Seuiller(aa);
        e_nous = EcartPourMille(ref, nous);
        e_gs = EcartPourMille(ref, gs);
        e_aa_diffuse = EcartPourMille(ref, aa_diffuse);
        e_aa_seuil = EcartPourMille(ref, aa_seuil);
        const auto encre = [&ref](const ImageBinaire& im) {
            return static_cast<double>(Noirs(im)) / static_cast<double>(std::max(1LL, Noirs(ref)));
        };
        encre_nous = encre(nous);
        encre_gs = encre(gs);
        encre_aa_seuil = encre(aa_seuil);
        i_nous = PointsIsoles(nous);
        i_gs = PointsIsoles(gs);
        i_aa_diffuse = PointsIsoles(aa_diffuse);
        i_aa_seuil = PointsIsoles(aa_seuil);
    }
    state.counters["encre_nous"] = encre_nous;
    state.counters["encre_gs"] = encre_gs;
    state.counters["encre_aa_seuil"] = encre_aa_seuil;
    state.counters["ecart_nous"] = e_nous;
    state.counters["ecart_gs"] = e_gs;
    state.counters["ecart_aa_diffuse"] = e_aa_diffuse;
    state.counters["ecart_aa_seuil"] = e_aa_seuil;
    state.counters["isoles_nous"] = static_cast<double>(i_nous);
    state.counters["isoles_gs"] = static_cast<double>(i_gs);
    state.counters["isoles_aa_diffuse"] = static_cast<double>(i_aa_diffuse);
    state.counters["isoles_aa_seuil"] = static_cast<double>(i_aa_seuil);
}

void BM_Lisibilite_Times6(benchmark::State& s) { Texte(s, "Times-Roman", 6); }
void BM_Lisibilite_Times8(benchmark::State& s) { Texte(s, "Times-Roman", 8); }
void BM_Lisibilite_Times11(benchmark::State& s) { Texte(s, "Times-Roman", 11); }
void BM_Lisibilite_Helvetica6(benchmark::State& s) { Texte(s, "Helvetica", 6); }
void BM_Lisibilite_Helvetica8(benchmark::State& s) { Texte(s, "Helvetica", 8); }
void BM_Lisibilite_Helvetica11(benchmark::State& s) { Texte(s, "Helvetica", 11); }
BENCHMARK(BM_Lisibilite_Times6)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Lisibilite_Times8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Lisibilite_Times11)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Lisibilite_Helvetica6)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Lisibilite_Helvetica8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Lisibilite_Helvetica11)->Iterations(1)->Unit(benchmark::kSecond);

// The letter as PostScript: Helvetica 11 points re-encoded in Latin-1 (the
// standard encoding has no accented letters), a line every 14 points.
std::string LettreEnPostScript() {
    std::string ps =
        "%!PS\n<< /PageSize [595 842] >> setpagedevice\n"
        "/Helvetica findfont dup length dict begin { 1 index /FID ne { def } { pop pop } "
        "ifelse } forall /Encoding ISOLatin1Encoding def currentdict end /Helvetica-L1 exch "
        "definefont 11 scalefont setfont\n";
    int y = 780;
    std::string ligne;
    const auto emettre = [&] {
        ps += "50 " + std::to_string(y) + " moveto (" + ligne + ") show\n";
        y -= 14;
        ligne.clear();
    };
    const std::string texte = test::kLettreDeTest;
    for (size_t i = 0; i < texte.size(); ++i) {
        const auto c = static_cast<unsigned char>(texte[i]);
        if (c == '\n') {
            emettre();
        } else if (c == 0xC3 && i + 1 < texte.size()) {
            // The letter's accented letters are all U+00C0 to U+00FF.
            char octal[8];
            std::snprintf(octal, sizeof octal, "\\%03o",
                          0xC0 + (static_cast<unsigned char>(texte[++i]) & 0x3F));
            ligne += octal;
        } else {
            if (c == '(' || c == ')' || c == '\\') ligne += '\\';
            ligne += static_cast<char>(c);
        }
    }
    return ps + "showpage\n";
}

enum class Chemin { kTexte, kPostScript, kPdf, kPhotoDroite, kPhotoTournee, kOdt, kDocx };

void Ocr(benchmark::State& state, Chemin chemin) {
    if (!test::TesseractPresent()) {
        state.SkipWithError("tesseract missing (tesseract-ocr, tesseract-ocr-fra)");
        return;
    }
    test::RepertoireTemporaire dir;
    const std::string texte = test::kLettreDeTest;
    std::string source;
    if (chemin == Chemin::kTexte || chemin == Chemin::kPhotoDroite ||
        chemin == Chemin::kPhotoTournee || chemin == Chemin::kOdt || chemin == Chemin::kDocx) {
        source = dir.Sous("lettre.txt");
        std::ofstream(source) << texte;
    }
    if (chemin == Chemin::kPostScript || chemin == Chemin::kPdf) {
        source = dir.Sous("lettre.ps");
        std::ofstream(source) << LettreEnPostScript();
    }
    if (chemin == Chemin::kPdf) {
        if (!Executer("ps2pdf " + source + " " + dir.Sous("lettre.pdf"))) {
            state.SkipWithError("ghostscript missing");
            return;
        }
        source = dir.Sous("lettre.pdf");
    }
    if (chemin == Chemin::kOdt || chemin == Chemin::kDocx) {
        // The letter as a word processor saves it: LibreOffice (a private
        // profile) opens the text and writes it in the office's format.
        const char* format = chemin == Chemin::kOdt ? "odt" : "docx";
        if (!Executer("soffice -env:UserInstallation=file://" + dir.Sous("profil") +
                      " --headless --convert-to " + format + " --outdir " + dir.Chemin() + " " +
                      source)) {
            state.SkipWithError("LibreOffice missing (libreoffice-writer-nogui)");
            return;
        }
        source = dir.Sous(std::string("lettre.") + format);
    }
    if (chemin == Chemin::kPhotoDroite || chemin == Chemin::kPhotoTournee) {
        // The photo is of the letter's page as the text path sets it.
        const ImageBinaire page = Nous(source, dir.Sous("page.tif"));
        test::PhotoGrise photo = test::PhotoDePage(page, test::Prise{});
        const bool tournee = chemin == Chemin::kPhotoTournee;
        if (tournee) photo = test::CoucheeAGauche(photo);
        source = dir.Sous("photo.jpg");
        if (page.hauteur == 0 || !test::EcrirePhotoJpeg(source, photo, tournee ? 6 : 1)) {
            state.SkipWithError("the photo could not be made");
            return;
        }
    }
    double lus = 0, noir = 0;
    for (auto _ : state) {
        const ImageBinaire recue = Nous(source, dir.Sous("fax.tif"));
        if (recue.hauteur == 0) {
            state.SkipWithError("the conversion failed");
            return;
        }
        lus = test::PartDesMotsLus(recue, texte, dir.Sous("ocr"));
        noir = test::PartNoire(recue);
    }
    state.counters["mots_lus_pour_cent"] = 100 * lus;
    state.counters["noir_pour_cent"] = 100 * noir;
}

void BM_Ocr_Texte(benchmark::State& s) { Ocr(s, Chemin::kTexte); }
void BM_Ocr_PostScript(benchmark::State& s) { Ocr(s, Chemin::kPostScript); }
void BM_Ocr_Pdf(benchmark::State& s) { Ocr(s, Chemin::kPdf); }
void BM_Ocr_PhotoDroite(benchmark::State& s) { Ocr(s, Chemin::kPhotoDroite); }
void BM_Ocr_PhotoTournee(benchmark::State& s) { Ocr(s, Chemin::kPhotoTournee); }
void BM_Ocr_Odt(benchmark::State& s) { Ocr(s, Chemin::kOdt); }
void BM_Ocr_Docx(benchmark::State& s) { Ocr(s, Chemin::kDocx); }
BENCHMARK(BM_Ocr_Texte)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_PostScript)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_Pdf)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_PhotoDroite)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_PhotoTournee)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_Odt)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_Ocr_Docx)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
