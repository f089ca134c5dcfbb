// The session store's record round trip and its base64 for raw bytes.
#include <gtest/gtest.h>

#include "engine/session/session.hpp"
#include "engine/session/store.hpp"

namespace sess = velmora::engine::session;

TEST(SessionStore, RoundTripKeepsRawBytesAndSelection) {
  sess::StoredSession s;
  s.next_id = 9;
  sess::StoredTorrent t;
  t.id = 4;
  t.info_hash = std::string(40, 'a');
  // The explicit length is needed because the text holds a zero byte, where a plain C string would
  // end.
  t.metainfo = std::string("d4:info\0\xff\x01xe", 11);
  t.trackers = {"http://127.0.0.1:1/announce"};
  t.output_folder = "/tmp/caf\xe9";  // not UTF-8
  t.only_files = std::vector<uint64_t>{2, 0};
  t.paused = true;
  s.torrents.push_back(t);
  // push_back stored a copy, so t can be reused: the second record differs in id, has no selection
  // at all and is not paused.
  t.id = 5;
  t.only_files.reset();
  t.paused = false;
  s.torrents.push_back(t);
  auto back = sess::decode_store(sess::encode_store(s));
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(back->next_id, 9u);
  ASSERT_EQ(back->torrents.size(), 2u);
  EXPECT_EQ(back->torrents[0].metainfo, s.torrents[0].metainfo);
  EXPECT_EQ(back->torrents[0].output_folder, s.torrents[0].output_folder);
  EXPECT_EQ(back->torrents[0].only_files, s.torrents[0].only_files);
  EXPECT_TRUE(back->torrents[0].paused);
  EXPECT_FALSE(back->torrents[1].only_files);
  EXPECT_FALSE(back->torrents[1].paused);
}

TEST(SessionStore, Base64) {
  // Lengths 0 to 6 cover each remainder modulo 3, so two, one and no padding characters all occur.
  for (std::string v : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    auto e = sess::base64_encode(v);
    EXPECT_EQ(sess::base64_decode(e), v);
  }
  EXPECT_EQ(sess::base64_encode("foobar"), "Zm9vYmFy");
  // Eight characters is a valid length, so only the padding in the middle can cause the refusal.
  EXPECT_FALSE(sess::base64_decode("Zm9=YmFy"));
  EXPECT_FALSE(sess::base64_decode("abc"));
}
