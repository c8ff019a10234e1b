// The equaliser's response: an impulse through an engine with the controls
// at 0, its spectrum by FFT, and the SVG drawing of it.
#include "Response.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace vorni::cli {

namespace {

constexpr std::uint32_t sampleRateHz = responseSampleRateHz;
// Fft needs a power of two. The length also sets the spacing of the bins, about 0.67 Hz for 1.5 s
// of samples.
constexpr std::size_t fftSize = 65536;  // 1.5 s: the 30 Hz band has long died away
constexpr double pi = 3.14159265358979323846;

// In-place iterative radix-2 FFT (decimation in time).
void Fft(std::vector<std::complex<double>>& x) {
  // The size must be a power of two. The first loop puts the input in bit-reversed order, which
  // the butterflies below need in order to leave the result in natural order. The output is not
  // divided by n.
  const std::size_t n = x.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    // j counts in reversed bits, the carry running from the top bit down: for n = 8 it goes 4, 2,
    // 6, 1 as i goes 1, 2, 3, 4.
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    // Each pair is met twice, once from either side; without this test the second swap would undo
    // the first.
    if (i < j) std::swap(x[i], x[j]);
  }
  // Each pass joins pairs of finished transforms of length / 2 into transforms of twice that size.
  for (std::size_t length = 2; length <= n; length <<= 1) {
    const double angle = -2.0 * pi / static_cast<double>(length);
    for (std::size_t start = 0; start < n; start += length) {
      for (std::size_t k = 0; k < length / 2; ++k) {
        const std::complex<double> w = std::polar(1.0, angle * static_cast<double>(k));
        const std::complex<double> a = x[start + k];
        const std::complex<double> b = x[start + k + length / 2] * w;
        x[start + k] = a + b;
        x[start + k + length / 2] = a - b;
      }
    }
  }
}

std::string Num(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// %g drops trailing zeros, so 1000 becomes "1k" and 2500 becomes "2.5k".
std::string FrequencyLabel(double f) {
  char text[16];
  if (f >= 1000.0) {
    std::snprintf(text, sizeof text, "%gk", f / 1000.0);
  } else {
    std::snprintf(text, sizeof text, "%g", f);
  }
  return text;
}

}  // namespace

std::vector<ResponsePoint> MeasureResponse(const Settings& settings) {
  struct Deleter {
    void operator()(void* e) const { VORNI_Destroy(e); }
  };
  // A void pointer has no default delete, hence the deleter, which also frees the engine when a
  // later allocation throws.
  std::unique_ptr<void, Deleter> engine(VORNI_Init(nullptr));
  if (!engine) throw std::runtime_error("out of memory");
  Settings eqOnly;
  eqOnly.eqDb = settings.eqDb;
  eqOnly.bassBoost = eqOnly.sparkle = eqOnly.width = eqOnly.room = eqOnly.limiter = 0.0f;
  eqOnly.ApplyTo(engine.get());

  // Stereo float, impulse of 1 in both channels. The engine's anti-denormal
  // offset (1e-10) is far below anything visible in the picture.
  std::vector<float> buffer(2 * fftSize, 0.0f);
  buffer[0] = 1.0f;
  buffer[1] = 1.0f;
  // The engine writes its output over the input, so the same buffer is read below. The length is
  // in bytes: 65536 frames of two floats are 524288.
  VORNI_Process(engine.get(), buffer.data(), static_cast<std::uint32_t>(buffer.size() * sizeof(float)), sampleRateHz, 2,
                1, 32);
  std::vector<std::complex<double>> spectrum(fftSize);
  // Even entries are the first channel; the curve is taken from that one alone.
  for (std::size_t i = 0; i < fftSize; ++i) spectrum[i] = static_cast<double>(buffer[2 * i]);
  Fft(spectrum);

  std::vector<ResponsePoint> points;
  const double binHz = static_cast<double>(sampleRateHz) / static_cast<double>(fftSize);
  // Starting at 0 also keeps the bin at 0 Hz out of the curve.
  std::size_t lastBin = 0;
  const int steps = 800;
  for (int i = 0; i <= steps; ++i) {
    // Steps are even on a logarithmic axis: i = 0 gives 20 Hz, 400 about 632 Hz and 800 gives
    // 20000 Hz.
    const double f = 20.0 * std::pow(1000.0, static_cast<double>(i) / steps);
    const auto bin = static_cast<std::size_t>(std::lround(f / binHz));
    // Near 20 Hz neighbouring steps are only 0.17 Hz apart, so several round to one bin, which is
    // kept once.
    if (bin == lastBin || bin >= fftSize / 2) continue;
    lastBin = bin;
    // The point carries its bin's own frequency, not the f asked for, so that gain and position
    // agree. Rounding can move it just outside the plot's range, hence the test that follows.
    const double frequency = static_cast<double>(bin) * binHz;
    if (frequency < 20.0 || frequency > 20000.0) continue;
    // An impulse of 1 has magnitude 1 in every bin, so the output's magnitude is the gain itself,
    // and 1 reads as 0 dB.
    points.push_back({frequency, 20.0 * std::log10(std::abs(spectrum[bin]))});
  }
  return points;
}

// Plays one sine per frequency through the engine and correlates the output with a complex tone of
// the same frequency. Harmonics the chain adds are therefore largely left out of the gain.
std::vector<ResponsePoint> MeasureChainResponse(const Settings& settings) {
  struct Deleter {
    void operator()(void* e) const { VORNI_Destroy(e); }
  };
  const double amplitude = std::pow(10.0, chainSweepDbfs / 20.0);
  // The first second only lets the chain settle and is not measured; the half second after it is.
  const std::size_t settleFrames = sampleRateHz, measureFrames = sampleRateHz / 2;
  const std::size_t frames = settleFrames + measureFrames;
  std::vector<float> buffer(2 * frames);
  std::vector<ResponsePoint> points;
  // Six points an octave: 20, 22.4, 25.2 Hz and so on, 60 in all, the last near 18.2 kHz.
  for (double f = 20.0; f <= 20000.0 * 1.0001; f *= std::pow(2.0, 1.0 / 6.0)) {
    // A new engine for each frequency keeps the state left by one tone out of the next
    // measurement.
    std::unique_ptr<void, Deleter> engine(VORNI_Init(nullptr));
    if (!engine) throw std::runtime_error("out of memory");
    settings.ApplyTo(engine.get());
    const double step = 2.0 * pi * f / static_cast<double>(sampleRateHz);
    // Every sample is written anew, since the buffer still holds the engine's output from the
    // previous frequency.
    for (std::size_t i = 0; i < frames; ++i) {
      const auto v = static_cast<float>(amplitude * std::sin(step * static_cast<double>(i)));
      buffer[2 * i] = v;
      buffer[2 * i + 1] = v;
    }
    VORNI_Process(engine.get(), buffer.data(), static_cast<std::uint32_t>(buffer.size() * sizeof(float)), sampleRateHz,
                  2, 1, 32);
    double gainSum = 0.0;
    for (std::size_t channel = 0; channel < 2; ++channel) {
      std::complex<double> sum = 0.0;
      double windowSum = 0.0;
      for (std::size_t i = 0; i < measureFrames; ++i) {
        // A Hann window, falling to 0 at both ends. The half second rarely holds whole periods
        // (22.4 Hz has 11.2), and the fade keeps the cut ends from disturbing the result.
        const double window = 0.5 - 0.5 * std::cos(2.0 * pi * static_cast<double>(i) / static_cast<double>(measureFrames));
        const std::size_t n = settleFrames + i;
        sum += window * static_cast<double>(buffer[2 * n + channel]) * std::polar(1.0, -step * static_cast<double>(n));
        windowSum += window;
      }
      // A real sine of amplitude A is two complex tones of A / 2, of which the correlation finds
      // one, hence the factor 2. At unity gain the sum is near amplitude / 2 * windowSum, which
      // comes out as 1.
      gainSum += 2.0 * std::abs(sum) / windowSum / amplitude;
    }
    // The channels are averaged as linear gains, before the conversion to decibels: gains of 1 and
    // 0 give about -6 dB.
    points.push_back({f, 20.0 * std::log10(gainSum / 2.0)});
  }
  return points;
}

void WriteResponseSvg(const std::string& path, const Settings& settings, const std::string& title,
                      const std::string& subtitle) {
  // Both curves are measured before any output is opened, so a failure there leaves an existing
  // file untouched.
  const auto points = MeasureResponse(settings);
  const auto chain = MeasureChainResponse(settings);
  double maxAbs = 0.0;
  for (const auto& p : points) maxAbs = std::max(maxAbs, std::fabs(p.gainDb));
  for (const auto& p : chain) maxAbs = std::max(maxAbs, std::fabs(p.gainDb));
  const double step = maxAbs <= 9.0 ? 3.0 : (maxAbs <= 21.0 ? 6.0 : 10.0);
  // The half-height is a whole number of steps with at least 1 dB to spare: a peak of 7.5 dB gives
  // steps of 3 and a span of 9, a peak of 10 gives 6 and 12. A flat curve still gets 6.
  const double span = std::max(6.0, std::ceil((maxAbs + 1.0) / step) * step);

  const double width = 960, height = 540;
  const double left = 80, top = 60, plotWidth = 840, plotHeight = 400;
  const double fMin = 20.0, fMax = 20000.0;
  // Logarithmic: 20 Hz lands at 80, about 632 Hz at 500 and 20000 Hz at 920.
  auto x = [&](double f) { return left + plotWidth * std::log10(f / fMin) / std::log10(fMax / fMin); };
  // SVG's y grows downward, so +span is at 60, 0 dB at 260 and -span at 460.
  auto y = [&](double db) { return top + plotHeight * (span - db) / (2.0 * span); };

  std::ostringstream svg;
  svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << ' ' << height << "\" font-family=\"sans-serif\" font-size=\"13\""
      // The plot's mapping, so that a reader (or a test) can turn points
      // back into hertz and decibels.
      << " data-plot-left=\"" << left << "\" data-plot-top=\"" << top << "\" data-plot-width=\"" << plotWidth
      << "\" data-plot-height=\"" << plotHeight << "\" data-min-hz=\"" << fMin << "\" data-max-hz=\"" << fMax
      << "\" data-top-db=\"" << span << "\" data-bottom-db=\"" << -span << "\">\n"
      << "<title>" << title << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"24\" font-size=\"18\" font-weight=\"bold\">" << title << "</text>\n"
      << "<text id=\"subtitle\" x=\"" << left << "\" y=\"40\" font-size=\"12\">" << subtitle << "</text>\n";
  // Grid: frequencies 1-2-5 per decade, levels every step dB.
  svg << "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  const double gridHz[] = {20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000};
  for (double f : gridHz) {
    svg << "<line x1=\"" << Num(x(f)) << "\" y1=\"" << top << "\" x2=\"" << Num(x(f)) << "\" y2=\"" << top + plotHeight
        << "\"/>\n";
  }
  for (double db = -span; db <= span + 1e-9; db += step) {
    // The exact comparison with 0 works because span and step are whole numbers and span is a
    // multiple of step, so the loop lands on 0 itself.
    svg << "<line x1=\"" << left << "\" y1=\"" << Num(y(db)) << "\" x2=\"" << left + plotWidth << "\" y2=\""
        << Num(y(db)) << "\"" << (db == 0.0 ? " stroke=\"#999999\"" : "") << "/>\n";
  }
  svg << "</g>\n<g fill=\"#333333\">\n";
  for (double f : gridHz) {
    svg << "<text x=\"" << Num(x(f)) << "\" y=\"" << top + plotHeight + 20 << "\" text-anchor=\"middle\">"
        << FrequencyLabel(f) << "</text>\n";
  }
  for (double db = -span; db <= span + 1e-9; db += step) {
    // y places the text's baseline; the 4 units bring the figures level with their grid line.
    svg << "<text x=\"" << left - 10 << "\" y=\"" << Num(y(db) + 4) << "\" text-anchor=\"end\">" << (db > 0 ? "+" : "")
        << db << "</text>\n";
  }
  svg << "<text x=\"" << left + plotWidth / 2 << "\" y=\"" << height - 20
      << "\" text-anchor=\"middle\">frequency (Hz)</text>\n"
      << "<text transform=\"translate(25 " << top + plotHeight / 2
      << ") rotate(-90)\" text-anchor=\"middle\">gain (dB)</text>\n</g>\n";
  // Band centres.
  svg << "<g stroke=\"#e07b00\" stroke-dasharray=\"4 4\" stroke-width=\"1\">\n";
  for (std::size_t i = 0; i < bandCentresHz.size(); ++i) {
    const double f = bandCentresHz[i];
    svg << "<line class=\"band\" data-hz=\"" << f << "\" x1=\"" << Num(x(f)) << "\" y1=\"" << top << "\" x2=\""
        << Num(x(f)) << "\" y2=\"" << top + plotHeight << "\"/>\n";
  }
  svg << "</g>\n<g fill=\"#e07b00\" font-size=\"11\" text-anchor=\"middle\">\n";
  for (std::size_t i = 0; i < bandCentresHz.size(); ++i) {
    const double f = bandCentresHz[i];
    // A band without a setting is labelled +0.0.
    const float gain = settings.eqDb[i].value_or(0.0f);
    char label[48];
    std::snprintf(label, sizeof label, "%s %+.1f", FrequencyLabel(f).c_str(), static_cast<double>(gain));
    svg << "<text x=\"" << Num(x(f)) << "\" y=\"" << top - 6 << "\">" << label << "</text>\n";
  }
  // Each piece of text closes the element the one before left open, so these blocks cannot be
  // reordered on their own.
  svg << "</g>\n<polyline id=\"response\" fill=\"none\" stroke=\"#1f5fbf\" stroke-width=\"2\" points=\"";
  for (std::size_t i = 0; i < points.size(); ++i) {
    svg << (i ? " " : "") << Num(x(points[i].frequencyHz)) << ',' << Num(y(points[i].gainDb));
  }
  svg << "\"/>\n<polyline id=\"chain\" fill=\"none\" stroke=\"#c0392b\" stroke-width=\"2\" points=\"";
  for (std::size_t i = 0; i < chain.size(); ++i) {
    svg << (i ? " " : "") << Num(x(chain[i].frequencyHz)) << ',' << Num(y(chain[i].gainDb));
  }
  // The legend, in the plot's lower left corner.
  svg << "\"/>\n<g font-size=\"12\">\n"
      << "<line x1=\"" << left + 12 << "\" y1=\"" << top + plotHeight - 34 << "\" x2=\"" << left + 42 << "\" y2=\""
      << top + plotHeight - 34 << "\" stroke=\"#1f5fbf\" stroke-width=\"2\"/>\n"
      << "<text x=\"" << left + 50 << "\" y=\"" << top + plotHeight - 30 << "\">equaliser alone (impulse)</text>\n"
      << "<line x1=\"" << left + 12 << "\" y1=\"" << top + plotHeight - 16 << "\" x2=\"" << left + 42 << "\" y2=\""
      << top + plotHeight - 16 << "\" stroke=\"#c0392b\" stroke-width=\"2\"/>\n"
      << "<text x=\"" << left + 50 << "\" y=\"" << top + plotHeight - 12
      << "\">whole chain at these controls, steady state, " << chainSweepDbfs << " dBFS sine</text>\n</g>\n";
  // SVG paints in document order, so the frame, written last, lies over the grid and the curves.
  svg << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << plotWidth << "\" height=\"" << plotHeight
      << "\" fill=\"none\" stroke=\"#333333\"/>\n</svg>\n";

  if (path == "-") {
    // "-" is standard output, as for every other file the tool takes.
    const std::string text = svg.str();
    // fwrite may only fill the buffer; the flush brings out an error such as a full disk while it
    // can still be reported.
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
      throw std::runtime_error("(stdout): cannot write the picture");
    }
    return;
  }
  std::ofstream out(path, std::ios::binary);
  out << svg.str();
  // Closing writes out what is still buffered, so the test must come after it. A failed open or
  // write also leaves the stream in a failed state, so this one test covers all three.
  out.close();
  if (!out) throw std::runtime_error(path + ": cannot write the picture");
}

}  // namespace vorni::cli
