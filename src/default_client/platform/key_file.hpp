// A desktop-entry style key file ("[Group]", "key=value", "# comment") kept as its lines, so
// that editing one key leaves every other line exactly as it was. Enough of the format for
// mimeapps.list and desktop entries: locale-suffixed keys are ordinary keys here.
//
// A value type; not synchronised. Duplicate groups are treated as one group; for a key given
// more than once the last line wins when reading, and every line of it is changed when writing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::default_client::platform {

class KeyFile {
 public:
  // Splits `text` into lines; never fails (lines that are neither group, entry nor comment are
  // kept and ignored).
  static KeyFile parse(std::string_view text);

  // The value of `key` in `group` (after the '=', surrounding blanks removed), if present.
  std::optional<std::string> get(std::string_view group, std::string_view key) const;
  // The value read as a ';'-separated list ("\;" escapes a separator); empty items dropped.
  std::vector<std::string> get_list(std::string_view group, std::string_view key) const;

  // Rewrites every line of `key` in `group` to "key=value"; when there is none, adds the line
  // after the group's last entry, or adds the group at the end of the file.
  void set(std::string_view group, std::string_view key, std::string_view value);
  void set_list(std::string_view group, std::string_view key, const std::vector<std::string>& items);
  // Removes the lines of `key` in `group`.
  void remove(std::string_view group, std::string_view key);

  // The lines joined with "\n", ending with a newline unless empty.
  std::string text() const;

 private:
  struct Line {
    std::string text;
    std::string group;  // the group the line belongs to ("" before the first header)
    bool is_header = false;
    std::optional<std::string> key;
  };
  static Line classify(std::string text, const std::string& current_group);
  std::vector<Line> lines_;
};

}  // namespace velmora::default_client::platform
