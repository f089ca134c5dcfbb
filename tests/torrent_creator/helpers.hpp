// Shared helpers for the torrent creator tests: content files, metainfo reading, child processes.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <sys/wait.h>

#include "support/fs.hpp"
#include "test_dir.hpp"
#include "torrent_creator/bencode.hpp"
#include "torrent_creator/torrent_creator.hpp"

namespace tc = velmora::torrent_creator;
namespace stdfs = std::filesystem;

// Deterministic pseudo-random bytes so that every file has distinct content.
inline std::string pattern(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  // Each character keeps the low eight bits of one generator output. The same size and seed
  // therefore give the same bytes on every run, and two sizes under one seed share their
  // beginning.
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Makes missing parent folders and truncates a file already there. ASSERT_TRUE returns only from
// this helper, so after a failed write the calling test records the failure and goes on.
inline void write_bytes(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(f.good()) << p;
}

// An unreadable file becomes a marker text, so a comparison in a test fails with something
// visible.
inline std::string slurp(const stdfs::path& p) {
  auto r = velmora::fs::read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// Uses EXPECT because ASSERT needs a void function; input that does not decode yields a default
// Value.
inline tc::bencode::Value decode_file(const stdfs::path& p) {
  auto d = tc::bencode::decode(slurp(p));
  EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().chain_text());
  return d ? d->value : tc::bencode::Value{};
}

// Anything but a dictionary gives an empty list.
inline std::vector<std::string> keys(const tc::bencode::Value& v) {
  std::vector<std::string> out;
  if (auto d = v.as_dict())
    for (const auto& [k, _] : *d) out.push_back(k);
  return out;
}

// Files in `dir` whose names end in ".tmp".
inline std::vector<std::string> tmp_files(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
  return out;
}

// Runs a shell command; returns its exit status and standard output.
inline std::pair<int, std::string> run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {-1, out};
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The output is read to its end first, since pclose waits for the child, which could block on a
  // full pipe. A child ended by a signal gives -1, as does a failed popen.
  int st = ::pclose(p);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

inline tc::CreateTorrentRequest req(const stdfs::path& src, const stdfs::path& out,
                                    std::vector<std::string> trackers = {}) {
  return {src.string(), out.string(), std::move(trackers)};
}
