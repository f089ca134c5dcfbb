// Only addresses of the core's stream server may reach the external launcher.
#include "shell/media_open.hpp"

#include <gtest/gtest.h>

namespace velmora::shell {
namespace {

// The host has to match as a whole: 127.0.0.1.evil.example fails although it starts with the
// loopback address, and localhost fails although it is a loopback name. Ports run from 1 to 65535,
// so 0, 65536 and an empty port are refused. A query, a space or a trailing newline after a good
// path fails too.
TEST(CheckStreamAddress, AcceptsOnlyLoopbackMediaAddresses) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:41234/media/3f9a0c/1/0", true},
      {"http://127.0.0.1:1/media/t/18446744073709551615/12", true},
      {"http://127.0.0.1:65535/media/a-b_c.d~%41/0/0", true},
      {"", false},
      {"https://127.0.0.1:41234/media/t/1/0", false},
      {"http://localhost:41234/media/t/1/0", false},
      {"http://127.0.0.1.evil.example:80/media/t/1/0", false},
      {"http://127.0.0.1:0/media/t/1/0", false},
      {"http://127.0.0.1:65536/media/t/1/0", false},
      {"http://127.0.0.1:123456/media/t/1/0", false},
      {"http://127.0.0.1:/media/t/1/0", false},
      {"http://127.0.0.1:80/other/t/1/0", false},
      {"http://127.0.0.1:80/media/", false},
      {"http://127.0.0.1:80/media/t/1/0?x=1", false},
      {"http://127.0.0.1:80/media/t/1/0 --help", false},
      {"http://127.0.0.1:80/media/t/1/0\n", false},
      {"file:///etc/passwd", false},
  };
  for (const auto& c : cases) {
    auto error = check_stream_address(c.url);
    // No value means the address was accepted, hence the negation against ok.
    EXPECT_EQ(!error.has_value(), c.ok) << c.url;
    if (error) {
      EXPECT_EQ(*error, "Invalid stream address") << c.url;
    }
  }
}

}  // namespace
}  // namespace velmora::shell
