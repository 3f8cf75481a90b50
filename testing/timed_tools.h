// FFmpeg and FFprobe timed for benchmarks: a benchmark program linked as
// "ffmpeg" and "ffprobe" into a folder put first on PATH runs the real tool
// and notes how long it took, so a whole run can be set against the time of
// its children.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

namespace qvn::testing {

// What a child run is for, from the tool's name and its arguments.
using ChildKind = std::function<std::string(const std::string& tool, char** argv)>;

// In a program started as "ffmpeg" or "ffprobe": runs the real tool found on
// the PATH from before time_tools_through, notes "<kind> <seconds>" in the
// current child log and returns the tool's exit status. nullopt for any
// other program name (the benchmark itself).
std::optional<int> run_as_timed_tool(char** argv, const ChildKind& kind_of);

// Links "ffmpeg" and "ffprobe" to this program in dir/"bin" and puts that
// folder first on PATH.
void time_tools_through(const std::filesystem::path& dir);

// Where the children of the next measured run note their times.
void set_child_log(const std::filesystem::path& log);

struct ChildTimes {
  double seconds = 0.0;
  double wall_seconds = 0.0;  // while at least one child ran (overlaps once)
  int runs = 0;
  std::map<std::string, std::pair<int, double>> kinds;  // runs and seconds
  // "<kind> <runs> x <seconds> s, " for each kind.
  std::string summary() const;
};
ChildTimes read_child_log(const std::filesystem::path& log);

}  // namespace qvn::testing
