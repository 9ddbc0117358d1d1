// poppler's renderer in grey (a byte of grey and a byte of coverage a pixel,
// antialiasing off), which draws the pictures of a page itself wherever that
// gives the very bytes poppler's own drawing would: a picture upright (scaled
// and perhaps flipped, neither turned nor skewed), opaque, laid on the page
// itself (not in a pattern, a group, a glyph or under a soft mask), in a
// rectangular clip, scaled up or down on both sides at once. Every other
// picture is poppler's.
//
// Why: poppler scales a picture into a bitmap of its own, then lays every
// pixel of that on the page through its general compositing, one call and
// one read per pixel. On a page holding a photograph that, with the
// scaling's floating-point arithmetic, took more time than the decoding of
// the picture and all the rest of the page together. Here the rows are
// scaled straight onto the page, with the same arithmetic in the same order
// (so the same rounding), and only the part of the picture the clip shows.
//
// It also puts each glyph of filled text on the pixel nearest to where it
// belongs, where poppler's drawing without antialiasing takes the pixel
// below (see drawChar), and lays the glyphs of filled text on the page
// itself where poppler would lay each of their pixels through its general
// compositing: a solid colour, opaque, on the page itself, the glyph wholly
// inside the clip and the page. poppler calls a function for every pixel of
// every glyph, which was half of the time of a page of text; here a glyph's
// row goes eight pixels at a time, the very bytes poppler's drawing writes.
// Every other glyph is poppler's.
#pragma once

#include <SplashOutputDev.h>

namespace vesko {

class RenduPdf : public SplashOutputDev {
  public:
    // With `images_par_poppler`, every picture is left to poppler, with
    // `texte_par_poppler` every glyph (to set the two drawings side by
    // side). A picture is scaled by up to `fils` threads.
    RenduPdf(bool images_par_poppler, bool texte_par_poppler, int fils);

    void startPage(int pageNum, GfxState* state, XRef* xref) override;
    // Each tells poppler's renderer that the font must be looked up again
    // before the next glyph: the glyphs drawn here wait for it (see
    // police_prete_).
    void updateFont(GfxState* state) override;
    void updateAll(GfxState* state) override;
    void restoreState(GfxState* state) override;
    void drawChar(GfxState* state, double x, double y, double dx, double dy, double originX,
                  double originY, CharCode code, int nBytes, const Unicode* u, int uLen) override;
    void drawImage(GfxState* state, Object* ref, Stream* str, int width, int height,
                   GfxImageColorMap* colorMap, bool interpolate, const int* maskColors,
                   bool inlineImg) override;

    // Pictures drawn here since the renderer was made.
    int ImagesDessinees() const { return dessinees_; }
    // Glyphs drawn here since the renderer was made.
    long GlyphesDessines() const { return glyphes_; }

  private:
    bool DessinerImage(GfxState* state, Stream* str, int largeur, int hauteur,
                       GfxImageColorMap* couleurs, bool interpoler);
    // Lays the glyph `code` of the current font at (x, y) of the user space
    // (its origin already taken off) as poppler's fillChar would; false,
    // with nothing drawn, where poppler must draw it.
    bool DessinerGlyphe(GfxState* state, double x, double y, CharCode code);

    const bool images_par_poppler_;
    const bool texte_par_poppler_;
    const int fils_;
    // The renderer's current font is the one the graphics state names: it
    // has drawn a glyph of its own since the font last changed (it looks the
    // font up again only then, and that is not visible from here).
    bool police_prete_ = false;
    long glyphes_ = 0;
    // The page's own bitmap: poppler draws groups, patterns and glyphs of
    // Type 3 fonts into bitmaps of their own, which pictures here never touch.
    SplashBitmap* page_ = nullptr;
    int dessinees_ = 0;
};

}  // namespace vesko
