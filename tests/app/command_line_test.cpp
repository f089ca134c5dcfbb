// The executable's command line: sources, the options, and unknown options refused.
#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include "velmora_version.hpp"

namespace velmora::app {
namespace {

using A = CommandLine::Action;

// Each row pins one parsing result: action, sources in order, quit flag and error text all go
// through the same four checks. The first of the version, help and unknown options decides the
// action: {"--frobnicate", "--version"} is a usage error, while the reversed order gives version
// with an empty error.
TEST(CommandLine, ReadsSourcesAndOptions) {
  struct Case {
    std::vector<std::string> args;
    A action;
    std::vector<std::string> sources;
    bool quit;
    std::string error;
  };
  // After "--" every argument is a source, even "--help". A lone "-" is a source too, but
  // "-x.torrent" without "--" is refused, and matching is case-sensitive, hence the "--Version"
  // row.
  const Case cases[] = {
      {{}, A::run, {}, false, ""},
      {{"magnet:?xt=urn:btih:abc", "a b.torrent"}, A::run, {"magnet:?xt=urn:btih:abc", "a b.torrent"}, false, ""},
      {{"--version"}, A::version, {}, false, ""},
      {{"x.torrent", "--help"}, A::help, {"x.torrent"}, false, ""},
      {{"-h"}, A::help, {}, false, ""},
      {{"--quit"}, A::run, {}, true, ""},
      {{"--frobnicate", "--version"}, A::usage_error, {}, false, "unknown option '--frobnicate'"},
      {{"--version", "--frobnicate"}, A::version, {}, false, ""},  // the first decides
      {{"-x.torrent"}, A::usage_error, {}, false, "unknown option '-x.torrent'"},
      {{"--", "-x.torrent", "--help"}, A::run, {"-x.torrent", "--help"}, false, ""},
      {{"-"}, A::run, {"-"}, false, ""},
      {{"--Version"}, A::usage_error, {}, false, "unknown option '--Version'"},
  };
  for (const auto& c : cases) {
    auto cl = parse_command_line(c.args);
    // The label is the first argument only; the empty row needs its own text because front() on an
    // empty vector is undefined.
    std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(cl.action, c.action) << shown;
    EXPECT_EQ(cl.sources, c.sources) << shown;
    EXPECT_EQ(cl.quit, c.quit) << shown;
    EXPECT_EQ(cl.error, c.error) << shown;
  }
}

TEST(CommandLine, UsageNamesSourcesAndEveryOption) {
  const std::string u = usage_text();
  for (const char* s : {"Usage: velmora-client [SOURCE...]", "magnet link", ".torrent", "--quit", "--version", "-h, --help"})
    EXPECT_NE(u.find(s), std::string::npos) << s;
  EXPECT_EQ(version_text(), std::string("Velmora Client ") + VELMORA_VERSION + "\n");
}

}  // namespace
}  // namespace velmora::app
