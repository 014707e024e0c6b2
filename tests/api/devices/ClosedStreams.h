#pragma once

// What the closed-streams test and the programs it starts agree on.

namespace closed_streams {

// The status of a run that did what it should: neither 0 nor 1, so that a plain return or a
// failed start cannot pass for it.
inline constexpr int kAnswered = 7;
inline constexpr int kNoServer = 2;
inline constexpr int kNoControlData = 3;
inline constexpr int kNotFlushed = 4;
inline constexpr int kWrongCounts = 5;
inline constexpr int kUsage = 64;

inline constexpr char kProgramOutLine[] = "closed streams: the program's stdout line";
inline constexpr char kProgramErrLine[] = "closed streams: the program's stderr line";
inline constexpr char kKitOutLine[] = "closed streams: the kit's stdout line";
inline constexpr char kKitErrLine[] = "closed streams: the kit's stderr line";
inline constexpr int kKitLines = 3;

}  // namespace closed_streams
