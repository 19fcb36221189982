// What ddsconv does with each input: the folder walk, the output names and their collisions.
#pragma once

#include <istream>
#include <string>
#include <vector>

namespace cli {

struct Item {
  std::string input;    // as given, or as found in a folder (the folder's name joined with it)
  std::string output;   // the DDS file to write; empty when the input is not converted
  std::string refusal;  // non-empty: not converted, and this is its result message
  bool fails = true;    // whether the refusal fails the run; non-images found in a folder do not
};

// Reads the names of a --files-from list: one per line, or each ended by NUL when nul is
// set (the last one may lack its end). Empty names are dropped. False when the stream fails.
bool read_names(std::istream& in, bool nul, std::vector<std::string>& names);

// One item per input, in order; a folder stands for the regular files in it (with recursive,
// also those in its subfolders, without following links to folders), sorted by name, each
// written to out_dir at its place below the folder. Subfolders that are not walked and a
// folder with no files at all are skipped items, so that nothing given passes in silence.
// An input whose extension is not accepted is refused, and so is one whose output an earlier
// input already writes: the run never overwrites its own output.
std::vector<Item> plan(const std::vector<std::string>& inputs, const std::string& out_dir, bool recursive);

}  // namespace cli
