// Torrent sources from outside. The first byte picks what the rest is:
//   0: a magnet link: validate_source, then (if it passes) the engine's own reading of its xt;
//   1: the bytes of a .torrent file: validate_source on a real file, then inspection (a
//      list-only add, which writes nothing) by a real session;
//   2: a download destination for check_destination.
// The session (loopback only, DHT off) is made once and kept for the whole run.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <utility>  // boost 1.74 awaitable.hpp uses std::exchange without it

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/session/session.hpp"
#include "engine/validate_source.hpp"
#include "fuzz.hpp"
#include "support/url/url.hpp"

namespace asio = boost::asio;
namespace ses = velmora::engine::session;
namespace engine = velmora::engine;

namespace {

struct Engine {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::filesystem::path dir;
  std::shared_ptr<ses::Session> session;

  Engine() {
    dir = std::filesystem::temp_directory_path() / ("velmora-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The engine is never destroyed (its threads run to the end), so its folder goes at exit.
    static std::filesystem::path made;
    made = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(made, ec);
    });
    thread = std::thread([this] { ioc.run(); });
    ses::SessionOptions o;
    o.output_folder = dir / "out";
    o.session_folder = dir / "session";
    o.first_port = uint16_t(30000 + ::getpid() % 30000);
    o.enable_dht = false;
    o.dht_bootstrap_nodes = "";
    o.enable_lsd = false;
    o.enable_utp = false;
    auto s = ses::Session::create(ioc.get_executor(), std::move(o));
    if (!s) {
      std::fprintf(stderr, "session: %s\n", s.error().chain_text().c_str());
      std::abort();
    }
    session = *s;
  }

  template <class T>
  T run(asio::awaitable<T> a) {
    auto f = asio::co_spawn(ioc, std::move(a), asio::use_future);
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      std::fprintf(stderr, "operation hung\n");
      std::abort();
    }
    return f.get();
  }
};

Engine& engine_once() {
  static Engine* e = new Engine();  // lives until the process ends, like the app's
  return *e;
}

void inspect(std::string bytes, ses::AddSource::Kind kind) {
  ses::AddOptions o;
  o.list_only = true;
  o.metadata_timeout = std::chrono::milliseconds(1);
  auto& e = engine_once();
  auto r = e.run(e.session->add(ses::AddSource{kind, std::move(bytes)}, o));
  if (!r) {
    FUZZ_CHECK(r.error().message == "error adding torrent");
    return;
  }
  FUZZ_CHECK(!r->id.has_value());
  FUZZ_CHECK(r->info_hash.size() == 40);
  for (const auto& f : r->files) {
    // Names are relative and free of traversal whatever the metainfo says.
    FUZZ_CHECK(!f.name.starts_with("/"));
    for (const auto& c : f.components) FUZZ_CHECK(c != ".." && c != "." && !c.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0: {
      engine::TorrentSource src{engine::SourceKind::Magnet, std::string(rest)};
      auto ok = engine::validate_source(src);
      std::string_view trimmed = engine::trim_magnet(rest);
      FUZZ_CHECK(trimmed.size() <= rest.size());
      if (!ok) break;
      // The engine gets the link's xt values alone: trackers, peers or web seeds from the input
      // would make it reach out of this machine. Without them (and without DHT) it answers at once.
      auto parsed = velmora::url::parse(trimmed);
      FUZZ_CHECK(parsed.has_value());
      std::string link = "magnet:?";
      for (const auto& [name, value] : parsed->query_pairs()) {
        if (name != "xt") continue;
        link += "xt=";
        for (unsigned char c : value) {
          if (std::isalnum(c) || c == ':' || c == '.' || c == '-') {
            link += char(c);
          } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            link += hex;
          }
        }
        link += '&';
      }
      inspect(std::move(link), ses::AddSource::Kind::Magnet);
      break;
    }
    case 1: {
      static const std::filesystem::path file = engine_once().dir / "input.torrent";
      std::ofstream(file, std::ios::binary | std::ios::trunc).write(rest.data(), std::streamsize(rest.size()));
      engine::TorrentSource src{engine::SourceKind::File, file.string()};
      FUZZ_CHECK(engine::validate_source(src).has_value());
      inspect(std::string(rest), ses::AddSource::Kind::Metainfo);
      break;
    }
    default: {
      auto ok = engine::check_destination(rest);
      if (ok) FUZZ_CHECK(rest.starts_with('/') && rest.find('\0') == std::string_view::npos);
      break;
    }
  }
  return 0;
}
