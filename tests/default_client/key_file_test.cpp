/*
 * Checks that KeyFile edits touch nothing but the lines they are meant to, and that its reads
 * follow list and duplicate rules. Each table case parses a string, applies one set or remove, and
 * compares the whole resulting text, so a lost comment, blank line or CR fails it. The second test
 * reads values back through get and get_list.
 */
#include <gtest/gtest.h>

#include "default_client/platform/key_file.hpp"

using velmora::default_client::platform::KeyFile;

TEST(KeyFile, EditsChangeOnlyTheirOwnLines) {
  struct Case {
    const char* name;
    std::string before;
    // Lambdas without captures convert to this plain pointer, so an edit can work only on the
    // KeyFile it is given.
    void (*edit)(KeyFile&);
    std::string after;
  } cases[] = {
      {"replace in place keeps neighbours, comments and CR",
       "# mine\r\n[Default Applications]\r\ntext/plain=ed.desktop;\r\napplication/x-bittorrent=old.desktop;\r\n",
       [](KeyFile& f) { f.set("Default Applications", "application/x-bittorrent", "new.desktop;"); },
       "# mine\r\n[Default Applications]\r\ntext/plain=ed.desktop;\r\napplication/x-bittorrent=new.desktop;\r\n"},
      {"new key goes after the group's last entry, before blank lines",
       "[Default Applications]\na=1\n\n[Other]\nb=2\n",
       [](KeyFile& f) { f.set("Default Applications", "c", "3"); },
       "[Default Applications]\na=1\nc=3\n\n[Other]\nb=2\n"},
      {"missing group is appended after a blank line",
       "[Other]\nb=2",
       [](KeyFile& f) { f.set("Added Associations", "t", "x.desktop;"); },
       "[Other]\nb=2\n\n[Added Associations]\nt=x.desktop;\n"},
      {"empty file", "", [](KeyFile& f) { f.set("G", "k", "v"); }, "[G]\nk=v\n"},
      {"duplicate key lines all follow the new value",
       "[G]\nk = 1\nk=2\n",
       [](KeyFile& f) { f.set("G", "k", "3"); },
       "[G]\nk=3\nk=3\n"},
      {"same key in another group untouched",
       "[A]\nk=1\n[B]\nk=1\n",
       [](KeyFile& f) { f.remove("A", "k"); },
       "[A]\n[B]\nk=1\n"},
  };
  for (const auto& c : cases) {
    KeyFile f = KeyFile::parse(c.before);
    c.edit(f);
    EXPECT_EQ(f.text(), c.after) << c.name;
  }
}

TEST(KeyFile, ReadsListsWithEscapesAndLastDuplicate) {
  // The later k line in [G] replaces the earlier one and the spaces around its items go, while the
  // k in [H] stays separate.
  KeyFile f = KeyFile::parse("[G]\nk=a.desktop;b\\;c.desktop;;\nk= x.desktop ; y.desktop\n[H]\nk=z\n");
  EXPECT_EQ(f.get_list("G", "k"), (std::vector<std::string>{"x.desktop", "y.desktop"}));
  // The file text holds b\;c, whose escaped separator keeps it one item, b;c; the empty item
  // between the last two semicolons is dropped.
  EXPECT_EQ(KeyFile::parse("[G]\nk=a;b\\;c;;\n").get_list("G", "k"), (std::vector<std::string>{"a", "b;c"}));
  EXPECT_EQ(f.get("H", "k"), "z");
  EXPECT_FALSE(f.get("G", "missing"));
}
