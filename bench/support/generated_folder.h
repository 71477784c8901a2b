// The folders that benchmarks fill with generated data (a tree of files, a set of
// text files) and keep between runs. A benchmark writes only into a folder it
// made itself or an empty one: a folder named on the command line that holds
// anything else is refused, never emptied.
#pragma once

#include <string>

namespace vorlisk::bench {

enum class GeneratedFolder {
  complete,  // `marker` is there: the data of an earlier run, to use as it is
  empty,     // made now, found empty, or left half-made by an earlier run (emptied): generate into it
  refused,   // holds other files, or is no folder: the reason went to standard error
};

// Readies `root` for a generator whose data is complete once `marker` (a file
// name inside `root`) exists. On `empty`, `root` exists, is empty but for a
// mark saying this generator is at work, and the caller generates into it,
// then calls `finish_generated_folder`.
GeneratedFolder prepare_generated_folder(const std::string& root, const std::string& marker);

// Records the data of `root` as complete: writes `marker` and drops the
// at-work mark. False (with a message) when the marker cannot be written.
bool finish_generated_folder(const std::string& root, const std::string& marker);

// Generates into `root` (readied and finished as above) `top` folders t0...,
// each with `sub` folders s0..., each with `files` files file0.dat...; file N
// holds the text of N when `numbered`, else nothing. True when the data is
// complete, made now or by an earlier run; false when `root` was refused.
bool generate_file_tree(const std::string& root, const std::string& marker, int top, int sub, int files,
                        bool numbered);

}  // namespace vorlisk::bench
