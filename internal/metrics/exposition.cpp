/*
 * Writes gathered metric families as one text, with the helpers appending to a single string owned
 * by FormatText. Each family gets two header lines, then one line per series, or a run of lines
 * per series for a histogram. All sample lines go through appendSample, and bucket bounds share
 * the number formatting of sample values. A family without series still gets its header lines.
 */
#include "internal/metrics/exposition.h"

#include <fmt/format.h>

#include <cmath>

namespace brelmoth::metrics {

const char kTextContentType[] = "text/plain; version=0.0.4; charset=utf-8";

namespace {

std::string_view typeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// Works byte by byte, which leaves UTF-8 text whole, since the bytes of a multi-byte character are
// all 0x80 or above. With escapeQuote, a"b becomes a\"b; unescaped, that quote would end the label
// value.
void appendEscaped(std::string& out, std::string_view text, bool escapeQuote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        out += escapeQuote ? "\\\"" : "\"";
        break;
      default:
        out += c;
    }
  }
}

void appendValue(std::string& out, double v) {
  // Caught before fmt, which would spell these "nan" and "inf".
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}

// name{labels[,le="bound"]} value\n
void appendSample(std::string& out, const FamilyDesc& desc, std::string_view suffix,
                  const SeriesSnapshot& series, const std::string* le, double value) {
  out += desc.name;
  out += suffix;
  if (!desc.labelNames.empty() || le != nullptr) {
    out += '{';
    // Names and values pair up by index, so labelValues needs an entry for each label name.
    for (size_t i = 0; i < desc.labelNames.size(); ++i) {
      if (i > 0) out += ',';
      out += desc.labelNames[i];
      out += "=\"";
      appendEscaped(out, series.labelValues[i], true);
      out += '"';
    }
    if (le != nullptr) {
      if (!desc.labelNames.empty()) out += ',';
      out += "le=\"";
      out += *le;
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  appendValue(out, value);
  out += '\n';
}

void appendHistogram(std::string& out, const FamilyDesc& desc, const SeriesSnapshot& series,
                     std::span<const std::string> bounds) {
  // Nothing is summed here: bucketCounts must arrive cumulative, with an entry for each bound.
  for (size_t i = 0; i < bounds.size(); ++i) {
    appendSample(out, desc, "_bucket", series, &bounds[i],
                 static_cast<double>(series.bucketCounts[i]));
  }
  static const std::string kInf = "+Inf";
  // Taken from count, as is the _count line, so the two agree.
  appendSample(out, desc, "_bucket", series, &kInf, static_cast<double>(series.count));
  appendSample(out, desc, "_sum", series, nullptr, series.sum);
  appendSample(out, desc, "_count", series, nullptr, static_cast<double>(series.count));
}

}  // namespace

std::string FormatValue(double v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string FormatText(std::span<const FamilySnapshot> families) {
  std::string out;
  for (const FamilySnapshot& family : families) {
    const FamilyDesc& desc = family.desc;
    out += "# HELP ";
    out += desc.name;
    out += ' ';
    appendEscaped(out, desc.help, false);
    out += "\n# TYPE ";
    out += desc.name;
    out += ' ';
    out += typeName(desc.type);
    out += '\n';
    std::vector<std::string> bounds;
    for (double b : desc.buckets) bounds.push_back(FormatValue(b));
    for (const SeriesSnapshot& series : family.series) {
      if (desc.type == MetricType::kHistogram) {
        appendHistogram(out, desc, series, bounds);
      } else {
        appendSample(out, desc, "", series, nullptr, series.value);
      }
    }
  }
  return out;
}

}  // namespace brelmoth::metrics
