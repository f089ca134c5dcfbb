/*
 * Edits key files line by line: parse cuts the text into lines, classify notes each line's group
 * and key beside its unchanged text, and text() joins the lines again. Lookups and edits match on
 * the noted group and key, while a value is read from the line's text, so the two must agree. The
 * list functions sit on top of get and set and add only the splitting and escaping.
 */
#include "default_client/platform/key_file.hpp"

namespace velmora::default_client::platform {

namespace {

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

KeyFile::Line KeyFile::classify(std::string text, const std::string& current_group) {
  Line line{std::move(text), current_group, false, std::nullopt};
  std::string_view t = trim_blanks(line.text);
  if (t.empty() || t.front() == '#') return line;
  // Both brackets are required, so t has at least two characters here and the substr length cannot
  // wrap; "[]" gives an empty group name.
  if (t.front() == '[' && t.back() == ']') {
    line.is_header = true;
    line.group = std::string(t.substr(1, t.size() - 2));
    return line;
  }
  auto eq = t.find('=');
  if (eq != std::string_view::npos) line.key = std::string(trim_blanks(t.substr(0, eq)));
  return line;
}

KeyFile KeyFile::parse(std::string_view text) {
  KeyFile file;
  std::string group;
  // Ends when nothing follows the last newline: "a\n" is one line and comes back from text()
  // unchanged, while "a" comes back with a newline added.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    Line line = classify(std::string(raw), group);
    group = line.group;
    file.lines_.push_back(std::move(line));
  }
  return file;
}

std::optional<std::string> KeyFile::get(std::string_view group, std::string_view key) const {
  std::optional<std::string> value;
  for (const auto& line : lines_) {
    if (line.is_header || line.group != group || line.key != key) continue;
    // A key is noted only for a line with an '=', so the search succeeds; in "a=b=c" the first one
    // counts and the value is "b=c".
    auto eq = line.text.find('=');
    value = std::string(trim_blanks(std::string_view(line.text).substr(eq + 1)));
  }
  return value;
}

std::vector<std::string> KeyFile::get_list(std::string_view group, std::string_view key) const {
  std::vector<std::string> items;
  auto value = get(group, key);
  if (!value) return items;
  std::string current;
  for (std::size_t i = 0; i < value->size(); ++i) {
    char c = (*value)[i];
    // Only a backslash directly before ';' is an escape, others stay as text. "a\;b;c" gives "a;b"
    // and "c", the latter added after the loop because no ';' ends it.
    if (c == '\\' && i + 1 < value->size() && (*value)[i + 1] == ';') {
      current += ';';
      ++i;
    } else if (c == ';') {
      if (auto t = trim_blanks(current); !t.empty()) items.emplace_back(t);
      current.clear();
    } else {
      current += c;
    }
  }
  if (auto t = trim_blanks(current); !t.empty()) items.emplace_back(t);
  return items;
}

void KeyFile::set(std::string_view group, std::string_view key, std::string_view value) {
  std::string text = std::string(key) + "=" + std::string(value);
  bool found = false;
  std::optional<std::size_t> insert_after;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    Line& line = lines_[i];
    if (line.group != group) continue;
    // Remembers the group's last header or entry, so that a new line goes above the comments and
    // blanks that trail the group.
    if (line.is_header || line.key) insert_after = i;
    if (!line.is_header && line.key == key) {
      bool crlf = !line.text.empty() && line.text.back() == '\r';  // keep the file's line ends
      line.text = crlf ? text + '\r' : text;
      found = true;
    }
  }
  if (found) return;
  std::string g(group);
  if (insert_after) {
    lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(*insert_after + 1), classify(text, g));
    return;
  }
  if (!lines_.empty() && !trim_blanks(lines_.back().text).empty()) lines_.push_back(classify("", lines_.back().group));
  lines_.push_back(classify("[" + g + "]", g));
  lines_.push_back(classify(text, g));
}

void KeyFile::set_list(std::string_view group, std::string_view key, const std::vector<std::string>& items) {
  std::string value;
  for (const auto& item : items) {
    for (char c : item) {
      if (c == ';') value += '\\';
      value += c;
    }
    value += ';';
  }
  set(group, key, value);
}

void KeyFile::remove(std::string_view group, std::string_view key) {
  std::erase_if(lines_, [&](const Line& l) { return !l.is_header && l.group == group && l.key == key; });
}

std::string KeyFile::text() const {
  std::string out;
  for (const auto& line : lines_) {
    out += line.text;
    out += '\n';
  }
  return out;
}

}  // namespace velmora::default_client::platform
