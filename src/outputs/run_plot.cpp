// SPDX-License-Identifier: Apache-2.0
#include "outputs/run_plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "outputs/png_image.h"

// The empty column is the starting state of each new column, and its length fixes the number of
// floats in a column. Columns are merged again and again, so the merge function must also work on
// columns that are themselves merged or still empty.
ColumnSeries::ColumnSeries(std::vector<float> empty, std::size_t span, Merge merge)
    : empty_(std::move(empty)), span_(span), merge_(std::move(merge)) {}

// Finds the column for a position, counted in the caller's units: hops for the scores, samples for
// the other two series. If the limit were 4 columns, position 9 at span 1 would merge twice, to
// span 4, and land in column 2. The pointer holds only until the next call, which may move or
// merge the values.
float* ColumnSeries::columnAt(std::size_t at) {
  while (at / span_ >= kMaxPlotColumns) mergePairs();
  // Computed after the merging, which changes the span. Positions passed over on the way get empty
  // columns.
  const std::size_t index = at / span_;
  while (columns() <= index) values_.insert(values_.end(), empty_.begin(), empty_.end());
  return &values_[index * empty_.size()];
}

// Halves the number of columns in place, from left to right: of five, 0 and 1 go to 0, 2 and 3 go
// to 1, and 4 goes alone to 2. A target never lies to the right of its sources, so no column is
// overwritten before it is read.
void ColumnSeries::mergePairs() {
  const std::size_t width = empty_.size();
  const std::size_t count = columns();
  for (std::size_t i = 0; i < count; i += 2) {
    float* into = &values_[(i / 2) * width];
    if (i / 2 != i) std::copy_n(&values_[i * width], width, into);
    if (i + 1 < count) merge_(into, &values_[(i + 1) * width]);
  }
  values_.resize((count + 1) / 2 * width);
  // Doubled along with the merge, so that dividing a position by the span still finds the column
  // that holds it.
  span_ *= 2;
}

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
// The largest size_t, so that classes that never reached the threshold sort after every window
// index.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The picture's layout, in SVG user units (pixels).
constexpr double kWidth = 1200;
constexpr double kLeft = 230;  // class names
// With the 230 at the left, this leaves 130 units at the right for the legend.
constexpr double kPlotWidth = 840;
constexpr double kBandTop = 40;
constexpr double kBandHeight = 128;
constexpr double kRowHeight = 16;

// Text for XML: the five special characters escaped, and bytes that are not
// UTF-8, or are control characters XML does not allow, replaced by '?'.
std::string escapeXml(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length of the sequence: 0xC3 >> 5 is 6, so two
    // bytes. A continuation byte in this place matches no case and gives 0.
    std::size_t length = c < 0x80         ? 1
                         : (c >> 5) == 6  ? 2
                         : (c >> 4) == 14 ? 3
                         : (c >> 3) == 30 ? 4
                                          : 0;
    // Each further byte must begin with the bits 10; a wrong byte, or the end of the text, marks
    // the sequence as bad.
    for (std::size_t k = 1; length != 0 && k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) >> 6) != 2) length = 0;
    }
    // Only one byte is skipped, so reading resumes at the very next one: 0xE2 followed by A gives
    // ?A.
    if (length == 0 || (c < 0x20 && c != '\t' && c != '\n')) {
      out += '?';
      ++i;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out.append(text, i, length);
    }
    i += length;
  }
  return out;
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// From a minute up, the smaller unit is cut, not rounded: 75.8 gives "1 min 15 s", and 3725 gives
// "1 h 02 min".
std::string duration(double seconds) {
  char text[64];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.3f s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  } else {
    std::snprintf(text, sizeof text, "%d h %02d min", static_cast<int>(seconds) / 3600,
                  static_cast<int>(seconds) % 3600 / 60);
  }
  return text;
}

// Without a kept aspect ratio the picture is stretched to the given box, so its pixel count does
// not affect where it lies in the plot.
std::string image(double x, double y, double width, double height, const std::string& png) {
  return "<image x=\"" + number(x) + "\" y=\"" + number(y) + "\" width=\"" + number(width) +
         "\" height=\"" + number(height) +
         "\" preserveAspectRatio=\"none\" image-rendering=\"optimizeSpeed\" "
         "style=\"image-rendering:pixelated\" "
         "href=\"data:image/png;base64," +
         encodeBase64(png) + "\"/>\n";
}

// Ticks every `step` seconds, labelled in seconds, minutes or hours as the
// duration suits.
std::string timeAxis(double seconds, double y) {
  static const double kSteps[] = {0.1, 0.2, 0.5, 1,    2,    5,    10,    15,    30,    60,   120,
                                  300, 600, 900, 1800, 3600, 7200, 10800, 21600, 43200, 86400};
  // The longest step stays in force when even it would give more than 8 intervals.
  double step = kSteps[sizeof kSteps / sizeof kSteps[0] - 1];
  for (double candidate : kSteps) {
    // Takes the first step with at most 8 intervals: for 60 s, a step of 5 gives 12 and 10 gives
    // 6, so the ticks stand 10 s apart.
    if (seconds / candidate <= 8) {
      step = candidate;
      break;
    }
  }
  // Chosen by the duration and not by the step, so labels can be fractions: 7200 s has a step of
  // 900 s and labels such as "0.25 h".
  const double unit = seconds < 120 ? 1 : seconds < 7200 ? 60 : 3600;
  const char* unitName = seconds < 120 ? "s" : seconds < 7200 ? "min" : "h";
  std::string svg = "<g id=\"time-axis\" font-size=\"11\" text-anchor=\"middle\">\n";
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(y) + "\" x2=\"" +
         number(kLeft + kPlotWidth) + "\" y2=\"" + number(y) + "\" stroke=\"black\"/>\n";
  // The small margin keeps the last tick: for 0.3 s, 3 * 0.1 comes out just above 0.3.
  for (int i = 0; i * step <= seconds + 1e-9; ++i) {
    // The duration must be above zero; svg() passes at least the length of one sample.
    const double x = kLeft + i * step / seconds * kPlotWidth;
    char label[32];
    std::snprintf(label, sizeof label, "%g %s", i * step / unit, unitName);
    svg += "<line x1=\"" + number(x) + "\" y1=\"" + number(y) + "\" x2=\"" + number(x) +
           "\" y2=\"" + number(y + 5) + "\" stroke=\"black\"/><text x=\"" + number(x) + "\" y=\"" +
           number(y + 18) + "\">" + label + "</text>\n";
  }
  return svg + "</g>\n";
}

// Renderers smooth an image they stretch, and most ignore
// image-rendering: pixels repeated (columns up to the picture's width, each
// row `rowRepeat` times) keep cells sharp.
std::string sharpPng(const std::vector<unsigned char>& pixels, std::size_t width,
                     std::size_t height, std::size_t rowRepeat) {
  // The width must not be 0. For 300 columns, 840 / 300 gives 2 and a picture 600 pixels wide;
  // above 420 columns nothing is repeated.
  const std::size_t columnRepeat =
      std::max<std::size_t>(1, static_cast<std::size_t>(kPlotWidth) / width);
  std::vector<unsigned char> repeated;
  repeated.reserve(width * columnRepeat * height * rowRepeat);
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t copy = 0; copy < rowRepeat; ++copy) {
      for (std::size_t column = 0; column < width; ++column) {
        repeated.insert(repeated.end(), columnRepeat, pixels[row * width + column]);
      }
    }
  }
  return encodeGrayPng(repeated, width * columnRepeat, height * rowRepeat);
}

unsigned char shade(double fraction) {
  // 0 becomes white (255), 1 black (0), and 0.25 gives 191. With the arguments in this order, max
  // turns a NaN into 0, which is drawn white.
  const double clamped = std::min(1.0, std::max(0.0, fraction));
  return static_cast<unsigned char>(std::lround(255.0 * (1.0 - clamped)));
}

}  // namespace

namespace {

ColumnSeries::Merge largestOf(std::size_t width) {
  // The width is captured by value, because the series keeps this function after largestOf has
  // returned.
  return [width](float* into, const float* from) {
    for (std::size_t i = 0; i < width; ++i) into[i] = std::max(into[i], from[i]);
  };
}

}  // namespace

// Members are initialised in the order of their declaration, and the later ones read settings_, so
// it must stay declared before them. They cannot use the parameter, which has been moved from. A
// score column starts as one hop, an envelope column as one sample and a spectrogram column as one
// frame.
RunPlot::RunPlot(PlotSettings settings)
    : settings_(std::move(settings)),
      scores_(std::vector<float>(settings_.names->size(), 0.0f), 1,
              largestOf(settings_.names->size())),
      // Each column: the smallest and the largest sample.
      envelope_({kInf, -kInf}, 1,
                [](float* into, const float* from) {
                  // From the infinite starting values, the first sample sets both ends, and
                  // merging in an empty column changes nothing.
                  into[0] = std::min(into[0], from[0]);
                  into[1] = std::max(into[1], from[1]);
                }),
      // Each column: the sums of its frames' 64 bands, and how many frames.
      spectrogram_(std::vector<float>(65, 0.0f), settings_.spectrogramFrameSamples,
                   [](float* into, const float* from) {
                     // Sums and counts are added separately, so that svg() gets a true average
                     // after merges: 6 over 2 frames and 1 over 1 frame give 7 / 3, not the mean
                     // of 3 and 1.
                     for (int i = 0; i < 65; ++i) into[i] += from[i];
                   }),
      maxima_(settings_.names->size(), 0.0f),
      firstReached_(settings_.names->size(), kNone) {}

void RunPlot::addSamples(const float* samples, std::size_t count) {
  // The envelope is drawn only when there is no spectrogram.
  if (settings_.spectrogramFrames > 0) return;
  for (std::size_t i = 0; i < count; ++i) {
    // Fetched again for each sample, because a call may merge or move the columns and leave an
    // older pointer invalid.
    float* column = envelope_.columnAt(samplesSeen_ + i);
    column[0] = std::min(column[0], samples[i]);
    column[1] = std::max(column[1], samples[i]);
  }
  // Chunks are taken to follow one another without a gap, so this is the position of the next
  // chunk's first sample.
  samplesSeen_ += count;
}

void RunPlot::addWindow(std::size_t index, const float* scores, const float* spectrogram) {
  // The hops a window covers, rounded up: 1000 samples with a hop of 400 give 3, so window 2 marks
  // hops 2, 3 and 4.
  const std::size_t hops =
      std::max<std::size_t>(1, (settings_.windowSamples + settings_.hopSamples - 1) /
                                   std::max<std::size_t>(settings_.hopSamples, 1));
  for (std::size_t hop = index; hop < index + hops; ++hop) {
    float* column = scores_.columnAt(hop);
    // Keeps the larger score, since overlapping windows share hops and a merged column stands for
    // several of them.
    for (std::size_t i = 0; i < maxima_.size(); ++i) column[i] = std::max(column[i], scores[i]);
  }
  for (std::size_t i = 0; i < maxima_.size(); ++i) {
    // Window 0 sets the maxima outright, so it must come before the others.
    maxima_[i] = index == 0 ? scores[i] : std::max(maxima_[i], scores[i]);
    // Only the first window at or above the threshold is kept, so windows must arrive in rising
    // order.
    if (firstReached_[i] == kNone && scores[i] >= settings_.threshold) firstReached_[i] = index;
  }
  if (settings_.spectrogramFrames == 0 || spectrogram == nullptr) return;
  // Where windows overlap, the later window's frames are drawn.
  const std::size_t start = index * settings_.hopSamples;
  // Frames wait for one window, because only now is it known where the next begins. With old
  // frames at 0, 100, 200 and 300 and a new window at 200, only those at 0 and 100 are added.
  if (framesPending_) commitFrames(pendingStart_, start);
  pendingFrames_.assign(spectrogram, spectrogram + settings_.spectrogramFrames * 64);
  pendingStart_ = start;
  framesPending_ = true;
}

// The end position itself is excluded. Frame positions only rise, so the first one at or past the
// end stops the loop.
void RunPlot::commitFrames(std::size_t firstSample, std::size_t beforeSample) {
  for (std::size_t frame = 0; frame < settings_.spectrogramFrames; ++frame) {
    const std::size_t at = firstSample + frame * settings_.spectrogramFrameSamples;
    if (at >= beforeSample) break;
    float* column = spectrogram_.columnAt(at);
    for (std::size_t bin = 0; bin < 64; ++bin) column[bin] += pendingFrames_[frame * 64 + bin];
    // The 65th value counts the frames, for the division in svg().
    column[64] += 1.0f;
  }
}

void RunPlot::finish(std::size_t totalSamples) {
  totalSamples_ = totalSamples;
  // No later window cuts the last one, so the end of the input does. The + 1 lets its first frame
  // through even when the input ends at or before the window's start.
  if (framesPending_) commitFrames(pendingStart_, std::max(totalSamples, pendingStart_ + 1));
  framesPending_ = false;
}

// Picks by largest score, then orders by time. With maxima 0.9, 0.2, 0.8 and 0.6, three rows, and
// the threshold first reached in windows 5, none, 1 and 3, classes 0, 2 and 3 are picked and shown
// as 2, 3, 0. Both sorts must be stable: ties in the first keep class order, and ties in the
// second keep the highest first.
std::vector<std::size_t> RunPlot::chosenClasses() const {
  std::vector<std::size_t> classes(maxima_.size());
  for (std::size_t i = 0; i < classes.size(); ++i) classes[i] = i;
  std::stable_sort(classes.begin(), classes.end(),
                   [&](std::size_t a, std::size_t b) { return maxima_[a] > maxima_[b]; });
  // The min stops the list from growing, which would add class 0 again as filler.
  classes.resize(std::min(classes.size(), settings_.rows));
  // Rows in the order the classes were first heard above the threshold;
  // those never heard so, after them, highest first.
  std::stable_sort(classes.begin(), classes.end(), [&](std::size_t a, std::size_t b) {
    return firstReached_[a] < firstReached_[b];
  });
  return classes;
}

std::string RunPlot::svg() const {
  const double rate = static_cast<double>(settings_.sampleRate);
  // Never shorter than one sample, so that an empty input does not lead to a division by zero here
  // or in timeAxis.
  const double seconds = std::max(static_cast<double>(totalSamples_) / rate, 1.0 / rate);
  // Turns samples into user units, cut at the plot's width because the last column may span more
  // than the input.
  const auto widthOf = [&](double samples) {
    return std::min(kPlotWidth, samples / rate / seconds * kPlotWidth);
  };
  const std::vector<std::size_t> rows = chosenClasses();
  const double heatTop = kBandTop + kBandHeight + 12;
  const double axisY = heatTop + kRowHeight * static_cast<double>(rows.size());
  // Leaves room for the time labels or the legend, whichever reaches lower. The heat map starts at
  // 180, so 3 rows need max(264, 290) = 290, and 10 rows need 376.
  const double height = std::max(axisY + 36, heatTop + 110);

  char hop[32];
  std::snprintf(hop, sizeof hop, "%g", static_cast<double>(settings_.hopSamples) / rate);
  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + number(kWidth) + "\" height=\"" +
         number(height) + "\" viewBox=\"0 0 " + number(kWidth) + " " + number(height) +
         "\" font-family=\"sans-serif\">\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<text id=\"title\" x=\"10\" y=\"24\" font-size=\"15\">" + escapeXml(settings_.inputName) +
         " \xe2\x80\x94 " + duration(seconds) + " \xe2\x80\x94 model " +
         escapeXml(settings_.modelName) + " \xe2\x80\x94 hop " + hop + " s</text>\n";

  // What the model heard.
  if (settings_.spectrogramFrames > 0) {
    const std::size_t columns = spectrogram_.columns();
    float low = kInf;
    float high = -kInf;
    for (std::size_t c = 0; c < columns; ++c) {
      const float* column = spectrogram_.column(c);
      // The grey scale runs from the lowest to the highest average of the whole picture. The loop
      // condition passes over columns without frames, which have no average.
      for (std::size_t bin = 0; column[64] > 0 && bin < 64; ++bin) {
        low = std::min(low, column[bin] / column[64]);
        high = std::max(high, column[bin] / column[64]);
      }
    }
    // White from the start, so that columns without frames stay blank. At least one column is
    // made, as sharpPng divides by the width.
    std::vector<unsigned char> pixels(std::max<std::size_t>(columns, 1) * 64, 255);
    for (std::size_t c = 0; c < columns; ++c) {
      const float* column = spectrogram_.column(c);
      // When all averages are equal, high - low is 0 and cannot serve as a divisor.
      if (column[64] <= 0 || !(high > low)) continue;
      for (std::size_t bin = 0; bin < 64; ++bin) {
        // Row 0 is the top of the picture, so band 0 goes into row 63, at the bottom.
        pixels[(63 - bin) * columns + c] = shade((column[bin] / column[64] - low) / (high - low));
      }
    }
    svg += "<g id=\"spectrogram\"><title>log-mel spectrogram, 64 bands</title>\n" +
           image(kLeft, kBandTop, widthOf(static_cast<double>(columns * spectrogram_.span())),
                 kBandHeight, sharpPng(pixels, std::max<std::size_t>(columns, 1), 64, 1)) +
           "</g>\n";
    svg += "<text x=\"" + number(kLeft - 8) + "\" y=\"" + number(kBandTop + kBandHeight / 2) +
           "\" font-size=\"12\" text-anchor=\"end\">spectrogram</text>\n";
  } else {
    const double middle = kBandTop + kBandHeight / 2;
    std::string top;
    std::string bottom;
    for (std::size_t c = 0; c < envelope_.columns(); ++c) {
      const float* column = envelope_.column(c);
      if (column[0] > column[1]) continue;  // no sample
      const double x = kLeft + widthOf((static_cast<double>(c) + 0.5) * envelope_.span());
      // In SVG y grows downwards: with the middle at 104, a sample of 1 lies at 40, the top of the
      // band, and -1 at 168.
      top += (top.empty() ? "M" : " L") + number(x) + " " +
             number(middle - column[1] * kBandHeight / 2);
      // Each new point goes in front, so the lower edge runs from right to left and closes the
      // outline that the upper edge began.
      bottom = " L" + number(x) + " " + number(middle - column[0] * kBandHeight / 2) + bottom;
    }
    svg += "<g id=\"envelope\"><title>waveform envelope</title>\n";
    if (!top.empty())
      svg += "<path d=\"" + top + bottom +
             " Z\" fill=\"#555\" stroke=\"#555\" stroke-width=\"0.5\"/>\n";
    svg += "</g>\n<text x=\"" + number(kLeft - 8) + "\" y=\"" + number(middle) +
           "\" font-size=\"12\" text-anchor=\"end\">waveform</text>\n";
  }

  // The classes: one row each, columns of the largest score they cover. The
  // last window may reach past the input's end (a partial window): columns
  // that start after the end are left out, and the one holding the end is
  // cut there by the clipping viewport.
  const std::size_t hopSamples = std::max<std::size_t>(settings_.hopSamples, 1);
  const std::size_t span = scores_.span();
  // Both divisions round up: 1000 samples with a hop of 400 make 3 hops, and with a span of 2
  // these take 2 columns.
  const std::size_t hopsToEnd =
      std::max<std::size_t>((totalSamples_ + hopSamples - 1) / hopSamples, 1);
  const std::size_t shown = std::min(scores_.columns(), (hopsToEnd + span - 1) / span);
  const std::size_t columns = std::max<std::size_t>(shown, 1);
  std::vector<unsigned char> pixels(columns * std::max<std::size_t>(rows.size(), 1), 255);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    for (std::size_t c = 0; c < shown; ++c) {
      // Scores are shaded as they are, without the spectrogram's stretching, so the greys match
      // the legend from 0 to 1.
      pixels[r * columns + c] = shade(scores_.column(c)[rows[r]]);
    }
  }
  svg += "<g id=\"heatmap\">\n";
  if (!rows.empty()) {
    const double mapHeight = kRowHeight * static_cast<double>(rows.size());
    // Not cut here, so that the cells keep their time scale: the 2 columns above stand for 1600
    // samples of 1000, which is 1344 units, and the viewport shows 840 of them.
    const double fullWidth =
        static_cast<double>(shown * span * hopSamples) / rate / seconds * kPlotWidth;
    svg += "<svg x=\"" + number(kLeft) + "\" y=\"" + number(heatTop) + "\" width=\"" +
           number(std::min(fullWidth, kPlotWidth)) + "\" height=\"" + number(mapHeight) +
           "\" overflow=\"hidden\">\n" +
           image(0, 0, fullWidth, mapHeight, sharpPng(pixels, columns, rows.size(), 8)) +
           "</svg>\n";
  }
  svg += "<g font-size=\"12\" text-anchor=\"end\">\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The y of a text is its baseline, here 12 units below the top of its row.
    svg += "<text class=\"class-name\" x=\"" + number(kLeft - 8) + "\" y=\"" +
           number(heatTop + kRowHeight * (static_cast<double>(r) + 0.75)) + "\">" +
           escapeXml((*settings_.names)[rows[r]]) + "</text>\n";
  }
  svg += "</g>\n</g>\n";
  svg += timeAxis(seconds, axisY);

  // The legend: white 0 to black 1, the threshold marked.
  const double legendX = kLeft + kPlotWidth + 30;
  const double legendHeight = 100;
  // Clamped so that the mark stays on the bar: 0.25 lies 75 units below its top, and 1.5 lies at
  // the top, though the label still says 1.5.
  const double thresholdY =
      heatTop + legendHeight * (1.0 - std::min(1.0, std::max(0.0, double{settings_.threshold})));
  char threshold[32];
  std::snprintf(threshold, sizeof threshold, "%g", static_cast<double>(settings_.threshold));
  svg +=
      "<g id=\"legend\" font-size=\"11\">\n"
      "<defs><linearGradient id=\"score\" x1=\"0\" y1=\"1\" x2=\"0\" y2=\"0\">"
      "<stop offset=\"0\" stop-color=\"white\"/><stop offset=\"1\" stop-color=\"black\"/>"
      "</linearGradient></defs>\n";
  svg += "<rect x=\"" + number(legendX) + "\" y=\"" + number(heatTop) +
         "\" width=\"14\" height=\"" + number(legendHeight) +
         "\" fill=\"url(#score)\" stroke=\"black\" stroke-width=\"0.5\"/>\n";
  svg += "<text x=\"" + number(legendX + 18) + "\" y=\"" + number(heatTop + 9) + "\">1</text>\n";
  svg += "<text x=\"" + number(legendX + 18) + "\" y=\"" + number(heatTop + legendHeight) +
         "\">0</text>\n";
  svg += "<line x1=\"" + number(legendX - 4) + "\" y1=\"" + number(thresholdY) + "\" x2=\"" +
         number(legendX + 18) + "\" y2=\"" + number(thresholdY) +
         "\" stroke=\"red\" stroke-width=\"1.5\"/>\n";
  svg += "<text x=\"" + number(legendX + 22) + "\" y=\"" + number(thresholdY + 4) +
         "\" fill=\"red\">threshold " + threshold + "</text>\n</g>\n";
  return svg + "</svg>\n";
}

bool replaceFile(const std::string& path, const std::string& content, std::string& error) {
  // Kept in the same directory because rename cannot cross file systems. The call to mkstemp then
  // overwrites the six X characters with the name it chose.
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = std::string("cannot write beside ") + path + ": " + std::strerror(errno);
    return false;
  }
  std::size_t written = 0;
  // One write may take fewer bytes than asked, so the loop goes on from the first byte not yet
  // written. A signal's interruption is retried; other errors end the loop.
  while (written < content.size()) {
    const ssize_t n = write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool complete = written == content.size();
  // Saved at once, since umask, fchmod and close come before the message and may change errno.
  const int savedErrno = errno;
  // mkstemp makes the file private; give it the mode a new file would get.
  const mode_t mask = umask(0);
  // The mask can be read only by setting it, so the old value goes straight back. A mask of 022
  // gives the file mode 0644.
  umask(mask);
  fchmod(fd, 0666 & ~mask);
  // The close stands first in the condition so that it also runs after an incomplete write. Its
  // own failure counts too, as a write error may be reported only then.
  if (close(fd) != 0 || !complete) {
    error = std::string("cannot write ") + temporary + ": " +
            std::strerror(complete ? errno : savedErrno);
    unlink(temporary.c_str());
    return false;
  }
  // Replaces the target in one step, so an earlier file at that path stays whole until then and
  // after any failure.
  if (rename(temporary.c_str(), path.c_str()) != 0) {
    error = std::string("cannot rename ") + temporary + " to " + path + ": " + std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

// With several inputs each gets its own name: "out.svg" and "a/b.wav" give "out-b.wav.svg", and
// standard input gives "out-stdin.svg". A plot name without the suffix leads to the same results.
std::string plotPathFor(const std::string& plot, const std::string& input, bool several) {
  if (!several) return plot;
  const std::string base = input == "-" ? "stdin"
                                        : input.substr(input.find_last_of('/') == std::string::npos
                                                           ? 0
                                                           : input.find_last_of('/') + 1);
  const std::string suffix = ".svg";
  // The size is tested first, because the subtraction would wrap around for a name shorter than
  // the suffix.
  const bool hasSuffix = plot.size() >= suffix.size() &&
                         plot.compare(plot.size() - suffix.size(), suffix.size(), suffix) == 0;
  const std::string stem = hasSuffix ? plot.substr(0, plot.size() - suffix.size()) : plot;
  return stem + "-" + base + suffix;
}
