// The Prometheus text exposition format, version 0.0.4.
//
// Per family: "# HELP name text", "# TYPE name type", then one line per sample:
// name{label="value",...} value. Histograms give name_bucket lines (cumulative, with an "le"
// label after the family's labels, ending with le="+Inf"), then name_sum and name_count. Help
// texts escape "\" and line feeds; label values also escape '"'. Numbers are written in the
// shortest form that reads back exactly; infinities and NaN as +Inf, -Inf and NaN.
#pragma once

#include <span>
#include <string>

#include "internal/metrics/registry.h"

namespace brelmoth::metrics {

// "text/plain; version=0.0.4; charset=utf-8"
extern const char kTextContentType[];

std::string FormatText(std::span<const FamilySnapshot> families);

// A sample value as the format writes it.
std::string FormatValue(double v);

}  // namespace brelmoth::metrics
