#pragma once

#include <QRgb>

namespace quorvan {

// Hue, chroma and tone (CAM16 hue and chroma, CIE L* as tone) of an sRGB colour.
struct Hct {
    double hue = 0.0;
    double chroma = 0.0;
    double tone = 0.0;

    static Hct fromArgb(QRgb argb);
};

// The colour of the given hue and chroma at the given tone, with the chroma reduced as far
// as needed to stay inside sRGB.
QRgb hctToArgb(double hue, double chroma, double tone);

// One hue and chroma; tones from 0 (black) to 100 (white).
class TonalPalette {
  public:
    TonalPalette(double hue, double chroma) : m_hue(hue), m_chroma(chroma) {}
    QRgb tone(double t) const { return hctToArgb(m_hue, m_chroma, t); }
    double hue() const { return m_hue; }
    double chroma() const { return m_chroma; }

  private:
    double m_hue;
    double m_chroma;
};

} // namespace quorvan
