/*
 * Converts between sRGB colours and hue, chroma and tone. Hct::fromArgb takes hue and chroma from
 * Cam16 and tone from L*. hctToArgb goes back with two nested bisections: the outer one lowers
 * chroma until sRGB can show it, and for each candidate findCamByJ searches for the lightness that
 * yields the wanted tone. Linear channels and XYZ use a 0 to 100 scale throughout, and both
 * directions must use the same viewing conditions, or a colour would not survive the round trip.
 */
#include "ui/app_theme/tonal_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

// CAM16 under the sRGB default viewing conditions (D65, L* 50 background, average surround),
// with tone as CIE L*. The solver searches lightness and chroma by bisection.
namespace quorvan {

namespace {

constexpr double kPi = std::numbers::pi;

// Undoes the sRGB transfer curve for a channel of 0 to 255 and gives 0 to 100: 255 becomes 100 and
// 128 becomes about 21.6.
double linearized(int component)
{
    const double n = component / 255.0;
    return n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
}

// Clamping clips colours outside sRGB channel by channel, which findCamByJ counts on and measures.
// Negative input takes the linear branch, so pow gets no negative base.
int delinearized(double component)
{
    const double n = component / 100.0;
    const double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
    return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}

// The linear piece near zero replaces the cube root where its slope would grow without bound.
double labF(double t)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}

double labInvf(double ft)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    // The cube is compared with the threshold, so the same e as in labF separates the two
    // branches.
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}

// L* 50 gives (66 / 116) cubed times 100, about 18.4, so middle lightness is far below half the
// luminance.
double yFromLstar(double lstar)
{
    return 100.0 * labInvf((lstar + 16.0) / 116.0);
}

double lstarFromArgb(QRgb argb)
{
    const double y = 0.2126 * linearized(qRed(argb)) + 0.7152 * linearized(qGreen(argb)) +
                     0.0722 * linearized(qBlue(argb));
    return 116.0 * labF(y / 100.0) - 16.0;
}

QRgb argbFromLstar(double lstar)
{
    const int c = delinearized(yFromLstar(lstar));
    return qRgb(c, c, c);
}

QRgb argbFromXyz(double x, double y, double z)
{
    const double r = 3.2413774792388685 * x - 1.5376652402851851 * y - 0.49885366846268053 * z;
    const double g = -0.9691452513005321 * x + 1.8758853451067872 * y + 0.04156585616912061 * z;
    const double b = 0.05562093689691305 * x - 0.20395524564742123 * y + 1.0571799111220335 * z;
    return qRgb(delinearized(r), delinearized(g), delinearized(b));
}

double sanitizeDegrees(double d)
{
    // fmod keeps the sign of its input, so -30 stays -30 and needs the added turn to become 330.
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}

struct ViewingConditions {
    double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
    std::array<double, 3> rgbD;

    // Built on first use and then shared; the pow, exp and cbrt work in make is not repeated for
    // each colour.
    static const ViewingConditions& standard()
    {
        static const ViewingConditions vc = make();
        return vc;
    }

    static ViewingConditions make()
    {
        const std::array<double, 3> white{95.047, 100.0, 108.883};
        // About 11.7 here: 200 / pi times 0.184.
        const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
        const double backgroundLstar = 50.0;
        const double surround = 2.0;
        const double rW = white[0] * 0.401288 + white[1] * 0.650173 + white[2] * -0.051461;
        const double gW = white[0] * -0.250268 + white[1] * 1.204414 + white[2] * 0.045854;
        const double bW = white[0] * -0.002079 + white[1] * 0.048952 + white[2] * 0.953127;
        // With surround at 2.0, f is 1.0 and the upper branch gives c = 0.69.
        const double f = 0.8 + surround / 10.0;
        const double c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                                  : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
        // d is the degree of adaptation to the white, from 0 for none to 1 for full, and comes to
        // about 0.85 here. Each rgbD factor is a blend, by d, of 1 and 100 over the white's cone
        // response.
        double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
        d = std::clamp(d, 0.0, 1.0);
        ViewingConditions vc{};
        vc.nc = f;
        vc.c = c;
        vc.rgbD = {d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        const double k4F = 1.0 - k4;
        vc.fl = k4 * adaptingLuminance + 0.1 * k4F * k4F * std::cbrt(5.0 * adaptingLuminance);
        vc.n = yFromLstar(backgroundLstar) / white[1];
        vc.z = 1.48 + std::sqrt(vc.n);
        vc.nbb = 0.725 / std::pow(vc.n, 0.2);
        vc.ncb = vc.nbb;
        const std::array<double, 3> w{rW, gW, bW};
        std::array<double, 3> rgbA{};
        for (int i = 0; i < 3; ++i) {
            const double factor = std::pow(vc.fl * vc.rgbD[i] * w[i] / 100.0, 0.42);
            rgbA[i] = 400.0 * factor / (factor + 27.13);
        }
        // The achromatic response of white, made by the same steps as ac in fromArgb. Dividing by
        // it there is what puts white at a j of about 100, so the two formulas must stay in step.
        vc.aw = (2.0 * rgbA[0] + rgbA[1] + 0.05 * rgbA[2]) * vc.nbb;
        vc.fLRoot = std::pow(vc.fl, 0.25);
        return vc;
    }
};

struct Cam16 {
    double hue, chroma, j, jstar, astar, bstar;

    static Cam16 fromArgb(QRgb argb)
    {
        const auto& vc = ViewingConditions::standard();
        const double r = linearized(qRed(argb));
        const double g = linearized(qGreen(argb));
        const double b = linearized(qBlue(argb));
        const double x = 0.41233895 * r + 0.35762064 * g + 0.18051042 * b;
        const double y = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        const double z = 0.01932141 * r + 0.11916382 * g + 0.95034478 * b;
        const std::array<double, 3> cone{0.401288 * x + 0.650173 * y - 0.051461 * z,
                                         -0.250268 * x + 1.204414 * y + 0.045854 * z,
                                         -0.002079 * x + 0.048952 * y + 0.953127 * z};
        std::array<double, 3> adapted{};
        for (int i = 0; i < 3; ++i) {
            const double d = vc.rgbD[i] * cone[i];
            // The sign is set aside and put back below, because pow with a negative base and a
            // fractional exponent gives NaN.
            const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
            adapted[i] = (d < 0 ? -1.0 : 1.0) * 400.0 * af / (af + 27.13);
        }
        const double a = (11.0 * adapted[0] - 12.0 * adapted[1] + adapted[2]) / 11.0;
        const double bb = (adapted[0] + adapted[1] - 2.0 * adapted[2]) / 9.0;
        const double u = (20.0 * adapted[0] + 20.0 * adapted[1] + 21.0 * adapted[2]) / 20.0;
        const double p2 = (40.0 * adapted[0] + 20.0 * adapted[1] + adapted[2]) / 20.0;
        const double hue = sanitizeDegrees(std::atan2(bb, a) * 180.0 / kPi);
        const double ac = p2 * vc.nbb;
        const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
        // A full turn does not change the cosine below, so viewed can use the hue without this
        // shift and still get the same eHue.
        const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
        const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
        const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
        const double t = p1 * std::hypot(a, bb) / (u + 0.305);
        const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
        const double chroma = alpha * std::sqrt(j / 100.0);
        return fromJch(j, chroma, hue);
    }

    static Cam16 fromJch(double j, double chroma, double hue)
    {
        const auto& vc = ViewingConditions::standard();
        const double m = chroma * vc.fLRoot;
        const double hueRad = hue * kPi / 180.0;
        // jstar, astar and bstar are coordinates in which plain Euclidean distance follows
        // perceived difference. A j of 0 stays 0 and 100 stays 100, while the values between are
        // raised; colourfulness is compressed by the logarithm.
        const double jstar = (1.0 + 100.0 * 0.007) * j / (1.0 + 0.007 * j);
        const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * m);
        return {hue, chroma, j, jstar, mstar * std::cos(hueRad), mstar * std::sin(hueRad)};
    }

    double distance(const Cam16& o) const
    {
        const double dE =
            std::sqrt((jstar - o.jstar) * (jstar - o.jstar) + (astar - o.astar) * (astar - o.astar) +
                      (bstar - o.bstar) * (bstar - o.bstar));
        return 1.41 * std::pow(dE, 0.63);
    }

    // Runs fromArgb backwards from j, chroma and hue alone; the starred coordinates are not read.
    // The result is clipped to sRGB, so it can differ from the colour asked for.
    QRgb viewed() const
    {
        const auto& vc = ViewingConditions::standard();
        // Zero chroma or lightness would otherwise risk dividing by zero. With alpha at 0, t and
        // gamma become 0 as well and the colour comes out neutral.
        const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(j / 100.0);
        const double t = std::pow(alpha / std::pow(1.64 - std::pow(0.29, vc.n), 0.73), 1.0 / 0.9);
        const double hRad = hue * kPi / 180.0;
        const double eHue = 0.25 * (std::cos(hRad + 2.0) + 3.8);
        const double ac = vc.aw * std::pow(j / 100.0, 1.0 / vc.c / vc.z);
        const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
        const double p2 = ac / vc.nbb;
        const double hSin = std::sin(hRad);
        const double hCos = std::cos(hRad);
        const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
        const double a = gamma * hCos;
        const double b = gamma * hSin;
        const std::array<double, 3> adapted{(460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0,
                                            (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0,
                                            (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0};
        std::array<double, 3> f{};
        for (int i = 0; i < 3; ++i) {
            // Solves x = 400 * af / (af + 27.13) for af. The max with 0 covers responses beyond
            // 400, where the quotient turns negative and pow would give NaN.
            const double base = std::max(0.0, 27.13 * std::abs(adapted[i]) / (400.0 - std::abs(adapted[i])));
            const double c = (adapted[i] < 0 ? -1.0 : 1.0) * (100.0 / vc.fl) * std::pow(base, 1.0 / 0.42);
            f[i] = c / vc.rgbD[i];
        }
        const double x = 1.86206786 * f[0] - 1.01125463 * f[1] + 0.14918677 * f[2];
        const double y = 0.38752654 * f[0] + 0.62144744 * f[1] - 0.00897398 * f[2];
        const double z = -0.01584150 * f[0] - 0.03412294 * f[1] + 1.04996444 * f[2];
        return argbFromXyz(x, y, z);
    }
};

// Bisects j for a fixed hue and chroma, relying on the tone rising with j. A candidate counts only
// if its clipped colour lies within 0.2 of the wanted L* and within a distance of 1.0. An empty
// result tells hctToArgb that this chroma is too high for the tone.
std::optional<Cam16> findCamByJ(double hue, double chroma, double lstar)
{
    double low = 0.0;
    double high = 100.0;
    double bestdL = 1000.0;
    double bestdE = 1000.0;
    std::optional<Cam16> best;
    // The interval halves from 100, so at most 14 passes run: 100 / 16384 is about 0.006.
    while (std::abs(low - high) > 0.01) {
        const double mid = low + (high - low) / 2.0;
        const QRgb clipped = Cam16::fromJch(mid, chroma, hue).viewed();
        const double clippedLstar = lstarFromArgb(clipped);
        const double dL = std::abs(lstar - clippedLstar);
        if (dL < 0.2) {
            const Cam16 camClipped = Cam16::fromArgb(clipped);
            // The clipped colour is compared with one of the same lightness and chroma at the
            // requested hue, so this measures hue drift alone; chroma lost by clipping does not
            // count.
            const double dE = camClipped.distance(Cam16::fromJch(camClipped.j, camClipped.chroma, hue));
            if (dE <= 1.0 && dE <= bestdE) {
                bestdL = dL;
                bestdE = dE;
                best = camClipped;
            }
        }
        if (bestdL == 0.0 && bestdE == 0.0) {
            break;
        }
        if (clippedLstar < lstar) {
            low = mid;
        } else {
            high = mid;
        }
    }
    return best;
}

} // namespace

Hct Hct::fromArgb(QRgb argb)
{
    const Cam16 cam = Cam16::fromArgb(argb);
    return {cam.hue, cam.chroma, lstarFromArgb(argb)};
}

QRgb hctToArgb(double hue, double chroma, double tone)
{
    // Hue hardly shows at such low chroma or at the ends of the tone range, so a grey of that tone
    // is returned without a search. Tone 99.6 rounds to 100 and ends here.
    if (chroma < 1.0 || std::lround(tone) <= 0 || std::lround(tone) >= 100) {
        return argbFromLstar(tone);
    }
    hue = sanitizeDegrees(hue);
    double high = chroma;
    double mid = chroma;
    double low = 0.0;
    bool firstLoop = true;
    std::optional<Cam16> answer;
    // Chroma 48 is first tried in full. If that fails, seven halvings bring the interval to 0.375
    // and end the loop.
    while (std::abs(low - high) >= 0.4) {
        const std::optional<Cam16> possible = findCamByJ(hue, mid, tone);
        if (firstLoop) {
            if (possible) {
                return possible->viewed();
            }
            firstLoop = false;
            // Only the first pass tries the full chroma. Neither bound moves here, since the
            // halving starts from the whole range.
            mid = low + (high - low) / 2.0;
            continue;
        }
        if (!possible) {
            high = mid;
        } else {
            // low rises only on success, so answer holds the highest chroma found to work so far.
            answer = possible;
            low = mid;
        }
        mid = low + (high - low) / 2.0;
    }
    return answer ? answer->viewed() : argbFromLstar(tone);
}

} // namespace quorvan
