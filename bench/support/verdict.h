// The one word a benchmark prints beside a figure that has a target: "met", or
// "MISSED" so that a missed target stands out in any output.
#pragma once

namespace vorlisk::bench {

inline const char* verdict(bool met) { return met ? "met" : "MISSED"; }

}  // namespace vorlisk::bench
