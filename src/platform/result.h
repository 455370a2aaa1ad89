// Result codes shared by every layer: 0 success, 1 failure, 3 checksum mismatch.
#pragma once

namespace kivor {

inline constexpr int kOk = 0;
inline constexpr int kFail = 1;
inline constexpr int kChecksumMismatch = 3;

}  // namespace kivor
