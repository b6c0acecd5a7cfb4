/*
 * Converts sRGB colours to hue, chroma and tone and back. Reading goes from 8-bit channels through
 * linear light, on a scale of 0 to 100, to cone responses that give hue and chroma, while tone
 * comes from luminance alone. Writing goes through a solver that first searches for the exact
 * colour and, when sRGB has none, settles for one on the surface of the RGB cube with the same hue
 * and tone. Both directions share one set of viewing constants, computed on first use and only
 * read afterwards, so their formulas must stay exact counterparts.
 */
#include "widgets/theme/tonal_palette.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>

// CAM16 under the sRGB default viewing conditions (D65, L* 50 background, average surround),
// with tone as CIE L*.
namespace quorvan {

namespace {

constexpr double kPi = std::numbers::pi;

// Undoes the sRGB transfer curve, with a straight segment near black: 0 gives 0, 128 gives about
// 21.59 and 255 gives 100.
double linearized(int component)
{
    const double n = component / 255.0;
    return n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
}

// Inverse of linearized(), so 21.59 gives 128 again. The clamp catches values slightly outside 0
// to 100, which the solver lets through at the upper end.
int delinearized(double component)
{
    const double n = component / 100.0;
    const double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
    return std::clamp(static_cast<int>(std::lround(d * 255.0)), 0, 255);
}

// Cube root with a straight line near zero. The two meet at t = e, where kappa * e is 8 and both
// branches give 24 / 116, about 0.207.
double labF(double t)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    return t > e ? std::cbrt(t) : (kappa * t + 16.0) / 116.0;
}

// Inverse of labF(). It compares the cube with the same e, so both functions change branch at the
// same point.
double labInvf(double ft)
{
    constexpr double e = 216.0 / 24389.0;
    constexpr double kappa = 24389.0 / 27.0;
    const double ft3 = ft * ft * ft;
    return ft3 > e ? ft3 : (116.0 * ft - 16.0) / kappa;
}

// Tone to luminance, both from 0 to 100 but not in proportion: tone 50 is a luminance of about
// 18.42.
double yFromLstar(double lstar)
{
    return 100.0 * labInvf((lstar + 16.0) / 116.0);
}

// The weights add up to 1, so white has luminance 100, labF(1) is 1 and the tone is 116 - 16 =
// 100.
double lstarFromArgb(QRgb argb)
{
    const double y = 0.2126 * linearized(qRed(argb)) + 0.7152 * linearized(qGreen(argb)) +
                     0.0722 * linearized(qBlue(argb));
    return 116.0 * labF(y / 100.0) - 16.0;
}

// The grey of a tone; tone 50 gives 119 in each channel.
QRgb argbFromLstar(double lstar)
{
    const int c = delinearized(yFromLstar(lstar));
    return qRgb(c, c, c);
}

double sanitizeDegrees(double d)
{
    // fmod keeps the sign of its argument, so -30 stays -30 here and becomes 330 below, while 750
    // becomes 30.
    d = std::fmod(d, 360.0);
    return d < 0 ? d + 360.0 : d;
}

// The part of the colour model that depends on the surroundings and not on the colour. Later
// values in make() build on earlier ones: the white response needs the adaptation factors, fl and
// nbb to be set first.
struct ViewingConditions {
    double n, aw, nbb, ncb, c, nc, fl, fLRoot, z;
    std::array<double, 3> rgbD;

    static const ViewingConditions& standard()
    {
        static const ViewingConditions vc = make();
        return vc;
    }

    static ViewingConditions make()
    {
        const std::array<double, 3> white{95.047, 100.0, 108.883};
        const double adaptingLuminance = (200.0 / kPi) * yFromLstar(50.0) / 100.0;
        const double backgroundLstar = 50.0;
        const double surround = 2.0;
        // Cone responses of the white point. The same matrix appears in Cam16::fromArgb() and in
        // the HctSolver constructor; a change in one place alone would make the conversions
        // disagree.
        const double rW = white[0] * 0.401288 + white[1] * 0.650173 + white[2] * -0.051461;
        const double gW = white[0] * -0.250268 + white[1] * 1.204414 + white[2] * 0.045854;
        const double bW = white[0] * -0.002079 + white[1] * 0.048952 + white[2] * 0.953127;
        // With surround at 2.0, f is 1.0 and c comes from the first branch as 0.59 + 0.10 * 1.0 =
        // 0.69.
        const double f = 0.8 + surround / 10.0;
        const double c = f >= 0.9 ? 0.59 + (0.69 - 0.59) * ((f - 0.9) * 10.0)
                                  : 0.525 + (0.59 - 0.525) * ((f - 0.8) * 10.0);
        // The share of adaptation to the white point, about 0.845 here. At 1 the factors below
        // would scale each cone response of white to exactly 100; at 0 they would leave it
        // unchanged.
        double d = f * (1.0 - (1.0 / 3.6) * std::exp((-adaptingLuminance - 42.0) / 92.0));
        d = std::clamp(d, 0.0, 1.0);
        ViewingConditions vc{};
        vc.nc = f;
        vc.c = c;
        vc.rgbD = {d * (100.0 / rW) + 1.0 - d, d * (100.0 / gW) + 1.0 - d, d * (100.0 / bW) + 1.0 - d};
        const double k = 1.0 / (5.0 * adaptingLuminance + 1.0);
        const double k4 = k * k * k * k;
        const double k4F = 1.0 - k4;
        // With an adapting luminance of about 11.73, k4 is almost zero, so the second term decides
        // and fl is about 0.388.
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
        // The response of white, weighted as p2 is in Cam16::fromArgb(). Dividing by it there puts
        // white at j = 100.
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
            const double af = std::pow(vc.fl * std::abs(d) / 100.0, 0.42);
            // The power is taken of the magnitude and the sign put back afterwards, because a
            // negative base with a fractional exponent gives NaN. The quotient stays below 400
            // however strong the response.
            adapted[i] = (d < 0 ? -1.0 : 1.0) * 400.0 * af / (af + 27.13);
        }
        // The opponent axes: `a` runs from green to red and `bb` from blue to yellow. Their angle
        // is the hue and their length feeds the chroma; both are close to zero for greys.
        const double a = (11.0 * adapted[0] - 12.0 * adapted[1] + adapted[2]) / 11.0;
        const double bb = (adapted[0] + adapted[1] - 2.0 * adapted[2]) / 9.0;
        const double u = (20.0 * adapted[0] + 20.0 * adapted[1] + 21.0 * adapted[2]) / 20.0;
        const double p2 = (40.0 * adapted[0] + 20.0 * adapted[1] + adapted[2]) / 20.0;
        const double hue = sanitizeDegrees(std::atan2(bb, a) * 180.0 / kPi);
        const double ac = p2 * vc.nbb;
        const double j = 100.0 * std::pow(ac / vc.aw, vc.c * vc.z);
        const double huePrime = hue < 20.14 ? hue + 360.0 : hue;
        const double eHue = 0.25 * (std::cos(huePrime * kPi / 180.0 + 2.0) + 3.8);
        const double p1 = 50000.0 / 13.0 * eHue * vc.nc * vc.ncb;
        // The 0.305 keeps the divisor above zero for black, where u is 0; t, j and chroma then all
        // come out as 0.
        const double t = p1 * std::hypot(a, bb) / (u + 0.305);
        const double alpha = std::pow(t, 0.9) * std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
        const double chroma = alpha * std::sqrt(j / 100.0);
        return fromJch(j, chroma, hue);
    }

    // Adds coordinates in which distances follow perceived differences more evenly. Lightness is
    // bent but keeps its ends: j = 50 gives about 63 and j = 100 gives 100. The logarithm
    // compresses strong colourfulness in the same spirit.
    static Cam16 fromJch(double j, double chroma, double hue)
    {
        const auto& vc = ViewingConditions::standard();
        const double m = chroma * vc.fLRoot;
        const double hueRad = hue * kPi / 180.0;
        const double jstar = (1.0 + 100.0 * 0.007) * j / (1.0 + 0.007 * j);
        const double mstar = 1.0 / 0.0228 * std::log1p(0.0228 * m);
        return {hue, chroma, j, jstar, mstar * std::cos(hueRad), mstar * std::sin(hueRad)};
    }
};

// Solves hue, chroma and tone to an sRGB colour the way the standard colour utilities do: Newton
// steps on J find the exact answer when it lies inside sRGB; otherwise the answer is the point of
// the constant-luminance plane with the target hue on the cube's surface, found by bisecting across
// the planes where an 8-bit channel value changes. Colour roles therefore come out byte for byte
// as in every other implementation, not merely within a tone of them.
class HctSolver {
  public:
    static const HctSolver& instance()
    {
        static const HctSolver solver;
        return solver;
    }

    QRgb solve(double hueDegrees, double chroma, double lstar) const
    {
        // Without chroma the hue has no meaning, and at the ends of the tone scale only black or
        // white is left. Returning the grey here also keeps the search below away from a luminance
        // of zero.
        if (chroma < 0.0001 || lstar < 0.0001 || lstar > 99.9999) {
            return argbFromLstar(lstar);
        }
        const double hueRadians = sanitizeDegrees(hueDegrees) / 180.0 * kPi;
        const double y = yFromLstar(lstar);
        if (const std::optional<QRgb> exact = findResultByJ(hueRadians, chroma, y)) {
            return *exact;
        }
        // Reached when sRGB cannot hold this chroma at the hue and tone. The chroma is not passed
        // on: hue and luminance are kept and the colour is as strong as the cube allows.
        return argbFromLinrgb(bisectToLimit(y, hueRadians));
    }

  private:
    using Vec3 = std::array<double, 3>;
    using Mat3 = std::array<Vec3, 3>;

    static constexpr Vec3 kYFromLinrgb{0.2126, 0.7152, 0.0722};

    // Linear RGB to cone responses with adaptation and fl / 100 already multiplied in, so that
    // hueOf() needs a single matrix product.
    Mat3 m_scaledDiscountFromLinrgb{};
    Mat3 m_linrgbFromScaledDiscount{};
    // Entry i is the linear value where a channel's rounding changes from i to i + 1; entry 0 is
    // about 0.0152.
    std::array<double, 255> m_criticalPlanes{};

    HctSolver()
    {
        const auto& vc = ViewingConditions::standard();
        const Mat3 xyzFromLinrgb{{{0.41233895, 0.35762064, 0.18051042},
                                  {0.2126, 0.7152, 0.0722},
                                  {0.01932141, 0.11916382, 0.95034478}}};
        const Mat3 coneFromXyz{{{0.401288, 0.650173, -0.051461},
                                {-0.250268, 1.204414, 0.045854},
                                {-0.002079, 0.048952, 0.953127}}};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                double sum = 0.0;
                for (int k = 0; k < 3; ++k) {
                    sum += coneFromXyz[i][k] * xyzFromLinrgb[k][j];
                }
                // The row factor is the one Cam16::fromArgb() applies to each cone response before
                // the power, so both paths see the same numbers.
                m_scaledDiscountFromLinrgb[i][j] = vc.fl * vc.rgbD[i] / 100.0 * sum;
            }
        }
        m_linrgbFromScaledDiscount = inverse(m_scaledDiscountFromLinrgb);
        for (std::size_t i = 0; i < m_criticalPlanes.size(); ++i) {
            // The linear value halfway between two 8-bit channel values.
            const double n = (static_cast<double>(i) + 0.5) / 255.0;
            m_criticalPlanes[i] =
                n <= 0.040449936 ? n / 12.92 * 100.0 : std::pow((n + 0.055) / 1.055, 2.4) * 100.0;
        }
    }

    // The adjugate divided by the determinant. The division is not guarded, so the matrix must be
    // invertible.
    static Mat3 inverse(const Mat3& m)
    {
        const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                           m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
        Mat3 r{};
        r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
        r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
        r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
        r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
        r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
        r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
        r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
        r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
        r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
        return r;
    }

    // Treats v as a column: each result is one row of m times v, despite the order of the
    // arguments.
    static Vec3 multiply(const Vec3& v, const Mat3& m)
    {
        return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2],
                m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
                m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
    }

    static double signum(double x) { return x < 0.0 ? -1.0 : (x > 0.0 ? 1.0 : 0.0); }

    // The four added turns make small negative angles positive before fmod, so -pi / 2 becomes 3 *
    // pi / 2 and the result lies from 0 up to 2 * pi.
    static double sanitizeRadians(double angle) { return std::fmod(angle + kPi * 8.0, kPi * 2.0); }

    // The curve of delinearized() without rounding or clamping, as the bisection must know where
    // between two channel values a point lies.
    static double trueDelinearized(double component)
    {
        const double n = component / 100.0;
        const double d = n <= 0.0031308 ? n * 12.92 : 1.055 * std::pow(n, 1.0 / 2.4) - 0.055;
        return d * 255.0;
    }

    static double chromaticAdaptation(double component)
    {
        const double af = std::pow(std::abs(component), 0.42);
        return signum(component) * 400.0 * af / (af + 27.13);
    }

    static double inverseChromaticAdaptation(double adapted)
    {
        const double adaptedAbs = std::abs(adapted);
        // Solves the compression for its power term. Magnitudes above 400 would make the quotient
        // negative and pow would return NaN, hence the lower bound of 0.
        const double base = std::max(0.0, 27.13 * adaptedAbs / (400.0 - adaptedAbs));
        return signum(adapted) * std::pow(base, 1.0 / 0.42);
    }

    static QRgb argbFromLinrgb(const Vec3& linrgb)
    {
        return qRgb(delinearized(linrgb[0]), delinearized(linrgb[1]), delinearized(linrgb[2]));
    }

    // The hue in radians from -pi to pi, by the same opponent formulas as Cam16::fromArgb().
    double hueOf(const Vec3& linrgb) const
    {
        const Vec3 scaled = multiply(linrgb, m_scaledDiscountFromLinrgb);
        const double rA = chromaticAdaptation(scaled[0]);
        const double gA = chromaticAdaptation(scaled[1]);
        const double bA = chromaticAdaptation(scaled[2]);
        const double a = (11.0 * rA + -12.0 * gA + bA) / 11.0;
        const double b = (rA + gA - 2.0 * bA) / 9.0;
        return std::atan2(b, a);
    }

    // Whether b is met before c when turning from a towards larger angles. In degrees, a = 350, b
    // = 10 and c = 30 compares 20 with 40 and holds; with b and c swapped it does not.
    static bool areInCyclicOrder(double a, double b, double c)
    {
        return sanitizeRadians(b - a) < sanitizeRadians(c - a);
    }

    static Vec3 lerpPoint(const Vec3& source, double t, const Vec3& target)
    {
        return {source[0] + (target[0] - source[0]) * t, source[1] + (target[1] - source[1]) * t,
                source[2] + (target[2] - source[2]) * t};
    }

    static Vec3 setCoordinate(const Vec3& source, double coordinate, const Vec3& target, int axis)
    {
        // The ends must differ on this axis; bisectToLimit() skips an axis where they are equal.
        // The point lies on the line through both ends, so if they share a luminance it has that
        // luminance too.
        const double t = (coordinate - source[axis]) / (target[axis] - source[axis]);
        return lerpPoint(source, t, target);
    }

    static bool isBounded(double x) { return 0.0 <= x && x <= 100.0; }

    // The n-th of the twelve edges' crossings with the plane of luminance y; {-1,-1,-1} when the
    // crossing lies outside the cube.
    static Vec3 nthVertex(double y, int n)
    {
        const auto [kR, kG, kB] = kYFromLinrgb;
        // Within each group of four, n picks the fixed corner values (0, 0), (0, 100), (100, 0)
        // and (100, 100). The group decides which channel is solved for: red, then green, then
        // blue.
        const double coordA = n % 4 <= 1 ? 0.0 : 100.0;
        const double coordB = n % 2 == 0 ? 0.0 : 100.0;
        if (n < 4) {
            const double r = (y - coordA * kG - coordB * kB) / kR;
            return isBounded(r) ? Vec3{r, coordA, coordB} : Vec3{-1.0, -1.0, -1.0};
        }
        if (n < 8) {
            // For y = 50 and n = 4 this is 50 / 0.7152, about 69.9, giving the vertex {0, 69.9,
            // 0}. For n = 0 red would have to be about 235, so that edge has no crossing.
            const double g = (y - coordB * kR - coordA * kB) / kG;
            return isBounded(g) ? Vec3{coordB, g, coordA} : Vec3{-1.0, -1.0, -1.0};
        }
        const double b = (y - coordA * kR - coordB * kG) / kB;
        return isBounded(b) ? Vec3{coordA, coordB, b} : Vec3{-1.0, -1.0, -1.0};
    }

    // The plane of luminance y cuts the cube in a polygon. This visits its corners in edge order,
    // not hue order, and narrows the arc around the target hue until the two neighbouring corners
    // remain.
    std::array<Vec3, 2> bisectToSegment(double y, double targetHue) const
    {
        Vec3 left{-1.0, -1.0, -1.0};
        Vec3 right = left;
        double leftHue = 0.0;
        double rightHue = 0.0;
        bool initialized = false;
        bool uncut = true;
        for (int n = 0; n < 12; ++n) {
            const Vec3 mid = nthVertex(y, n);
            if (mid[0] < 0) {
                continue;
            }
            const double midHue = hueOf(mid);
            if (!initialized) {
                left = right = mid;
                leftHue = rightHue = midHue;
                initialized = true;
                continue;
            }
            // After the first corner both ends are the same, and the cyclic test would reject
            // every other one because the arc measures 0. The flag lets the second corner in to
            // split the full circle.
            if (uncut || areInCyclicOrder(leftHue, midHue, rightHue)) {
                uncut = false;
                if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                    right = mid;
                    rightHue = midHue;
                } else {
                    left = mid;
                    leftHue = midHue;
                }
            }
        }
        return {left, right};
    }

    // Narrows the segment one channel at a time. Both ends keep the luminance y and stay on either
    // side of the target hue while they move together.
    Vec3 bisectToLimit(double y, double targetHue) const
    {
        auto [left, right] = bisectToSegment(y, targetHue);
        double leftHue = hueOf(left);
        for (int axis = 0; axis < 3; ++axis) {
            if (left[axis] == right[axis]) {
                continue;
            }
            int lPlane = 0;
            int rPlane = 0;
            if (left[axis] < right[axis]) {
                // Plane i lies at channel value i + 0.5, hence the subtraction. Rounding outwards
                // makes the planes enclose the segment: ends at 10.2 and 20.9 give planes 9 and
                // 21.
                lPlane = static_cast<int>(std::floor(trueDelinearized(left[axis]) - 0.5));
                rPlane = static_cast<int>(std::ceil(trueDelinearized(right[axis]) - 0.5));
            } else {
                lPlane = static_cast<int>(std::ceil(trueDelinearized(left[axis]) - 0.5));
                rPlane = static_cast<int>(std::floor(trueDelinearized(right[axis]) - 0.5));
            }
            // The planes are at most 256 apart, from -1 to 255, and eight halvings bring that down
            // to 1.
            for (int i = 0; i < 8; ++i) {
                if (std::abs(rPlane - lPlane) <= 1) {
                    break;
                }
                // The outer planes can be -1 or 255, which the table does not hold. They are never
                // used as an index: with a gap of at least 2 the middle lies strictly between
                // them, so within 0 to 254.
                const int mPlane = static_cast<int>(std::floor((lPlane + rPlane) / 2.0));
                const Vec3 mid =
                    setCoordinate(left, m_criticalPlanes[static_cast<std::size_t>(mPlane)], right, axis);
                const double midHue = hueOf(mid);
                if (areInCyclicOrder(leftHue, targetHue, midHue)) {
                    right = mid;
                    rPlane = mPlane;
                } else {
                    left = mid;
                    leftHue = midHue;
                    lPlane = mPlane;
                }
            }
        }
        return {(left[0] + right[0]) / 2.0, (left[1] + right[1]) / 2.0, (left[2] + right[2]) / 2.0};
    }

    // Runs the steps of Cam16::fromArgb() backwards for a guessed J and corrects J until the
    // luminance matches. Hue and chroma stay fixed; no value means that the caller has to fall
    // back to the cube's surface.
    std::optional<QRgb> findResultByJ(double hueRadians, double chroma, double y) const
    {
        const auto& vc = ViewingConditions::standard();
        // The starting guess: a luminance of 25 starts at J = 55 and one of 100 at 110.
        double j = std::sqrt(y) * 11.0;
        const double tInnerCoeff = 1.0 / std::pow(1.64 - std::pow(0.29, vc.n), 0.73);
        const double eHue = 0.25 * (std::cos(hueRadians + 2.0) + 3.8);
        const double p1 = eHue * (50000.0 / 13.0) * vc.nc * vc.ncb;
        const double hSin = std::sin(hueRadians);
        const double hCos = std::cos(hueRadians);
        for (int round = 0; round < 5; ++round) {
            const double jNormalized = j / 100.0;
            // Undoes the scaling of chroma by the square root of lightness; the test for zero
            // avoids a division by zero.
            const double alpha = (chroma == 0.0 || j == 0.0) ? 0.0 : chroma / std::sqrt(jNormalized);
            const double t = std::pow(alpha * tInnerCoeff, 1.0 / 0.9);
            const double ac = vc.aw * std::pow(jNormalized, 1.0 / vc.c / vc.z);
            const double p2 = ac / vc.nbb;
            // The length of the opponent vector that yields t at this hue. Multiplied by cosine
            // and sine it gives a and b, from which the three adapted responses follow.
            const double gamma = 23.0 * (p2 + 0.305) * t / (23.0 * p1 + 11.0 * t * hCos + 108.0 * t * hSin);
            const double a = gamma * hCos;
            const double b = gamma * hSin;
            const double rA = (460.0 * p2 + 451.0 * a + 288.0 * b) / 1403.0;
            const double gA = (460.0 * p2 - 891.0 * a - 261.0 * b) / 1403.0;
            const double bA = (460.0 * p2 - 220.0 * a - 6300.0 * b) / 1403.0;
            const Vec3 linrgb = multiply({inverseChromaticAdaptation(rA), inverseChromaticAdaptation(gA),
                                          inverseChromaticAdaptation(bA)},
                                         m_linrgbFromScaledDiscount);
            // A negative channel lies outside sRGB, so the search gives up at once.
            if (linrgb[0] < 0 || linrgb[1] < 0 || linrgb[2] < 0) {
                return std::nullopt;
            }
            const double fnj =
                kYFromLinrgb[0] * linrgb[0] + kYFromLinrgb[1] * linrgb[1] + kYFromLinrgb[2] * linrgb[2];
            if (fnj <= 0) {
                return std::nullopt;
            }
            // The fifth round is accepted even if the luminance is still further off than 0.002.
            if (round == 4 || std::abs(fnj - y) < 0.002) {
                // The margin of 0.01 allows for rounding at full channels; delinearized() clamps
                // what is left of it.
                if (linrgb[0] > 100.01 || linrgb[1] > 100.01 || linrgb[2] > 100.01) {
                    return std::nullopt;
                }
                return argbFromLinrgb(linrgb);
            }
            // Newton's step on J, with J^2 standing in for Y.
            j = j - (fnj - y) * j / (2.0 * fnj);
        }
        return std::nullopt;
    }
};

} // namespace

Hct Hct::fromArgb(QRgb argb)
{
    const Cam16 cam = Cam16::fromArgb(argb);
    // The tone is taken from luminance and not from cam.j, since hctToArgb() solves for luminance
    // as well.
    return {cam.hue, cam.chroma, lstarFromArgb(argb)};
}

// The colour returned can have less chroma than asked for, so reading it back with Hct::fromArgb()
// need not give the same chroma.
QRgb hctToArgb(double hue, double chroma, double tone)
{
    return HctSolver::instance().solve(hue, chroma, tone);
}

} // namespace quorvan
