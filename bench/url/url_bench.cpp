// Parsing speed and allocations per URL over ten thousand URLs of the kinds the client parses:
// magnet links with several trackers, udp/http(s) tracker URLs and file URLs. The peer run side
// by side is GLib's RFC 3986 parser (g_uri_parse), which does less work (no host or path
// normalisation, no IDNA), as a yardstick on the same machine.
#include <benchmark/benchmark.h>
#include <glib.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/url/url.hpp"

// Every allocation of the process is counted: operator new and C code alike go through malloc.
extern "C" {
// glibc exports its allocator under these names too, so the replacements below can reach it;
// calling malloc from inside malloc would recurse without end.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}
// Initialised at compile time, so an allocation made before main already finds a valid counter.
// Relaxed order is enough because only the total is read.
static std::atomic<long> g_allocations{0};
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
// A realloc counts as one allocation, whether the block grows in place or moves.
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
// Frees are not counted, but they must go to the same allocator that handed out the block.
extern "C" void free(void* p) { __libc_free(p); }

namespace {

constexpr int kUrls = 10000;

std::string hex(std::mt19937& rng, int n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(d[rng() % 16]);
  return s;
}

// Some entries contain spaces, which gives encode() something to escape. The modulus has to match
// the length of the list.
std::string word(std::mt19937& rng) {
  static const char* words[] = {"ubuntu", "debian", "Big Buck Bunny", "Sintel", "archlinux",
                                "Tears of Steel", "fedora-workstation", "dataset", "album", "2024"};
  return words[rng() % 10];
}

std::string encode(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') out.push_back(static_cast<char>(c));
    else {
      // Room for the percent sign, two hex digits and the terminating zero.
      char b[4];
      std::snprintf(b, sizeof b, "%%%02X", c);
      out += b;
    }
  }
  return out;
}

std::string tracker(std::mt19937& rng) {
  static const char* hosts[] = {"tracker.opentrackr.example", "open.tracker.example.org",
                                "tracker.example.net", "exodus.example.com", "192.0.2.17"};
  std::string host = hosts[rng() % 5];
  // The random ports stay valid: 1337 to 10336 for udp, 80 to 9079 for http.
  switch (rng() % 4) {
    case 0: return "udp://" + host + ":" + std::to_string(1337 + rng() % 9000) + "/announce";
    case 1: return "http://" + host + ":" + std::to_string(80 + rng() % 9000) + "/announce";
    case 2: return "https://" + host + "/announce?passkey=" + hex(rng, 32);
    default: return "udp://" + host + ":6969";
  }
}

std::vector<std::string> make_urls() {
  // A fixed seed repeats the same list on every run of a build. Plain remainders are used, since
  // the standard distributions may differ between libraries.
  std::mt19937 rng(42);
  std::vector<std::string> urls;
  urls.reserve(kUrls);
  for (int i = 0; i < kUrls; ++i) {
    // Of ten kinds, 0 to 3 give magnet links, 4 to 7 tracker URLs and 8 to 9 file URLs, so roughly
    // 40, 40 and 20 percent.
    int kind = rng() % 10;
    if (kind < 4) {
      std::string m = "magnet:?xt=urn:btih:" + hex(rng, 40) + "&dn=" + encode(word(rng) + " " + word(rng));
      int trackers = 2 + rng() % 6;
      for (int t = 0; t < trackers; ++t) m += "&tr=" + encode(tracker(rng));
      urls.push_back(std::move(m));
    } else if (kind < 8) {
      urls.push_back(tracker(rng));
    } else {
      urls.push_back("file:///home/user/Downloads/" + encode(word(rng) + " " + word(rng)) + ".torrent");
    }
  }
  return urls;
}

const std::vector<std::string>& urls() {
  static const std::vector<std::string> u = make_urls();
  return u;
}

void report(benchmark::State& state, long allocations) {
  // Rate plus invert yields seconds per URL: 100 iterations are 1,000,000 URLs, and 0.5 s for them
  // gives 5e-7, or 500 ns.
  state.counters["ns_per_url"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kUrls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // The count comes from a single pass over the list, so it is divided by the list's length and
  // not by the iterations.
  state.counters["allocs_per_url"] = static_cast<double>(allocations) / kUrls;
  size_t bytes = 0;
  for (const auto& s : urls()) bytes += s.size();
  state.counters["bytes_per_url"] = static_cast<double>(bytes) / kUrls;
}

void BM_VelmoraParse(benchmark::State& state) {
  // Fetched before the counter is read, so building the list on first use is not charged to the
  // parser.
  const auto& u = urls();
  long before = g_allocations.load();
  for (const auto& s : u) benchmark::DoNotOptimize(velmora::url::parse(s));
  long allocations = g_allocations.load() - before;
  size_t ok = 0;
  for (auto _ : state)
    for (const auto& s : u) {
      auto r = velmora::url::parse(s);
      ok += r.has_value();
      benchmark::DoNotOptimize(r);
    }
  // A rejected URL would make the timing incomparable, so one failure in any pass marks the run as
  // an error.
  if (ok != static_cast<size_t>(state.iterations()) * kUrls) state.SkipWithError("a URL failed to parse");
  report(state, allocations);
}

void BM_GlibUriParse(benchmark::State& state) {
  const auto& u = urls();
  long before = g_allocations.load();
  for (const auto& s : u) {
    GUri* r = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED, nullptr);
    // The reference is dropped inside the loop, so the time includes freeing the result, as the
    // destructor does in the other benchmark.
    if (r) g_uri_unref(r);
  }
  long allocations = g_allocations.load() - before;
  size_t ok = 0;
  for (auto _ : state)
    for (const auto& s : u) {
      GUri* r = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED, nullptr);
      ok += r != nullptr;
      benchmark::DoNotOptimize(r);
      if (r) g_uri_unref(r);
    }
  if (ok != static_cast<size_t>(state.iterations()) * kUrls) state.SkipWithError("a URL failed to parse");
  report(state, allocations);
}

BENCHMARK(BM_VelmoraParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlibUriParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
