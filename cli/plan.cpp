#include "cli/plan.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <system_error>

#include "convert/names.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// Paths are UTF-8 text; std::filesystem would read a narrow string in the ANSI code page on
// Windows.
fs::path from_utf8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string to_utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

const char* const NOT_AN_IMAGE = "not an accepted image extension";

Item file_item(const std::string& input, const fs::path& out_dir, const fs::path& below) {
  Item item{input, {}, {}, true};
  if (!conv::is_accepted(input)) {
    item.refusal = std::string("refused: ") + NOT_AN_IMAGE;
  } else {
    item.output = to_utf8(out_dir / below / from_utf8(conv::dds_name(input)));
  }
  return item;
}

// The folder's entries in name order; with recursive, a subfolder's items stand at its
// name's place. A folder that cannot be read is one refused item, and the walk goes on.
void walk_folder(const fs::path& folder, const fs::path& below, const fs::path& out_dir, bool recursive,
                 std::vector<Item>& items) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) {
    items.push_back({to_utf8(folder), {}, "refused: cannot read the folder: " + ec.message(), true});
    return;
  }
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
  for (const fs::directory_entry& e : entries) {
    std::error_code type_ec;
    if (e.is_regular_file(type_ec)) {
      Item item = file_item(to_utf8(e.path()), out_dir, below);
      if (!item.refusal.empty()) {
        item.refusal = std::string("skipped: ") + NOT_AN_IMAGE;
        item.fails = false;
      }
      items.push_back(std::move(item));
    } else if (e.is_directory(type_ec)) {
      // A link to a folder is not followed: it may lead back up the tree. A folder that is
      // not walked still gets its line, or a run without -r would pass over it in silence.
      if (!recursive) {
        items.push_back({to_utf8(e.path()), {}, "skipped: a folder (-r walks into it)", false});
      } else if (e.is_symlink(type_ec)) {
        items.push_back({to_utf8(e.path()), {}, "skipped: a link to a folder, not followed", false});
      } else {
        walk_folder(e.path(), below / e.path().filename(), out_dir, recursive, items);
      }
    }
  }
}

}  // namespace

bool read_names(std::istream& in, bool nul, std::vector<std::string>& names) {
  for (std::string name; std::getline(in, name, nul ? '\0' : '\n');) {
    if (!name.empty()) names.push_back(std::move(name));
  }
  return !in.bad();
}

std::vector<Item> plan(const std::vector<std::string>& inputs, const std::string& out_dir, bool recursive) {
  std::vector<Item> items;
  for (const std::string& input : inputs) {
    std::error_code ec;
    if (fs::is_directory(from_utf8(input), ec)) {
      const std::size_t before = items.size();
      walk_folder(from_utf8(input), {}, from_utf8(out_dir), recursive, items);
      if (items.size() == before) items.push_back({input, {}, "skipped: no files in the folder", false});
    } else {
      items.push_back(file_item(input, from_utf8(out_dir), {}));
    }
  }
  std::map<std::string, std::size_t> writer;  // output path -> the item that writes it
  for (std::size_t k = 0; k < items.size(); ++k) {
    Item& item = items[k];
    if (item.output.empty()) continue;
    const auto [it, fresh] = writer.try_emplace(to_utf8(from_utf8(item.output).lexically_normal()), k);
    if (fresh) continue;
    item.refusal = "refused: " + items[it->second].input + " already writes " + item.output;
    item.output.clear();
  }
  return items;
}

}  // namespace cli
